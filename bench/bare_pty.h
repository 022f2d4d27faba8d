#pragma once

#include <sys/types.h>

#include <string>

// A command on a pseudo-terminal of the benchmark's own, with the terminal
// attributes the daemon sets: the physical limit the daemon is measured
// against.
struct bare_pty {
    int master_fd = -1;
    pid_t pid = -1;
};

// Starts /bin/sh -c command on a new pseudo-terminal; -1 fields on failure.
bare_pty start_bare(const std::string &command);

// Reads the terminal until its command has ended; returns the bytes read.
std::size_t drain_bare(const bare_pty &pty);

// Ends the command and closes the terminal.
void stop_bare(bare_pty &pty);
