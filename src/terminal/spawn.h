#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstddef>

// Starts the account's login shell on a new pseudo-terminal. Returns the
// master descriptor and stores the shell's process id in *pid and the
// terminal's path in slave, or returns -1 after logging why, with nothing
// left open and no child.
int spawn_terminal(const passwd *account, pid_t *pid, char *slave, std::size_t slave_size);
