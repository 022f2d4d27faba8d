#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "include/constants.h"
#include "include/protocol.h"

// One terminal of the table. A slot is in use exactly when session_id[0] is
// non-zero; the other fields of a free slot mean nothing.
struct terminal_context {
    char session_id[SESSION_ID_SIZE];  // the owning session, at most 31 bytes
    char output[OUTPUT_CAPACITY];  // read from the terminal, not yet answered
    std::uint32_t output_len;  // bytes held in output
    pid_t pid;  // the holder of the shell's session (the daemon's child), not the shell
    int master_fd;  // master side of the shell's pseudo-terminal
    std::time_t last_active;  // when a request last found or created it, or its watch ended
    uid_t uid;  // the account the shell runs as
    bool reaped;  // pid has already been collected: never signal or wait for it
    bool refused;  // pid, collected, had PAM refuse the account: no shell ran
    bool output_spread;  // output has filled pages past the first since they were last released

    // Keystrokes not taken by the terminal yet: input_len bytes from input_start.
    char input[INPUT_QUEUE_SIZE];
    std::uint32_t input_start;
    std::uint32_t input_len;
    bool input_refused;  // the last tagged keystrokes found the queue full

    // A watch: every byte the shell prints goes to the front end as it comes,
    // in answers with the watch's tag, while the window has room.
    bool watched;
    char watch_tag[TAG_MAX_SIZE];
    std::uint8_t watch_tag_len;
    bool watch_raw;  // its output goes in frames (protocol.h), every byte kept
    std::uint32_t window;  // bytes the watch may still be sent
    char watch_user[64];  // the account name the watch named; empty when too long to keep

    char tty_line[32];  // the terminal's name in the login records, "pts/N"
};
