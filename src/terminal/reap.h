#pragma once

#include <sys/types.h>

// Shells end as a login's does when its terminal hangs up: SIGHUP first
// (a shell passes it on to its jobs; nohup'd ones live on), SIGKILL
// SHELL_HANGUP_WAIT_MS later to one still there. Neither wait ever blocks
// the daemon: the shell is kept on a short list that every pass of the loop
// tries again, until it is collected (a tracer may hold its zombie, or it may
// sleep in the kernel). A pid on the list stays reserved for it, so it is
// never taken for a live shell, and it is signalled no more once killed.

// Sends the shell SIGHUP and lists it. When the list is full, the shell is
// killed at once and left to whoever collects it.
void hang_up_shell(pid_t pid);

// Tries every listed shell once more, killing those whose wait is over, for
// up to wait_ms in all.
void collect_listed_shells(long wait_ms = 0);

// When, on the monotonic clock in milliseconds, the next listed shell is to
// be killed; -1 when none waits for that.
long next_shell_kill();
