#pragma once

#include "include/terminal_context.h"

// The host's login records, as login and sshd keep them: while a shell
// runs, its utmp entry (who, w); at its start and its end, a wtmp entry
// (last). A record that cannot be written is logged, and the shell runs.

// The shell of terminal has started as account on the terminal at slave
// (its path); host names where the person is, or is empty.
void record_login(terminal_context *terminal, const char *slave, const char *account, const char *host);

// The shell's session has ended: its utmp entry goes, and wtmp says so.
void record_logout(const terminal_context &terminal);

// At start: the login records an earlier daemon opened and never closed (it
// was killed), as OPEN_LOGINS_PATH lists them, are closed where their
// processes have gone, as init closes its own. Each is logged.
void close_orphaned_logins();
