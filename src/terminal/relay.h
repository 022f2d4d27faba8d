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
    bool tagged;  // its keystrokes fit the queue, which was checked; an untagged relay's may wait for room
};

// The steps of the relay command for a batch of distinct terminals (at most
// MAX_TERMINALS): the keystrokes of each queued (input.h), an untagged
// relay's waiting for room within one WRITE_TIMEOUT_MS for the batch;
// then the collections of all at once, each ending by its own rules; then,
// for each in turn, the check for an ended shell and the NUL behind its output.
void write_relays(relay_job *jobs, int count);
void finish_relay(relay_job &job);

// Lets relays that arrive while a batch collects join it: fd is watched
// beside the terminals, and when it is readable join may append jobs after
// jobs[count - 1], their keystrokes written, up to MAX_TERMINALS in all.
// join returns the new count, and clears *watch when fd is to be watched no
// more.
struct relay_joiner {
    int fd;
    int (*join)(void *context, relay_job *jobs, int count, bool *watch);
    void *context;
};

// Collects the output of every job at once; joiner, if not null, may add
// jobs on the way, which count then counts too.
void collect_outputs(relay_job *jobs, int &count, const relay_joiner *joiner);

// Removes the NUL bytes of [start, end), which answers cannot carry;
// returns the new end.
char *drop_nuls(char *start, char *end);

// One read of the terminal's output into its slot, NUL bytes dropped but
// for a raw watch's, at most budget bytes, which shrinks by what was read. A failed read checks
// whether the shell has gone, and frees the slot when it has.
enum class read_result { bytes, nothing, slot_freed };
read_result read_output(terminal_context *terminal, std::size_t &budget);

// Moves this answer's chunk of the held output into buffer as a
// NUL-terminated text and keeps the rest, a short tail at most, in the slot.
// Expects output[output_len] to be NUL.
void split_output(terminal_context *terminal, char *buffer);
