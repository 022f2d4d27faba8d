#pragma once

#include <pwd.h>
#include <sys/types.h>

// Starts the account's login shell on a new pseudo-terminal. Returns the
// master descriptor and stores the shell's process id in *pid, or returns -1
// after logging why, with nothing left open and no child.
int spawn_terminal(const passwd *account, pid_t *pid);
