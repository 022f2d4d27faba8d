#pragma once

#include <cstddef>

#include "include/terminal_context.h"
#include "src/request/answer.h"

// One relay of a batch: its terminal, its keystrokes, and how its
// collection ended.
struct relay_job {
    terminal_context *terminal;
    const char *data;
    std::size_t data_len;
    bool buffer_full;  // the collection ended on a full buffer: more output waits
};

// The steps of the relay command for a batch of distinct terminals (at most
// MAX_TERMINALS): the keystrokes of each, within one WRITE_TIMEOUT_MS in all;
// then the collections of all at once, each ending by its own rules; then,
// for each in turn, the check for an ended shell and the NUL behind its output.
void write_relays(relay_job *jobs, int count);
void collect_outputs(relay_job *jobs, int count);
void finish_relay(relay_job &job);

// Moves this answer's chunk of the held output into buffer as a
// NUL-terminated text and keeps the rest, a short tail at most, in the slot.
// Expects output[output_len] to be NUL.
void split_output(terminal_context *terminal, char *buffer);
