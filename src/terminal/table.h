#pragma once

#include "include/constants.h"
#include "include/terminal_context.h"

// Every terminal of the daemon, slot 0 first.
extern terminal_context terminal_table[MAX_TERMINALS];

// Clears every slot to zero, as at start-up.
void clear_terminal_table();

// Finds the session's terminal, or starts the account's shell in the lowest
// free slot, closing the idle terminals it passes on the way. Returns null
// after logging why, with the reason for a tagged answer in *refusal.
terminal_context *get_terminal_context(const char *session_id, const char *user, const char **refusal = nullptr);

// Kills the slot's shell, closes its master, frees the slot and collects the
// shell, or leaves it to be collected later when it takes too long.
void close_term(terminal_context *terminal);

// Closes every terminal in use, in slot order, and waits a bounded time for
// every shell still to be collected.
void close_all_terminals();

// A slot is in use exactly when its stored id is not empty.
inline bool in_use(const terminal_context &terminal)
{
    return terminal.session_id[0] != '\0';
}
