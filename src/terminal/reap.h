#pragma once

#include <sys/types.h>

// Shells are killed, then collected without ever blocking the daemon: a
// shell whose end cannot be collected yet (a tracer holds its zombie, or it
// sleeps in the kernel) is kept on a short list, tried again by every pass of
// the loop. A pid on the list stays reserved for it, so it is never
// signalled again and never taken for a live shell.

// Waits up to KILLED_SHELL_WAIT_MS for a shell that was sent SIGKILL;
// returns 0 once collected or listed, -1 when waitpid failed (errno set).
int collect_killed_shell(pid_t pid);

// Lists a killed shell without waiting for it.
void leave_to_collect(pid_t pid);

// Tries every listed shell once more, for up to wait_ms in all.
void collect_listed_shells(long wait_ms = 0);
