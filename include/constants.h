#pragma once

#include <cstddef>

// Fixed values of the daemon, all set at build time.

inline constexpr int MAX_TERMINALS = 16;
inline constexpr std::size_t SESSION_ID_SIZE = 32;  // 31 significant bytes and the NUL
inline constexpr std::size_t OUTPUT_CAPACITY = 32768;  // at most 32767 held, so a NUL fits
inline constexpr long IDLE_TIMEOUT = 10;  // seconds
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 65536;  // plus one byte for the NUL
inline constexpr long QUIET_INTERVAL = 10000;  // microseconds
inline constexpr std::size_t SPLIT_SCAN_START = 32758;
inline constexpr int LISTEN_BACKLOG = 8;
inline constexpr const char CONTROL_SOCKET_PATH[] = "/var/run/vostrel.socket";
// The login records the daemon has opened and not yet closed, a line each
// ("PID LINE"): a daemon that was killed leaves them for the next to close.
inline constexpr const char OPEN_LOGINS_PATH[] = "/var/run/vostrel.logins";
// vostrel-web's socket for terminal clients of any account.
inline constexpr const char ATTACH_SOCKET_PATH[] = "/run/vostrel-web/attach.socket";

// Keystrokes a terminal holds until it takes them.
inline constexpr std::size_t INPUT_QUEUE_SIZE = 65536;
// Longest time an untagged relay waits for room in its terminal's queue.
inline constexpr int WRITE_TIMEOUT_MS = 1000;

// Most output a watch may be owed at once: its window and every grant.
inline constexpr std::size_t WATCH_WINDOW_MOST = std::size_t {16} << 20;
// Answers queued for the front end beyond which watched terminals are not
// read until it takes them.
inline constexpr std::size_t ANSWER_QUEUE_LIMIT = 65536;

// Longest time one answer may wait for room in the front end's socket.
inline constexpr int ANSWER_SEND_TIMEOUT_MS = 1000;
// Longest time one collection of output may take, however it trickles in.
inline constexpr long COLLECTION_LIMIT_MS = 100;
// Longest time a request cut by the end of a read waits for its rest.
inline constexpr long CUT_REQUEST_WAIT_MS = 100;
// How long a hung-up shell has to end on its own (bash writes its history)
// before it is killed; its jobs are hung up by the daemon, not through it.
// A loaded board's bash needs tens of milliseconds; within the stop's wait.
inline constexpr long SHELL_HANGUP_WAIT_MS = 500;
// The exit status of the holder of a shell's PAM session when PAM refused
// the account: no shell ran.
inline constexpr int SESSION_REFUSED = 3;
// The holder's name, beside the daemon's own program.
inline constexpr const char SESSION_PROGRAM[] = "vostrel-session";
// How long a holder whose shell has been killed has to close its session
// before it is killed too.
inline constexpr long SESSION_CLOSE_WAIT_MS = 2000;
// How long the control socket rests after accept has run out of
// descriptors, before it tries again.
inline constexpr long ACCEPT_REST_MS = 250;
// Longest time the stop sequence waits for shells still to be collected.
inline constexpr long STOP_COLLECT_WAIT_MS = 1000;
