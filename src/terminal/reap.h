#pragma once

#include <sys/types.h>

// Shells end as a login's does when its terminal hangs up: SIGHUP and
// SIGCONT to every process group of the shell's session (its jobs, in the
// background or stopped, too; nohup'd ones live on). The shell's session
// holder is the daemon's child: SHELL_HANGUP_WAIT_MS later, a holder still
// there gets SIGTERM, on which it kills its shell and closes the session;
// SESSION_CLOSE_WAIT_MS after that, SIGKILL. No wait ever blocks the
// daemon: the holder is kept on a short list that every pass of the loop
// tries again, until it is collected (a tracer may hold its zombie, or it
// may sleep in the kernel). A pid on the list stays reserved for it, so it
// is never taken for a live one, and it is signalled no more once killed.

// Hangs up the shell's session and lists its holder. session: the shell's
// (the terminal's session), or 0 when the terminal has none, when the
// holder gets SIGTERM at once. foreground: the terminal's foreground
// process group, or 0, which is hung up too should the session's groups
// not be found. When the list is full, the holder gets SIGTERM at once and
// is left to whoever collects it.
void hang_up_shell(pid_t holder, pid_t session = 0, pid_t foreground = 0);

// Tries every listed shell once more, killing those whose wait is over, for
// up to wait_ms in all.
void collect_listed_shells(long wait_ms = 0);

// When, on the monotonic clock in milliseconds, the next listed shell is to
// be signalled; -1 when none waits for that.
long next_shell_kill();
