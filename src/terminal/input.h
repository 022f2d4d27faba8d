#pragma once

#include <cstddef>

#include "include/terminal_context.h"

// Each terminal's keystrokes wait in its own queue, at most INPUT_QUEUE_SIZE
// bytes, and go in whenever the terminal takes them: the loop watches the
// masters whose queue holds something. No write ever waits on a terminal,
// except for an untagged relay's, which may wait for room (queue_waiting).

inline std::size_t input_room(const terminal_context &terminal)
{
    return INPUT_QUEUE_SIZE - terminal.input_len;
}

// Whether len bytes more fit; when they do not, that is logged once until
// some fit again, since a front end sends them again until they do.
bool input_fits(terminal_context *terminal, std::size_t len);

// Queues len bytes, which input_room must have room for, and writes what
// the terminal takes now.
void queue_input(terminal_context *terminal, const char *data, std::size_t len);

// Queues len bytes, waiting for room until deadline (monotonic ms, set
// WRITE_TIMEOUT_MS ahead at the first wait when it is -1, and shared by the
// relays of a batch); what is left then is dropped, with a warning.
void queue_waiting(terminal_context *terminal, const char *data, std::size_t len, long &deadline);

// Writes what the terminal takes now. A write that fails (the terminal has
// hung up) drops the queue: nobody will read it.
void write_input(terminal_context *terminal);

// Forgets what is queued, for a slot taken anew.
inline void clear_input(terminal_context *terminal)
{
    terminal->input_start = 0;
    terminal->input_len = 0;
    terminal->input_refused = false;
}
