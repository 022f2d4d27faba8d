#pragma once

// The system log: every line of the daemon goes there under one identity.
// Callers use syslog(3) directly, always with a constant format.

inline constexpr const char LOG_IDENTITY[] = "vostreld";

// Opens the connection at once, with the process id in every line.
void open_log();

// For a new child that has closed its inherited descriptors: drops the stale
// connection and opens a fresh one under the same identity, while the child
// still has the rights to reach the log.
void reopen_log();
