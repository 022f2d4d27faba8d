#pragma once

#include <cstddef>

// Fixed values of the daemon, all set at build time.

inline constexpr int MAX_TERMINALS = 16;
inline constexpr std::size_t SESSION_ID_SIZE = 32;  // 31 significant bytes and the NUL
inline constexpr std::size_t OUTPUT_CAPACITY = 32768;  // at most 32767 held, so a NUL fits
inline constexpr long IDLE_TIMEOUT = 10;  // seconds
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 65536;  // plus one byte for the NUL
inline constexpr long LOOP_TIMEOUT = 1;  // seconds
inline constexpr long QUIET_INTERVAL = 10000;  // microseconds
inline constexpr std::size_t SPLIT_SCAN_START = 32758;
inline constexpr int LISTEN_BACKLOG = 8;
inline constexpr const char CONTROL_SOCKET_PATH[] = "/var/run/vostrel.socket";

// Longest time one request may spend writing keystrokes into a terminal.
inline constexpr int WRITE_TIMEOUT_MS = 1000;
