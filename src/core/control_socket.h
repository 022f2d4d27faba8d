#pragma once

// Creates the control socket at path (at most 107 bytes of it are used),
// replacing any file there that no other daemon listens on, with mode 0600,
// and listens on it.
// Returns the listening descriptor, or -1 after logging why.
int open_unix_socket(const char *path);

// Closes a socket descriptor; a failure is logged, and the descriptor counts
// as closed either way.
void close_socket(int fd);
