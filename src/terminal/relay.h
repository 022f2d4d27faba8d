#pragma once

#include <cstddef>

#include "include/terminal_context.h"

// The relay command: writes the keystrokes (data_len bytes, NULs included)
// into the terminal, collects its output until it has been quiet for
// QUIET_INTERVAL, and answers one chunk of it on client_fd, built in buffer.
// Returns -1 when the answer could not be sent and the connection must be
// closed, else 0.
int run_relay(terminal_context *terminal, const char *data, std::size_t data_len, int client_fd, char *buffer);

// Appends the terminal's output to the slot; may find the shell gone and free
// the slot. Returns true when it ended on a full buffer, more output waiting.
bool collect_output(terminal_context *terminal);

// Moves this answer's chunk of the held output into buffer as a
// NUL-terminated text and keeps the rest, a short tail at most, in the slot.
// Expects output[output_len] to be NUL.
void split_output(terminal_context *terminal, char *buffer);
