#pragma once

// The messages between a page and the network process on its WebSocket,
// both ways, with their fields: JSON texts with a type, beside the output,
// which goes to the page in binary frames. The page's protocol.js has the
// same table (a unit test holds the two to each other); the senders here
// name their messages by these constants, and read_page_message reads the
// page's.

#include <array>

namespace vostrel::web::page_protocol {

// From the page.
inline constexpr char INPUT[] = "input";
inline constexpr char RESIZE[] = "resize";
inline constexpr char ACK[] = "ack";
inline constexpr char PING[] = "ping";
inline constexpr char ATTACH[] = "attach";
inline constexpr char NEW[] = "new";
inline constexpr char SHARE[] = "share";

// To the page.
inline constexpr char READY[] = "ready";
inline constexpr char SCREEN[] = "screen";
inline constexpr char STATUS[] = "status";
inline constexpr char WAITING[] = "waiting";
inline constexpr char KEYS[] = "keys";
inline constexpr char SIZE[] = "size";
inline constexpr char ENDED[] = "ended";
inline constexpr char ERROR[] = "error";
inline constexpr char DETACHED[] = "detached";
inline constexpr char PONG[] = "pong";
inline constexpr char SHARING[] = "sharing";

// A message's type and its fields, in the order the table lists them.
struct message_row {
    const char *type;
    std::array<const char *, 5> fields;  // the rest null
};

inline constexpr message_row FROM_PAGE[] = {
    {INPUT, {"data", "bytes", "at"}},  // text or base64, at its place in the input stream
    {RESIZE, {"cols", "rows"}}, {ACK, {"bytes"}},  // output drawn
    {PING, {}}, {ATTACH, {"reattach", "watch"}},  // a terminal of the account's, chosen; watched only, if said
    {NEW, {}},  // a new terminal, chosen
    {SHARE, {"account", "write", "stop"}},  // the owner's terminal shared with an account, or the share ended
};

inline constexpr message_row TO_PAGE[] = {
    {READY, {"reattach", "logout", "position", "keys", "watching"}},
    {SCREEN, {"data"}},
    {STATUS, {"state", "shell"}},
    {WAITING, {"message"}},
    {KEYS, {"taken"}},
    {SIZE, {"cols", "rows"}},
    {ENDED, {"message"}},
    {ERROR, {"message"}},
    {DETACHED, {"terminals", "more"}},
    {PONG, {}},
    // Another account's terminal: its owner, and whether the share lets
    // this one type; or the owner's own: the accounts it is shared with. A
    // message says what a share the page asked for came to.
    {SHARING, {"owner", "write", "with", "message"}},
};

}  // namespace vostrel::web::page_protocol
