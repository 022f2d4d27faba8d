#pragma once

#include <cstddef>

// What the daemon and its front ends share of the protocol beyond the four
// members: the optional "tag" of a request, and the fixed reasons a tagged
// request is refused with, in the "error" member of its answer.

inline constexpr const char TAG_MEMBER[] = "tag";

// The commands a tagged request may carry besides "relay" and "wsize": they
// stream a session's output and queue its keystrokes. Untagged, they are
// unknown commands as any other.
inline constexpr const char CMD_WATCH[] = "watch";  // data: the window, in bytes; then " raw", for frames
inline constexpr const char CMD_INPUT[] = "input";  // data: keystrokes
inline constexpr const char CMD_GRANT[] = "grant";  // data: bytes more the window takes
inline constexpr const char CMD_CLOSE[] = "close";  // data: ignored
inline constexpr std::size_t TAG_MAX_SIZE = 64;  // bytes; at least one
// A watch asked for with the window and WATCH_RAW after it ("65536 raw")
// sends its output in frames, not answers: RAW_FRAME_MARK, the tag's length
// in one byte, the tag, the output's length in four bytes (the most
// significant first, at most RAW_FRAME_MOST) and the output, every byte as
// the shell printed it, NULs included. No answer begins with the mark. The
// watch's own answer, its refusals and its stream's end (an empty "answer",
// "ended": true) stay answers; the grants still count bytes of output.
inline constexpr const char WATCH_RAW[] = " raw";
inline constexpr char RAW_FRAME_MARK = '\0';
inline constexpr std::size_t RAW_FRAME_MOST = 65536;
// A tagged request may name where the person is (the page's client
// address), for the login records only: printable ASCII, at most
// HOST_MAX_SIZE - 1 bytes; anything else is not taken.
inline constexpr const char HOST_MEMBER[] = "host";
inline constexpr std::size_t HOST_MAX_SIZE = 64;

inline constexpr const char REFUSED_MISSING_CMD[] = "missing cmd";
inline constexpr const char REFUSED_MISSING_DATA[] = "missing data";
inline constexpr const char REFUSED_MISSING_SESSION[] = "missing session_id";
inline constexpr const char REFUSED_MISSING_USER[] = "missing user";
inline constexpr const char REFUSED_INVALID_CMD[] = "invalid cmd";
inline constexpr const char REFUSED_INVALID_SESSION[] = "invalid session_id";
inline constexpr const char REFUSED_INVALID_USER[] = "invalid user";
inline constexpr const char REFUSED_UNKNOWN_ACCOUNT[] = "unknown account";
// The account database could not be read (the account may exist): try again.
inline constexpr const char REFUSED_LOOKUP_FAILED[] = "account lookup failed";
inline constexpr const char REFUSED_EMPTY_SESSION[] = "empty session id";
inline constexpr const char REFUSED_LONG_SESSION[] = "session id too long";
inline constexpr const char REFUSED_OTHER_ACCOUNT[] = "session of another account";
inline constexpr const char REFUSED_NO_FREE_TERMINAL[] = "no free terminal";
// The terminal could not be started; those with a cause say it after the
// same words. Nothing of the session is left: asked again, it may start.
inline constexpr const char REFUSED_NOT_STARTED[] = "terminal not started";
inline constexpr const char REFUSED_NO_DESCRIPTORS[] = "terminal not started: out of descriptors";
inline constexpr const char REFUSED_NO_PROCESSES[] = "terminal not started: out of processes or memory";
inline constexpr const char REFUSED_NO_TERMINALS[] = "terminal not started: out of pseudo-terminals";
inline constexpr const char REFUSED_INPUT_FULL[] = "input queue full";  // nothing of it was queued: send it again
inline constexpr const char REFUSED_WATCHED[] = "session is watched";
inline constexpr const char REFUSED_NOT_WATCHED[] = "session is not watched";
inline constexpr const char REFUSED_INVALID_WINDOW[] = "invalid window";
// The host's PAM account check refused the account (expired, locked,
// /etc/nologin), or vostrel-web refuses it as it would its login (its
// shell, or outside --allow-group).
inline constexpr const char REFUSED_ACCOUNT_NOT_ALLOWED[] = "account not allowed";

// A command of vostrel-web's socket for terminal clients (ATTACH_SOCKET_PATH)
// alone, tagged: the session's screen, as a terminal that attaches to it
// later would draw it (a reset first), or nothing when there is none.
// Output that comes after it follows its answer.
inline constexpr const char CMD_SCREEN[] = "screen";

// vostrel-web gives these besides, to its pages and to the terminal clients
// of that socket. An untagged answer with an error ends a terminal client's
// connection: it says why, and nothing follows.
inline constexpr char REFUSED_ACCOUNT_TERMINALS[] = "too many terminals of the account";
inline constexpr char REFUSED_DAEMON_GONE[] = "daemon unreachable";  // not a refusal of the terminal: try again
inline constexpr char REFUSED_NOT_OWN_ACCOUNT[] = "account of another user";  // a user other than the client's own
inline constexpr char REFUSED_NO_PASSWD_ENTRY[] = "no account for the uid";
inline constexpr char REFUSED_TOO_MANY_CLIENTS[] = "too many clients";
inline constexpr char REFUSED_WEB_STOPPING[] = "vostrel-web stopping";
inline constexpr char REFUSED_MALFORMED_REQUEST[] = "malformed request";  // not JSON, or over the size limit
inline constexpr char REFUSED_NO_SUCH_TERMINAL[] = "no such terminal";  // or one of another account's
inline constexpr char REFUSED_TOO_MANY_PLACES[] = "terminal shown in too many places";
inline constexpr char REFUSED_READ_ONLY[] = "read only";  // a client that watches types nothing
inline constexpr char REFUSED_NOT_OWNER[] = "only its owner shares a terminal";
inline constexpr char REFUSED_ROOT_UNSHARED[] = "root's terminals are not shared";
inline constexpr char REFUSED_NO_SUCH_ACCOUNT[] = "no such account to share with";
inline constexpr char REFUSED_TOO_MANY_SHARES[] = "terminal shared with too many accounts";
inline constexpr char REFUSED_UNSHARED[] = "terminal no longer shared";  // its owner ended the share

// vostrel-web's, for terminal clients: the account's terminals, whichever
// client opened them, one a line: its name TAB columns "x" rows TAB the
// clients that show it TAB its start (seconds since the epoch) TAB its
// title TAB its sharing (another account's: "shared by OWNER" or "shared
// by OWNER, writable"; the account's own: "shared with B, C (writable)", or
// empty), then TAB its address for a browser when vostrel-web knows one.
inline constexpr const char CMD_LIST[] = "list";
// vostrel-web's: the session name becomes the client's for the terminal
// that data names ("NAME", or "NAME read-only" to watch it only); the
// session's requests then reach that terminal.
inline constexpr const char CMD_JOIN[] = "join";
inline constexpr const char JOIN_READ_ONLY[] = " read-only";
// A join's answer when the session watches only, as asked or as a share to
// watch lets it (its keys are refused read only).
inline constexpr const char JOINED_READ_ONLY[] = "read-only";
// vostrel-web's: the owner of the terminal that data names shares it with
// another account, "NAME ACCOUNT" to watch it, "NAME ACCOUNT write" to type
// in it as well (a share of the account already there changes); unshare,
// "NAME ACCOUNT", ends that share. Root's terminals are not shared.
inline constexpr const char CMD_SHARE[] = "share";
inline constexpr const char CMD_UNSHARE[] = "unshare";
inline constexpr const char SHARE_WRITE[] = " write";
