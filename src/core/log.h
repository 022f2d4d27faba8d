#pragma once

#include <cstddef>

// The system log: every line of the daemon goes there under one identity.
// Callers use syslog(3) directly, always with a constant format.

inline constexpr const char LOG_IDENTITY[] = "vostreld";

// Opens the connection at once, with the process id in every line.
void open_log();

// For a new child that has closed its inherited descriptors: drops the stale
// connection and opens a fresh one under the same identity, while the child
// still has the rights to reach the log.
void reopen_log();

// A text that came from a request (a session id, an account name, a
// command), as a log line may show it: its first LOG_TEXT_LIMIT bytes, each
// byte below 0x20 and 0x7F as \xNN and a backslash as \\, then "..." when
// there was more. So no request can forge, split or flood a log line.
inline constexpr std::size_t LOG_TEXT_LIMIT = 64;
struct log_text {
    explicit log_text(const char *raw);
    char text[LOG_TEXT_LIMIT * 4 + sizeof "..."];
};
