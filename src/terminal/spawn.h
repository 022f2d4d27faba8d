#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

// Starts the account's login shell on a new pseudo-terminal, in a PAM
// session that the daemon's child holds for the shell's life (host, where
// known, is the person's). Returns the master descriptor and stores the
// holder's process id in *pid and the terminal's path in slave, or returns
// -1 after logging why, with errno the cause the system gave (0 for none),
// nothing left open and no child. The holder's exit status is
// SESSION_REFUSED when PAM refused the account.
int spawn_terminal(const passwd *account, const char *host, pid_t *pid, char *slave, std::size_t slave_size);
