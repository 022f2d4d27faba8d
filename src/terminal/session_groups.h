#pragma once

#include <sys/types.h>

// SIGHUP, then SIGCONT, to each process group of the session sid, as the
// kernel gives a hung-up terminal's foreground group: the jobs of a shell
// that leads sid, in the background or stopped, too; those that ignore
// SIGHUP (nohup) live on. False when /proc cannot be read (no descriptor
// to spare), after logging it.
bool hang_up_session(pid_t sid);
