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
// A shell started names host, where the person is, in the login records.
terminal_context *get_terminal_context(
    const char *session_id, const char *user, const char **refusal = nullptr, const char *host = "");

// Finds the session's terminal, starting none: null, with *refusal null,
// when it has none; null after logging, with the reason in *refusal, when
// the id or the account is refused.
terminal_context *find_terminal(const char *session_id, const char *user, const char **refusal);

// Collects the slot's holder if it has ended, noting that it was and
// whether PAM refused the account; its status goes to *status. Returns what
// waitpid did: the holder's pid when collected now, 0 while it runs, -1
// when it cannot be (and when it was collected before).
pid_t collect_holder(terminal_context *terminal, int *status);

// Hangs up the slot's shell (reap.h), closes its master and frees the slot.
void close_term(terminal_context *terminal);

// Closes the terminals whose sessions have been idle too long, each with a
// "timed out" notice: as each request passes them, and as the loop passes.
// A watched session is never idle.
void close_idle_terminals();

// When, on the monotonic clock in milliseconds, the next unwatched session
// times out; -1 when none will.
long next_idle_timeout();

// Closes every terminal in use, in slot order, and waits a bounded time for
// every shell still to be collected.
void close_all_terminals();

// A slot is in use exactly when its stored id is not empty.
inline bool in_use(const terminal_context &terminal)
{
    return terminal.session_id[0] != '\0';
}
