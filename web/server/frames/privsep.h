#pragma once

// The messages between vostrel-web's processes: the network process,
// which parses what browsers send and runs as an account of its own, the
// screen process, which keeps the terminals' screens as another, and the
// monitor, which stays root, checks logins with PAM and alone speaks to the
// daemon. The set is narrow on purpose: the monitor names an account to
// the daemon only for a login it has authenticated itself, and takes
// nothing else from the network process on trust.
//
// A frame: its length (4 bytes, this host's order, counting what follows),
// its kind (1 byte), the request's id (4 bytes, chosen by the network
// process and echoed in the reply), its subject (4 bytes: a login or a
// terminal, as the kind says) and a body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "include/protocol.h"
#include "web/server/shared/secret.h"

namespace vostrel::web {

enum class frame_kind : std::uint8_t {
    // network process -> monitor
    authenticate = 1,  // body: account NUL password NUL client address (an IP address, or LOCAL_CLIENT)
    open = 2,  // subject: a login; opens a terminal for it
    relay = 3,  // subject: a terminal; body: keystrokes; done once the terminal's queue has taken them
    resize = 4,  // subject: a terminal; body: "columns,rows"
    close = 5,  // subject: a terminal
    logout = 6,  // subject: a login; its terminals end after the grace period
    keep_login =
        7,  // subject: a login; body: its cookie NUL its page's secret, for the network process that may follow
    consumed = 8,  // id 0, no reply; subject: a terminal; body: how many of its output bytes a page has drawn
    shown = 9,  // id 0, no reply; subject: a terminal; body: how many pages show it, empty for none
    // network process -> monitor: the screen of a terminal as a page that
    // has drawn nothing is shown it; answered with screen_piece frames and
    // screen_end (body: how much of the terminal's output it shows).
    screen = 12,  // subject: the terminal
    // A page's owner shares its terminal (subject) with another account:
    // body: the login NUL the account NUL "read", "write", or "none" to
    // end the share; done, or refused with why.
    share = 17,
    // A page of another account's login that the terminal (subject) is
    // shared with shows it, or no longer does: body: the login NUL
    // "joined" or "left" NUL "yes" when it watches only. For the log.
    share_view = 18,
    // A login of the account the proxy named (--trust-proxy-user), with no
    // password: body: the account NUL the client's address. Answered as
    // authenticate is.
    proxy_login = 19,

    // screen process -> monitor: a screen as client_screen asks, its pieces
    // then its end (body: the number client_screen gave); and its title
    // whenever it changes.
    client_screen_piece = 10,  // id 0; subject: the screen
    client_screen_end = 11,  // id 0; subject: the screen
    screen_title = 13,  // id 0; subject: the screen; body: the title
    // A checkpoint of a screen, for a screen process that may follow: its
    // pieces, then its end (body: the bytes of output it shows).
    checkpoint_piece = 14,  // id 0; subject: the screen
    checkpoint_end = 15,  // id 0; subject: the screen
    // A screen's last line with text, when it has changed, once a second
    // at most.
    screen_line = 16,  // id 0; subject: the screen; body: the line

    // monitor -> network process
    logged_in = 64,  // subject: the login; body: the account PAM named
    opened = 65,  // subject: the terminal; body: its reattach token
    output = 66,  // id 0; subject: the terminal; body: its output, as the shell printed it
    ended = 67,  // as output, and the shell has ended
    done = 68,  // a relay, resize, close or logout carried out
    refused = 69,  // body: the reason, one of the texts below or the daemon's (id 0: a terminal's watch refused)
    daemon_state = 70,  // id 0; subject: one of DAEMON_DOWN, DAEMON_UP, DAEMON_SAME
    token_login = 71,  // id 0; subject: the login of the account named at start; body: account NUL token NUL "used"
    // What a network process started after another one has to know, before
    // anything else: each login and each terminal, then the output each
    // terminal's pages have not drawn yet (as output notices).
    known_login = 72,  // id 0; subject: the login; body: account NUL cookie NUL age in seconds NUL secret
    // id 0; subject: the terminal; body: login (0 for a terminal client's)
    // NUL account NUL reattach token NUL "columns,rows" NUL how much of its
    // output pages have drawn so far (where the output that follows stands
    // in its stream) NUL the keys relayed so far. Also, at any time, a
    // terminal that a terminal client opened.
    known_terminal = 73,
    login_ended = 74,  // id 0; subject: a login the monitor has ended (a newer one of its account took its place)
    // monitor -> screen process: every terminal's output, size and end (the
    // pages' and the terminal clients', each a screen of its own), and the
    // questions for its screen.
    client_output = 75,  // id 0; subject: the screen; body: its output
    client_size = 76,  // id 0; subject: the screen; body: "columns,rows"
    client_gone = 77,  // id 0; subject: the screen
    client_screen = 78,  // id 0; subject: the screen; body: a number, echoed in client_screen_end

    // monitor -> network process: a terminal's screen as screen asked, and
    // its title as the screen process tells it.
    screen_piece = 79,  // id: screen's; subject: the terminal
    screen_end = 80,  // id: screen's; subject: the terminal; body: the output it shows, in bytes, or empty for none
    terminal_title = 81,  // id 0; subject: the terminal; body: the title
    terminal_line = 82,  // id 0; subject: the terminal; body: its screen's last line with text
    // id 0; subject: the terminal; body: why its shell could not be started
    // (tried again meanwhile), or empty once it has been
    not_started = 83,
    terminal_size = 84,  // id 0; subject: the terminal; body: "columns,rows", as a terminal client set it
    terminal_clients = 85,  // id 0; subject: the terminal; body: how many terminal clients show it
    // id 0; subject: the terminal; body: an account NUL "read" or "write",
    // what its share now lets it do, or "none" once it has ended
    terminal_share = 86,
    // id 0, subject 0; body: the certificate chain NUL its key, as PEM, read
    // by the monitor as root: at the network process's start, and again on
    // SIGHUP. Connections from then on are served with it.
    tls_pair = 87,

    // a login's PAM process -> monitor, once: "ok", "failed" or "expired"
    // NUL the account PAM named NUL the delay PAM asked for, in
    // microseconds NUL why it failed, for the log alone.
    login_report = 96,
};

// The daemon as daemon_state tells it: not reachable; reachable; reachable
// again, the same daemon as before, whose shells lived on.
inline constexpr std::uint32_t DAEMON_DOWN = 0;
inline constexpr std::uint32_t DAEMON_UP = 1;
inline constexpr std::uint32_t DAEMON_SAME = 2;

// The client address of a connection over the UNIX socket that names none.
inline constexpr char LOCAL_CLIENT[] = "local";

// Reasons of the monitor's own, besides the daemon's (include/protocol.h).
inline constexpr char REFUSED_LOGIN_FAILED[] = "login failed";  // any failure that must not say which
inline constexpr char REFUSED_PASSWORD_EXPIRED[] = "password expired";
inline constexpr char REFUSED_LOCKED_OUT[] = "locked out";
inline constexpr char REFUSED_BUSY[] = "busy";  // too many logins being checked at once
inline constexpr char REFUSED_TOO_MANY_LOGINS[] = "too many logins";
inline constexpr char REFUSED_TOO_MANY_TERMINALS[] = "too many terminals";
inline constexpr char REFUSED_ACCOUNT_LOGINS[] = "too many logins of the account";  // none of them without a page
inline constexpr char REFUSED_NO_LOGIN[] = "no such login";
inline constexpr char REFUSED_NO_TERMINAL[] = "no such terminal";
inline constexpr char REFUSED_MALFORMED[] = "malformed";

inline constexpr std::size_t FRAME_HEADER_SIZE = 4 + 1 + 4 + 4;
inline constexpr std::size_t FRAME_BODY_MAX = std::size_t {64} * 1024;

// What the processes agree on.
inline constexpr std::size_t KEYS_PIECE = 4096;  // keystrokes a relay
// Output, a snapshot or a checkpoint that goes in pieces: a frame's piece.
inline constexpr std::size_t OUTPUT_PIECE = std::size_t {32} * 1024;
inline constexpr std::size_t ACCOUNT_MOST = 256;  // an account's name
inline constexpr std::size_t PASSWORD_MOST = 1024;
inline constexpr std::size_t ADDRESS_MOST = 64;  // a client's address as text
inline constexpr std::size_t COOKIE_MOST = 64;  // a login's cookie or secret
inline constexpr std::size_t TOKEN_MOST = 64;  // a reattach token, the start's token
inline constexpr std::size_t NUMBER_MOST = 20;  // a count or position in decimal
inline constexpr std::size_t SIZE_TEXT_MOST = 16;  // "columns,rows"
inline constexpr std::size_t TITLE_MOST = 1024;
inline constexpr std::size_t REASON_MOST = 256;
inline constexpr std::size_t TLS_CHAIN_MOST = std::size_t {48} * 1024;  // PEM, the chain's certificates together
inline constexpr std::size_t TLS_KEY_MOST = std::size_t {15} * 1024;  // PEM

// Who sends a kind of frame: the network process, the screen process, the
// monitor, or a login's PAM process (its one report).
enum class side : std::uint8_t { network, screen, monitor, login };
// A request carries an id of its sender's and is answered by replies with
// that id; a notice has id 0; refused is either (id 0: a terminal's watch).
enum class frame_role : std::uint8_t { request, reply, notice, either };

// What a field holds: bytes; a count or position in decimal (maybe: or
// nothing); or "columns,rows", each a positive decimal.
enum class field_type : std::uint8_t { bytes, number, maybe_number, size };

struct field_spec {
    std::size_t most;  // bytes
    field_type type = field_type::bytes;
};

inline constexpr field_spec NOTHING {0};
inline constexpr field_spec FLAG {4};  // empty, or a word that says yes
inline constexpr field_spec WORD {8};
inline constexpr field_spec ACCOUNT {ACCOUNT_MOST};
inline constexpr field_spec PASSWORD {PASSWORD_MOST};
inline constexpr field_spec ADDRESS {ADDRESS_MOST};
inline constexpr field_spec COOKIE {COOKIE_MOST};
inline constexpr field_spec TOKEN {TOKEN_MOST};
inline constexpr field_spec KEYS {KEYS_PIECE};
inline constexpr field_spec OUTPUT {FRAME_BODY_MAX};
inline constexpr field_spec TITLE {TITLE_MOST};
inline constexpr field_spec REASON {REASON_MOST};
inline constexpr field_spec NUMBER {NUMBER_MOST, field_type::number};
inline constexpr field_spec MAYBE_NUMBER {NUMBER_MOST, field_type::maybe_number};
inline constexpr field_spec SIZE {SIZE_TEXT_MOST, field_type::size};
inline constexpr field_spec TLS_CHAIN {TLS_CHAIN_MOST};
inline constexpr field_spec TLS_KEY {TLS_KEY_MOST};

inline constexpr std::size_t FIELDS_MOST = 6;  // of any kind

// A page's terminal's screen, in the screen process: its own numbers, apart
// from the terminal clients' sessions'.
inline constexpr std::uint32_t PAGE_SCREEN = 0x80000000;

// A field of a body: its name, for the log, and what it holds.
struct named_field {
    const char *name;
    field_spec spec;
};

// One row a kind: who sends it, its role, and its body's fields (split at
// NUL; one field is the body whole, NULs and all), each as its spec says.
struct frame_row {
    frame_kind kind;
    side from;
    frame_role role;
    std::size_t fields;
    named_field field[FIELDS_MOST];
};

// clang-format off
inline constexpr frame_row FRAME_TABLE[] = {
    {frame_kind::authenticate,        side::network, frame_role::request, 3, {{"account", ACCOUNT},
                                                                               {"password", PASSWORD},
                                                                               {"address", ADDRESS}}},
    {frame_kind::proxy_login,         side::network, frame_role::request, 2, {{"account", ACCOUNT},
                                                                               {"address", ADDRESS}}},
    {frame_kind::open,                side::network, frame_role::request, 1, {{"address", ADDRESS}}},
    {frame_kind::relay,               side::network, frame_role::request, 1, {{"keys", KEYS}}},
    {frame_kind::resize,              side::network, frame_role::request, 1, {{"size", SIZE}}},
    {frame_kind::close,               side::network, frame_role::request, 1, {{"none", NOTHING}}},
    {frame_kind::logout,              side::network, frame_role::request, 1, {{"none", NOTHING}}},
    {frame_kind::keep_login,          side::network, frame_role::request, 2, {{"cookie", COOKIE}, {"secret", COOKIE}}},
    {frame_kind::consumed,            side::network, frame_role::notice,  1, {{"drawn", NUMBER}}},
    {frame_kind::shown,               side::network, frame_role::notice,  1, {{"pages", MAYBE_NUMBER}}},
    {frame_kind::screen,              side::network, frame_role::request, 1, {{"none", NOTHING}}},
    {frame_kind::share,               side::network, frame_role::request, 3, {{"login", NUMBER}, {"account", ACCOUNT},
                                                                               {"mode", WORD}}},
    {frame_kind::share_view,          side::network, frame_role::notice,  3, {{"login", NUMBER}, {"event", WORD},
                                                                               {"watching", FLAG}}},
    {frame_kind::client_screen_piece, side::screen,  frame_role::notice,  1, {{"piece", OUTPUT}}},
    {frame_kind::client_screen_end,   side::screen,  frame_role::notice,  1, {{"number", NUMBER}}},
    {frame_kind::screen_title,        side::screen,  frame_role::notice,  1, {{"title", TITLE}}},
    {frame_kind::checkpoint_piece,    side::screen,  frame_role::notice,  1, {{"piece", OUTPUT}}},
    {frame_kind::checkpoint_end,      side::screen,  frame_role::notice,  1, {{"shows", NUMBER}}},
    {frame_kind::screen_line,         side::screen,  frame_role::notice,  1, {{"line", TITLE}}},
    {frame_kind::login_report,        side::login,   frame_role::notice,  4, {{"status", WORD}, {"account", ACCOUNT},
                                                                               {"delay", NUMBER}, {"why", REASON}}},
    {frame_kind::logged_in,           side::monitor, frame_role::reply,   1, {{"account", ACCOUNT}}},
    {frame_kind::opened,              side::monitor, frame_role::reply,   1, {{"reattach", TOKEN}}},
    {frame_kind::output,              side::monitor, frame_role::notice,  1, {{"output", OUTPUT}}},
    {frame_kind::ended,               side::monitor, frame_role::notice,  1, {{"output", OUTPUT}}},
    {frame_kind::done,                side::monitor, frame_role::reply,   1, {{"none", NOTHING}}},
    {frame_kind::refused,             side::monitor, frame_role::either,  1, {{"reason", REASON}}},
    {frame_kind::daemon_state,        side::monitor, frame_role::notice,  1, {{"none", NOTHING}}},
    {frame_kind::token_login,         side::monitor, frame_role::notice,  3, {{"account", ACCOUNT}, {"token", TOKEN},
                                                                               {"used", FLAG}}},
    {frame_kind::known_login,         side::monitor, frame_role::notice,  4, {{"account", ACCOUNT}, {"cookie", COOKIE},
                                                                               {"age", NUMBER}, {"secret", COOKIE}}},
    {frame_kind::known_terminal,      side::monitor, frame_role::notice,  6, {{"login", NUMBER}, {"account", ACCOUNT},
                                                                               {"reattach", TOKEN}, {"size", SIZE},
                                                                               {"drawn", NUMBER}, {"keys", NUMBER}}},
    {frame_kind::login_ended,         side::monitor, frame_role::notice,  1, {{"none", NOTHING}}},
    {frame_kind::client_output,       side::monitor, frame_role::notice,  1, {{"output", OUTPUT}}},
    {frame_kind::client_size,         side::monitor, frame_role::notice,  1, {{"size", SIZE}}},
    {frame_kind::client_gone,         side::monitor, frame_role::notice,  1, {{"none", NOTHING}}},
    {frame_kind::client_screen,       side::monitor, frame_role::notice,  1, {{"number", NUMBER}}},
    {frame_kind::screen_piece,        side::monitor, frame_role::reply,   1, {{"piece", OUTPUT}}},
    {frame_kind::screen_end,          side::monitor, frame_role::reply,   1, {{"shows", MAYBE_NUMBER}}},
    {frame_kind::terminal_title,      side::monitor, frame_role::notice,  1, {{"title", TITLE}}},
    {frame_kind::terminal_line,       side::monitor, frame_role::notice,  1, {{"line", TITLE}}},
    {frame_kind::not_started,         side::monitor, frame_role::notice,  1, {{"reason", REASON}}},
    {frame_kind::terminal_size,       side::monitor, frame_role::notice,  1, {{"size", SIZE}}},
    {frame_kind::terminal_clients,    side::monitor, frame_role::notice,  1, {{"clients", NUMBER}}},
    {frame_kind::terminal_share,      side::monitor, frame_role::notice,  2, {{"account", ACCOUNT}, {"mode", WORD}}},
    {frame_kind::tls_pair,            side::monitor, frame_role::notice,  2, {{"chain", TLS_CHAIN}, {"key", TLS_KEY}}},
};
// clang-format on

struct frame {
    frame_kind kind = frame_kind::refused;
    std::uint32_t id = 0;
    std::uint32_t subject = 0;
    std::string body;
    // Decoded once, as its row says: the body's fields where it has more
    // than one, each number field's value by its place (0 for an empty
    // maybe_number), and its size field's columns and rows (clamped to the
    // largest).
    std::vector<std::string> fields;
    std::array<std::uint64_t, FIELDS_MOST> numbers {};
    int cols = 0;
    int rows = 0;
};

// The kinds of several fields, typed: the sender builds one and sends its
// body(), the receiver takes it from a frame that decode_frame has passed.
// Each holds its row's fields in the row's order.

struct authenticate_fields {
    std::string account;
    secret password;
    std::string address;  // an IP address, or LOCAL_CLIENT
    // The body holds the password: wiped with it.
    [[nodiscard]] secret body() const;
    static authenticate_fields from(frame &f);  // the password leaves the frame
};

struct proxy_login_fields {
    std::string account;
    std::string address;  // an IP address, or LOCAL_CLIENT
    [[nodiscard]] std::string body() const;
    static proxy_login_fields from(const frame &f);
};

struct keep_login_fields {
    std::string cookie;
    std::string page_secret;
    [[nodiscard]] std::string body() const;
    static keep_login_fields from(const frame &f);
};

struct login_report_fields {
    std::string status;  // "ok", "failed" or "expired"
    std::string account;  // as PAM named it
    std::uint64_t delay_us = 0;  // asked for by PAM
    std::string why;  // for the log alone
    [[nodiscard]] std::string body() const;
    static login_report_fields from(const frame &f);
};

struct token_login_fields {
    std::string account;
    std::string token;
    bool used = false;
    [[nodiscard]] std::string body() const;
    static token_login_fields from(const frame &f);
};

struct known_login_fields {
    std::string account;
    std::string cookie;
    std::uint64_t age_seconds = 0;
    std::string page_secret;
    [[nodiscard]] std::string body() const;
    static known_login_fields from(const frame &f);
};

struct known_terminal_fields {
    std::uint32_t login = 0;
    std::string account;
    std::string reattach;
    int cols = 0;
    int rows = 0;
    std::uint64_t drawn = 0;  // where the output that follows stands in its stream
    std::uint64_t keys_relayed = 0;
    [[nodiscard]] std::string body() const;
    static known_terminal_fields from(const frame &f);
};

struct tls_pair_fields {
    std::string chain;
    secret key;
    // The body holds the key: wiped with it.
    [[nodiscard]] secret body() const;
    static tls_pair_fields from(frame &f);  // the key leaves the frame, which is wiped
};

// What a share lets its account do: "read", "write", or "none" (ended).
enum class share_mode : std::uint8_t { none, read, write };
const char *share_word(share_mode mode);
// The mode a word names; none for any other word.
share_mode share_of(const std::string &word);

struct share_fields {
    std::uint32_t login = 0;  // of the owner's, whose page asks
    std::string account;
    share_mode mode = share_mode::none;
    [[nodiscard]] std::string body() const;
    static share_fields from(const frame &f);
};

struct share_view_fields {
    std::uint32_t login = 0;
    bool leaving = false;  // it left; else it joined
    bool watching = false;
    [[nodiscard]] std::string body() const;
    static share_view_fields from(const frame &f);
};

struct terminal_share_fields {
    std::string account;
    share_mode mode = share_mode::none;
    [[nodiscard]] std::string body() const;
    static terminal_share_fields from(const frame &f);
};

// Text in frames of OUTPUT_PIECE at most: each piece in turn to send.
template <typename sender> void send_in_pieces(const std::string &text, sender send)
{
    for (std::size_t at = 0; at < text.size(); at += OUTPUT_PIECE)
        send(text.substr(at, OUTPUT_PIECE));
}

// Decodes a frame that from sent against its row: its fields in f.fields.
// False, with why, when the kind is not from's or the frame does not fit its
// row: the sender is not to be trusted further.
bool decode_frame(frame &f, side from, std::string &why);

// Appends the frame's bytes to out.
void put_frame(std::string &out, frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body);

// Takes the first frame off received: taken (and removed), incomplete, or
// bad (a length beyond the limit: the stream cannot be trusted further).
enum class frame_status { taken, incomplete, bad };
frame_status take_frame(std::string &received, frame &out);

}  // namespace vostrel::web
