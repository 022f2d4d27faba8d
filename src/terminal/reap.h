#pragma once

#include <sys/types.h>

// Shells end as a login's does when its terminal hangs up: SIGHUP and
// SIGCONT to every process group of the shell's session (its jobs, in the
// background or stopped, too; nohup'd ones live on), SIGKILL
// SHELL_HANGUP_WAIT_MS later to a shell still there. Neither wait ever blocks
// the daemon: the shell is kept on a short list that every pass of the loop
// tries again, until it is collected (a tracer may hold its zombie, or it may
// sleep in the kernel). A pid on the list stays reserved for it, so it is
// never taken for a live shell, and it is signalled no more once killed.

// Hangs up the session the shell leads and lists the shell. When the list
// is full, the shell is killed at once and left to whoever collects it.
// foreground: the terminal's foreground process group, or 0, which is hung
// up too should the session's groups not be found.
void hang_up_shell(pid_t pid, pid_t foreground = 0);

// Tries every listed shell once more, killing those whose wait is over, for
// up to wait_ms in all.
void collect_listed_shells(long wait_ms = 0);

// When, on the monotonic clock in milliseconds, the next listed shell is to
// be killed; -1 when none waits for that.
long next_shell_kill();
