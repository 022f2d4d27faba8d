// vostrel-web's network process: HTTP and WebSocket for the browsers, the
// logins' cookies, and every open terminal's output and keystrokes, all on one
// io_context, as an account with no privilege. Everything that needs root
// (checking a password, the daemon) it asks of the monitor. Beast lives in
// this file alone, so that builds stay short.

#include "web/server/server.h"

#include <json-c/json.h>

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/connection.h"
#include "include/protocol.h"
#include "web/server/byte_queue.h"
#include "web/server/channel.h"
#include "web/server/privsep.h"
#include "web/server/terminal_size.h"
#include "web/server/web_log.h"

namespace vostrel::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// TCP and UNIX sockets alike: a proxy may come over either.
using stream_protocol = asio::generic::stream_protocol;
using socket_type = stream_protocol::socket;
using stream_type = beast::basic_stream<stream_protocol>;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t FRAME_LIMIT = 64 * 1024;  // the largest message a page may send
// Keystrokes on their way that the terminal has not taken yet: beyond this,
// a page's messages are not read until it takes more (TCP then slows the
// browser down).
constexpr std::size_t INPUT_HIGH = 64 * 1024;
constexpr std::size_t EARLY_INPUT_LIMIT = 256 * 1024;  // kept while a terminal is being opened
constexpr std::chrono::seconds SWEEP_EVERY {1};  // how often cookies are checked for expiry
// A request's headers and body, and the wait for it on a kept-alive
// connection, must come within this; an answer must be taken within
// ANSWER_TIMEOUT.
constexpr std::chrono::seconds REQUEST_TIMEOUT {5};
constexpr std::chrono::seconds ANSWER_TIMEOUT {30};
// A WebSocket's handshake, and the page's first message after it (the page
// sends its size at once).
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT {5};
constexpr std::chrono::seconds FIRST_MESSAGE_TIMEOUT {10};
// Out of descriptors, accepting waits this long before it tries again.
constexpr milliseconds ACCEPT_PAUSE {100};
// The most of a terminal's screen, as the monitor hands it in pieces, that
// a page is shown: the largest screen with its scrollback, and room to spare.
constexpr std::size_t SCREEN_MOST = 16 * 1024 * 1024;
// The page names its login's secret as this WebSocket subprotocol's suffix.
const char secret_protocol[] = "vostrel.";
const char cookie_name[] = "vostrel_web";

// A refusal in words a person at the browser understands.
std::string refusal_words(const std::string &error)
{
    static const std::map<std::string, std::string> words = {
        {REFUSED_UNKNOWN_ACCOUNT, "The account does not exist on this host."},
        {REFUSED_NO_FREE_TERMINAL, "All 16 terminals of this host are in use. Close one and reload."},
        {REFUSED_NOT_STARTED, "The terminal could not be started. The host's log says why."},
        {REFUSED_TOO_MANY_TERMINALS, "This login has as many terminals open as it may. Close one and reload."},
        {REFUSED_ACCOUNT_TERMINALS,
            "This account has as many terminals open as it may, in all its logins. Close one and reload."},
        {REFUSED_ACCOUNT_LOGINS,
            "This account has as many logins as it may, each with a page open. Close one or log out, then try again."},
        {REFUSED_NO_LOGIN, "Your login has ended. Reload to log in again."},
        {REFUSED_LOGIN_FAILED,
            "Login failed: the account or the password is wrong, or the account may not log in here."},
        {REFUSED_PASSWORD_EXPIRED,
            "The password of this account has expired. Change it at a console or over ssh, then log in here."},
        {REFUSED_LOCKED_OUT, "Too many failed logins. Wait a few minutes and try again."},
        {REFUSED_BUSY, "Too many logins are being checked right now. Try again in a moment."},
        {REFUSED_TOO_MANY_LOGINS, "This server has as many people logged in as it takes. Try again later."},
        {REFUSED_MALFORMED, "The request could not be read."},
    };
    const auto found = words.find(error);
    return found != words.end() ? found->second : "The terminal was refused (" + error + ").";
}

// How a refused login answers: come back later, the server is full, or no.
http::status login_refusal_status(const std::string &reason)
{
    if (reason == REFUSED_LOCKED_OUT || reason == REFUSED_BUSY || reason == REFUSED_ACCOUNT_LOGINS)
        return http::status::too_many_requests;
    if (reason == REFUSED_TOO_MANY_LOGINS)
        return http::status::service_unavailable;
    return http::status::unauthorized;
}

// The channel to the monitor: requests carry an id of this side's, and each
// reply names the id it answers. Notices (id 0) go to on_notice.
class monitor_link {
public:
    using reply_handler = std::function<void(const frame &)>;

    monitor_link(asio::io_context &io, int fd, std::function<void(const frame &)> on_notice)
        : channel_(
              io, fd, side::monitor, [this](frame &f) { arrived(f); },
              [&io](const std::string &why) {
                  // Without the monitor there is nothing this process may do.
                  log_line("the monitor's channel: " + why + "; stopping");
                  io.stop();
              }),
          on_notice_(std::move(on_notice))
    {
    }

    void start() { channel_.start(); }

    // Takes what the monitor knows before anything else runs: the token's
    // login, the logins and terminals a process before this one served and
    // their pages' output, up to the daemon's state, which comes last.
    bool read_what_is_known()
    {
        frame f;
        do {
            if (!channel_.read_first(f) || f.id != 0)
                return false;
            on_notice_(f);
        } while (f.kind != frame_kind::daemon_state);
        return true;
    }

    // A message that has no reply.
    void tell(frame_kind kind, std::uint32_t subject, const std::string &body)
    {
        channel_.send(kind, 0, subject, body);
    }

    void request(frame_kind kind, std::uint32_t subject, const std::string &body, reply_handler done)
    {
        const std::uint32_t id = ++ids_;
        waiting_[id] = std::move(done);
        channel_.send(kind, id, subject, body);
    }

private:
    void arrived(const frame &f)
    {
        if (f.id == 0) {
            on_notice_(f);
            return;
        }
        const auto found = waiting_.find(f.id);
        if (found == waiting_.end())
            return;  // a reply to nothing this side asked
        if (f.kind == frame_kind::screen_piece) {
            found->second(f);  // a part of the reply: the rest follows
            return;
        }
        const reply_handler done = std::move(found->second);
        waiting_.erase(found);
        done(f);
    }

    frame_channel channel_;
    std::function<void(const frame &)> on_notice_;
    std::uint32_t ids_ = 0;
    std::map<std::uint32_t, reply_handler> waiting_;
};

class ws_session;

// One browser terminal: a terminal of the monitor's, whose output the
// monitor streams here as the shell prints it, whether or not a page shows
// it, for as long as a page does and a grace period after. Its output is
// counted by position in its stream: what pages have drawn is handed back
// to the monitor (consumed), which grants the daemon's window that much.
struct terminal {
    explicit terminal(asio::io_context &io) : grace_timer(io) { }

    std::uint32_t id = 0;  // the monitor's
    std::uint32_t login = 0;
    std::string reattach;  // the page's token
    std::weak_ptr<ws_session> page;
    std::string backlog;  // output while no page shows it
    byte_queue unacknowledged;  // sent to the page, not yet drawn by it: the next page's if it goes
    std::size_t drawn = 0;  // of the stream, drawn by a page
    std::size_t written = 0;  // of the stream, written to a page's connection
    std::size_t reported = 0;  // of the stream, told to the monitor as consumed
    std::size_t keys_in_flight = 0;  // sent to the monitor, not yet in the terminal's queue
    bool closed = false;
    asio::steady_timer grace_timer;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();  // as this process knows it
    std::size_t received = 0;  // of the stream, from the monitor: drawn, unacknowledged and the backlog
    int cols = 80;
    int rows = 24;
    std::string title;  // as the screen process keeps it
    bool restoring = false;  // a page waits for its screen: output goes to the backlog meanwhile
};

// What a page asks for as it opens its WebSocket: the terminal it showed
// before (its reattach token), whether it has drawn nothing yet (a reload,
// a new tab: it is shown the screen as it is), whether it would be offered
// its login's detached terminals in place of a new one, and its size.
struct page_request {
    std::string reattach;
    bool fresh = false;
    bool offer = false;
    std::optional<std::pair<unsigned, unsigned>> size;
};

// A login as this process knows it, by its cookie.
struct login_cookie {
    std::uint32_t login = 0;
    std::string account;
    std::string secret;  // what only the login's own origin holds: the cookie alone is not the login
    clock_type::time_point created = clock_type::now();
    clock_type::time_point last_seen = created;
};

struct server_state;

// A connection's place among those open, for the client address it counts
// for: taken at accept, given back when the last of its HTTP session and
// its WebSocket has gone.
using connection_slot = std::shared_ptr<const std::string>;

// The peer's address; none for a UNIX socket's.
std::optional<asio::ip::address> peer_address(const socket_type &socket)
{
    error_code ec;
    const stream_protocol::endpoint peer = socket.remote_endpoint(ec);
    if (ec || (peer.protocol().family() != AF_INET && peer.protocol().family() != AF_INET6))
        return std::nullopt;
    tcp::endpoint address;
    memcpy(address.data(), peer.data(), std::min<std::size_t>(peer.size(), address.capacity()));
    address.resize(std::min<std::size_t>(peer.size(), address.capacity()));
    return address.address();
}

// The open connections: of all clients, and by client address (those of
// the trusted proxy not by address: they are everyone's).
class connection_counts : public std::enable_shared_from_this<connection_counts> {
public:
    connection_counts(int most, int most_by_address) : most_(most), most_by_address_(most_by_address) { }

    // A new connection from address (empty: the trusted proxy's) takes its
    // place, or none when a cap is reached; the place is given back when
    // the slot goes.
    connection_slot admit(const std::string &address)
    {
        if (open_ >= most_) {
            if (!told_)
                log_line("connections are at their cap of " + std::to_string(most_) + "; more are closed at once");
            told_ = true;
            return nullptr;
        }
        if (!address.empty()) {
            by_address &from = by_address_[address];
            if (from.open >= most_by_address_) {
                if (!from.told)
                    log_line("connections from " + address + " are at their cap of " +
                        std::to_string(most_by_address_) + "; more are closed at once");
                from.told = true;
                return nullptr;
            }
            ++from.open;
        }
        ++open_;
        return {new std::string(address), [counts = shared_from_this()](const std::string *counted) {
                    counts->release(*counted);
                    delete counted;
                }};
    }

private:
    struct by_address {
        int open = 0;
        bool told = false;  // that the address is at its cap, logged once an episode
    };

    void release(const std::string &address)
    {
        --open_;
        told_ = told_ && open_ > most_ / 2;
        const auto from = by_address_.find(address);
        if (from != by_address_.end() && --from->second.open == 0)
            by_address_.erase(from);
    }

    int most_;
    int most_by_address_;
    int open_ = 0;
    bool told_ = false;
    std::map<std::string, by_address> by_address_;
};

// Whether a connection comes from the trusted proxy: every one over the
// UNIX socket, and over TCP those from --trust-proxy's address.
bool is_proxy(const options &opts, const std::optional<asio::ip::address> &peer)
{
    if (!opts.listen_unix.empty())
        return true;
    error_code ec;
    return peer && !opts.trust_proxy.empty() && *peer == asio::ip::make_address(opts.trust_proxy, ec) && !ec;
}

// Equal, in a time that tells nothing of where they differ.
bool same_secret(const std::string &a, const std::string &b)
{
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0 && !a.empty();
}

// One WebSocket: a page's view of one terminal.
class ws_session : public std::enable_shared_from_this<ws_session> {
public:
    ws_session(websocket::stream<stream_type> stream, server_state &state, connection_slot slot)
        : ws_(std::move(stream)), state_(state), slot_(std::move(slot)), first_message_(ws_.get_executor())
    {
    }

    void start(const http::request<http::string_body> &request, std::uint32_t login, const page_request &asked,
        const std::string &protocol);
    void send_output(const std::string &bytes) { queue(true, bytes); }
    void send_note(const std::string &json) { queue(false, json); }
    void close_after_sending()
    {
        closing_ = true;
        write_next();
    }
    void opened(const std::shared_ptr<terminal> &t);
    // The terminal has taken keystrokes: reading goes on if it had paused.
    void keys_taken()
    {
        if (reading_paused_ && terminal_ && terminal_->keys_in_flight < INPUT_HIGH) {
            reading_paused_ = false;
            read();
            held_.reset();
        }
    }
    [[nodiscard]] bool reading_paused() const { return reading_paused_; }
    void starts_at(std::size_t position)
    {
        start_ = position;
        written_ = 0;
    }
    // The page goes at once: another has taken its terminal, or it has
    // said nothing.
    void drop()
    {
        const std::shared_ptr<ws_session> self = shared_from_this();
        gone();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void read();
    void handle(const std::string &text);
    void queue(bool binary, const std::string &payload)
    {
        outgoing_.push_back({binary, payload});
        write_next();
    }
    void write_next();
    void choose(const std::string &reattach);
    void gone();
    void wrote(error_code ec);

    websocket::stream<stream_type> ws_;
    server_state &state_;
    connection_slot slot_;
    asio::steady_timer first_message_;  // closes a WebSocket that says nothing
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::string>> outgoing_;
    bool writing_ = false;
    bool closing_ = false;
    bool open_ = false;
    bool reading_paused_ = false;  // the terminal's keystrokes are at INPUT_HIGH
    std::shared_ptr<ws_session> held_;  // itself, while no read holds it
    std::size_t written_ = 0;  // output bytes written to this page
    std::size_t start_ = 0;  // the stream's position of its first output byte
    std::uint32_t login_ = 0;
    std::shared_ptr<terminal> terminal_;
    std::optional<std::pair<unsigned, unsigned>> size_;  // asked for before the terminal was there
    bool fresh_ = false;  // the page has drawn nothing yet
    bool offer_ = false;  // it would choose among its login's detached terminals
    bool choosing_ = false;  // offered them, it has not chosen yet
    std::string early_input_;  // typed before it was there
};

// Columns and rows, when they make a size.
std::optional<std::pair<unsigned, unsigned>> size_of(long c, long r)
{
    const auto size = clamped_size(c, r);
    if (!size)
        return std::nullopt;
    return std::make_pair(static_cast<unsigned>(size->first), static_cast<unsigned>(size->second));
}

// The cols and rows of a resize message.
std::optional<std::pair<unsigned, unsigned>> size_of(json_object *message)
{
    json_object *cols = nullptr;
    json_object *rows = nullptr;
    if (json_object_object_get_ex(message, "cols", &cols) == 0 ||
        json_object_object_get_ex(message, "rows", &rows) == 0)
        return std::nullopt;
    return size_of(json_object_get_int(cols), json_object_get_int(rows));
}

// The cols and rows of a page's address.
std::optional<std::pair<unsigned, unsigned>> size_of(const std::string &cols, const std::string &rows)
{
    return size_of(atoi(cols.c_str()), atoi(rows.c_str()));
}

// The cols and rows of the monitor's "columns,rows".
std::optional<std::pair<unsigned, unsigned>> size_of(const std::string &text)
{
    const std::size_t comma = text.find(',');
    return comma == std::string::npos ? std::nullopt : size_of(text.substr(0, comma), text.substr(comma + 1));
}

// A small JSON object of strings, its type first.
std::string note(const char *type, std::initializer_list<std::pair<const char *, std::string>> members)
{
    json_object *object = json_object_new_object();
    json_object_object_add(object, "type", json_object_new_string(type));
    for (const auto &[key, value] : members)
        json_object_object_add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

// Everything the process holds: its settings, the monitor's channel, the
// terminals by reattach token, and the logins by cookie.
struct server_state {
    server_state(asio::io_context &context, options settings, int channel)
        : io(context), opts(std::move(settings)), link(io, channel, [this](const frame &f) { notice(f); }),
          sweep_timer(io),
          connections(std::make_shared<connection_counts>(opts.max_connections, opts.max_address_connections)),
          accept_timer(io)
    {
    }

    asio::io_context &io;
    options opts;
    monitor_link link;
    bool daemon_up = false;
    std::map<std::string, std::shared_ptr<terminal>> terminals;
    std::string start_token;
    bool token_used = false;
    std::uint32_t token_login = 0;
    std::string token_account;
    std::map<std::string, login_cookie> cookies;
    asio::steady_timer sweep_timer;
    std::shared_ptr<connection_counts> connections;
    asio::steady_timer accept_timer;
    bool accept_paused = false;

    [[nodiscard]] bool token_mode() const { return !opts.account.empty(); }

    void notice(const frame &f)
    {
        const std::vector<std::string> &fields = f.fields;
        if (f.kind == frame_kind::login_ended) {
            for (auto it = cookies.begin(); it != cookies.end();)
                it = it->second.login == f.subject ? cookies.erase(it) : std::next(it);
        } else if (f.kind == frame_kind::token_login && fields.size() == 3) {
            token_login = f.subject;
            token_account = fields[0];
            start_token = fields[1];
            token_used = !fields[2].empty();
        } else if (f.kind == frame_kind::known_login && fields.size() == 4) {
            login_cookie &c = cookies[fields[1]];
            c.login = f.subject;
            c.account = fields[0];
            c.secret = fields[3];
            c.created = clock_type::now() - std::chrono::seconds(strtol(fields[2].c_str(), nullptr, 10));
        } else if (f.kind == frame_kind::known_terminal && fields.size() == 3) {
            auto t = std::make_shared<terminal>(io);
            t->id = f.subject;
            t->login = static_cast<std::uint32_t>(strtoul(fields[0].c_str(), nullptr, 10));
            t->reattach = fields[1];
            if (const auto size = size_of(fields[2])) {
                t->cols = static_cast<int>(size->first);
                t->rows = static_cast<int>(size->second);
            }
            terminals[t->reattach] = t;
            detach(t);
        } else if (f.kind == frame_kind::output || f.kind == frame_kind::ended || f.kind == frame_kind::refused) {
            for (const auto &[token, t] : terminals) {
                if (t->id == f.subject) {
                    const std::shared_ptr<terminal> found = t;  // answered may close it, and erase it here
                    answered(found, f);
                    break;
                }
            }
        } else if (f.kind == frame_kind::daemon_state) {
            daemon_changed(f.subject != 0);
        } else if (f.kind == frame_kind::terminal_title) {
            for (const auto &[token, t] : terminals) {
                if (t->id == f.subject)
                    t->title = f.body;
            }
        }
    }

    // The login of a cookie that has not expired; its use counts as activity.
    login_cookie *find_login(const std::string &cookie)
    {
        const auto found = cookies.find(cookie);
        if (found == cookies.end() || expired(found->second, clock_type::now()))
            return nullptr;
        found->second.last_seen = clock_type::now();
        return &found->second;
    }

    [[nodiscard]] bool expired(const login_cookie &c, clock_type::time_point now) const
    {
        return now - c.last_seen >= std::chrono::seconds(opts.login_idle_seconds) ||
            now - c.created >= std::chrono::seconds(opts.login_max_seconds);
    }

    // A new login's cookie, and its secret for the page.
    std::pair<std::string, std::string> add_login(std::uint32_t login, const std::string &account)
    {
        const std::string cookie = random_hex(16);
        const std::string secret = random_hex(16);
        cookies[cookie] = {login, account, secret};
        link.request(frame_kind::keep_login, login, cookie + '\0' + secret, [](const frame &) {});
        return {cookie, secret};
    }

    // A login whose pages are open is in use; one idle too long, or too old,
    // ends as a logout would.
    void sweep()
    {
        const auto now = clock_type::now();
        for (auto &[token, t] : terminals) {
            if (t->page.expired())
                continue;
            for (auto &[cookie, c] : cookies) {
                if (c.login == t->login)
                    c.last_seen = now;
            }
        }
        for (auto it = cookies.begin(); it != cookies.end();) {
            if (expired(it->second, now)) {
                const login_cookie ended = it->second;
                it = cookies.erase(it);
                end_login(ended, "Your login has expired. Reload to log in again.", "expired");
            } else {
                ++it;
            }
        }
        sweep_timer.expires_after(SWEEP_EVERY);
        sweep_timer.async_wait([this](error_code ec) {
            if (!ec)
                sweep();
        });
    }

    // The login's pages are told and closed; its terminals stay for the
    // grace period, as for any page that has gone, and the monitor ends them
    // after it whatever this process does.
    void end_login(const login_cookie &c, const std::string &words, const std::string &why)
    {
        log_line("the login of " + c.account + " has " + why);
        bool shared = false;
        for (const auto &[cookie, other] : cookies)
            shared = shared || other.login == c.login;
        if (!shared)
            link.request(frame_kind::logout, c.login, "", [](const frame &) {});
        for (const auto &[token, t] : terminals) {
            if (t->login != c.login)
                continue;
            if (const auto page = t->page.lock()) {
                page->send_note(note("error", {{"message", words}}));
                page->close_after_sending();
            }
        }
    }

    void open_terminal(std::uint32_t login, const std::shared_ptr<ws_session> &page)
    {
        std::weak_ptr<ws_session> weak = page;
        link.request(frame_kind::open, login, "", [this, login, weak](const frame &f) {
            const auto waiting = weak.lock();
            if (f.kind != frame_kind::opened) {
                log_line("a terminal was refused: " + f.body);
                if (waiting) {
                    waiting->send_note(note("error", {{"message", refusal_words(f.body)}}));
                    waiting->close_after_sending();
                }
                return;
            }
            auto t = std::make_shared<terminal>(io);
            t->id = f.subject;
            t->login = login;
            t->reattach = f.body;
            terminals[t->reattach] = t;
            if (waiting) {
                waiting->opened(t);
            } else {
                detach(t);
            }
        });
    }

    // The terminal of login that reattach names, if there is one: a token
    // finds a terminal of its own login only.
    std::shared_ptr<terminal> terminal_of(std::uint32_t login, const std::string &reattach)
    {
        const auto found = terminals.find(reattach);
        if (reattach.empty() || found == terminals.end() || found->second->login != login)
            return nullptr;
        return found->second;
    }

    // The offer of login's terminals that no page shows, with when each
    // started, its size and its title, and whether a new one may be
    // opened beside them; empty when there are none.
    std::string detached_offer(std::uint32_t login)
    {
        const auto account_of = [this](std::uint32_t id) {
            for (const auto &[cookie, c] : cookies) {
                if (c.login == id)
                    return c.account;
            }
            return std::string();
        };
        const std::string account = account_of(login);
        json_object *list = json_object_new_array();
        int of_login = 0;
        int of_account = 0;
        for (const auto &[token, t] : terminals) {
            if (t->closed)
                continue;
            of_login += t->login == login ? 1 : 0;
            of_account += account_of(t->login) == account ? 1 : 0;
            if (t->login != login || !t->page.expired())
                continue;
            json_object *entry = json_object_new_object();
            json_object_object_add(entry, "reattach", json_object_new_string(t->reattach.c_str()));
            const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(t->started.time_since_epoch());
            json_object_object_add(entry, "started", json_object_new_int64(started.count()));
            json_object_object_add(entry, "cols", json_object_new_int(t->cols));
            json_object_object_add(entry, "rows", json_object_new_int(t->rows));
            json_object_object_add(entry, "title", json_object_new_string(t->title.c_str()));
            json_object_array_add(list, entry);
        }
        std::string text;
        if (json_object_array_length(list) > 0) {
            json_object *offer = json_object_new_object();
            json_object_object_add(offer, "type", json_object_new_string("detached"));
            json_object_object_add(offer, "terminals", json_object_get(list));
            json_object_object_add(offer, "more",
                json_object_new_boolean(of_login < opts.max_terminals && of_account < opts.max_account_terminals));
            text = json_object_to_json_string_ext(offer, JSON_C_TO_STRING_PLAIN);
            json_object_put(offer);
        }
        json_object_put(list);
        return text;
    }

    // By value: the caller's pointer may be the one in terminals, which goes.
    void close_terminal(std::shared_ptr<terminal> t, const std::string &why)
    {
        if (t->closed)
            return;
        t->closed = true;
        t->grace_timer.cancel();
        terminals.erase(t->reattach);
        link.request(frame_kind::close, t->id, "", [](const frame &) {});
        log_line("terminal " + std::to_string(t->id) + " closed: " + why);
    }

    // A page has gone: the shell is kept, and its output, for the grace period.
    void detach(const std::shared_ptr<terminal> &t)
    {
        t->page.reset();
        t->restoring = false;
        link.tell(frame_kind::shown, t->id, "");
        // What the page was sent but did not draw goes to the next page
        // first, before what came after it.
        t->backlog.insert(0, t->unacknowledged.take_all());
        t->grace_timer.expires_after(std::chrono::seconds(opts.grace_seconds));
        std::weak_ptr<terminal> weak = t;
        t->grace_timer.async_wait([this, weak](error_code ec) {
            const std::shared_ptr<terminal> kept = weak.lock();
            if (!ec && kept && kept->page.expired())
                close_terminal(kept, "no page came back within the grace period");
        });
    }

    // A page that has drawn nothing yet is shown the screen as the output
    // has drawn it, as the screen process keeps it, in place of the output
    // that screen shows, which counts as drawn; one that has (a connection
    // that broke), or one whose screen does not come, gets what it missed.
    void attach(const std::shared_ptr<terminal> &t, const std::shared_ptr<ws_session> &page, bool fresh)
    {
        t->grace_timer.cancel();
        t->page = page;
        link.tell(frame_kind::shown, t->id, "1");
        if (!fresh) {
            ready(t, page, "");
            return;
        }
        // What comes meanwhile waits in the backlog, and follows the screen.
        t->restoring = true;
        auto text = std::make_shared<std::string>();
        link.request(frame_kind::screen, t->id, "",
            [this, text, weak = std::weak_ptr(t), waiting = std::weak_ptr(page)](const frame &f) {
                if (f.kind == frame_kind::screen_piece) {
                    // A screen larger than any should be is none: not a part of it.
                    if (text->size() + f.body.size() > SCREEN_MOST)
                        text->assign(1, '\0');
                    else if (text->empty() || text->front() != '\0')
                        *text += f.body;
                    return;
                }
                const auto kept = weak.lock();
                const auto shown = waiting.lock();
                if (!kept || !shown || kept->page.lock() != shown || !kept->restoring)
                    return;
                kept->restoring = false;
                // The screen shows the stream up to shows: the backlog's
                // part before it is drawn with it.
                const std::size_t from = kept->received - kept->backlog.size();
                const bool whole = !text->empty() && text->front() != '\0';
                const std::size_t shows = f.kind == frame_kind::screen_end && !f.body.empty() && whole
                    ? strtoull(f.body.c_str(), nullptr, 10)
                    : 0;
                if (shows < from || shows > kept->received) {
                    ready(kept, shown, "");
                    return;
                }
                kept->backlog.erase(0, shows - from);
                kept->drawn = shows;
                report_consumed(kept);
                ready(kept, shown, *text);
            });
    }

    // The page is told its terminal is there, shown its screen when it has
    // drawn nothing, and sent what it missed.
    void ready(const std::shared_ptr<terminal> &t, const std::shared_ptr<ws_session> &page, const std::string &screen)
    {
        page->starts_at(t->drawn);  // everything after what was drawn goes to it
        page->send_note(note("ready", {{"reattach", t->reattach}, {"logout", token_mode() ? "" : "yes"}}));
        if (!screen.empty())
            page->send_note(note("screen", {{"data", screen}}));
        if (!daemon_up)
            page->send_note(note("status", {{"state", "reconnecting"}}));
        if (!t->backlog.empty()) {
            deliver(t, t->backlog);
            t->backlog.clear();
        }
    }

    void deliver(const std::shared_ptr<terminal> &t, const std::string &bytes)
    {
        if (const auto page = t->page.lock(); page && !t->restoring) {
            t->unacknowledged.push(bytes);
            page->send_output(bytes);
        } else {
            t->backlog += bytes;
        }
    }

    // Keystrokes as they come; each relay is answered once the terminal's
    // queue has taken it.
    void input(const std::shared_ptr<terminal> &t, const std::string &keys)
    {
        for (std::size_t at = 0; at < keys.size(); at += KEYS_PIECE) {
            const std::string piece = keys.substr(at, KEYS_PIECE);
            t->keys_in_flight += piece.size();
            std::weak_ptr<terminal> weak = t;
            link.request(frame_kind::relay, t->id, piece, [weak, size = piece.size()](const frame &) {
                const std::shared_ptr<terminal> kept = weak.lock();
                if (!kept)
                    return;
                kept->keys_in_flight -= size;
                if (const auto page = kept->page.lock())
                    page->keys_taken();
            });
        }
    }

    void resize(const std::shared_ptr<terminal> &t, unsigned cols, unsigned rows)
    {
        t->cols = static_cast<int>(cols);
        t->rows = static_cast<int>(rows);
        link.request(
            frame_kind::resize, t->id, std::to_string(cols) + "," + std::to_string(rows), [](const frame &) {});
    }

    // A terminal's output, its end, or its refusal, as the monitor tells it.
    void answered(const std::shared_ptr<terminal> &t, const frame &f)
    {
        if (t->closed)
            return;
        if (f.kind == frame_kind::refused) {
            log_line("terminal " + std::to_string(t->id) + " refused: " + f.body);
            if (const auto page = t->page.lock())
                page->send_note(note("error", {{"message", refusal_words(f.body)}}));
            close_terminal(t, "refused");
            return;
        }
        if (!f.body.empty()) {
            t->received += f.body.size();
            deliver(t, f.body);
        }
        if (f.kind == frame_kind::ended) {
            if (const auto page = t->page.lock())
                page->send_note(note("ended", {{"message", "The shell has ended. Reload for a new one."}}));
            close_terminal(t, "the shell ended");
        }
    }

    void daemon_changed(bool up)
    {
        if (up == daemon_up)
            return;
        daemon_up = up;
        for (const auto &[token, t] : terminals) {
            if (const auto page = t->page.lock())
                page->send_note(note("status", {{"state", up ? "connected" : "reconnecting"}}));
        }
    }

    void acknowledged(const std::shared_ptr<terminal> &t, std::size_t bytes)
    {
        t->drawn += t->unacknowledged.drop_front(bytes);
        report_consumed(t);
    }

    // A page's connection has taken its output up to position written.
    void output_written(const std::shared_ptr<terminal> &t, std::size_t written)
    {
        t->written = std::max(t->written, written);
        report_consumed(t);
    }

    // Drawn output is consumed. While a page's messages wait unread (its
    // keystrokes wait for the terminal), its acknowledgements wait with
    // them: what its connection has taken counts then, so that the shell's
    // output never waits on keystrokes that wait on that output.
    void report_consumed(const std::shared_ptr<terminal> &t)
    {
        const auto page = t->page.lock();
        const std::size_t upto = page && page->reading_paused() ? std::max(t->drawn, t->written) : t->drawn;
        if (upto <= t->reported)
            return;
        link.tell(frame_kind::consumed, t->id, std::to_string(upto - t->reported));
        t->reported = upto;
    }
};

void ws_session::start(const http::request<http::string_body> &request, std::uint32_t login, const page_request &asked,
    const std::string &protocol)
{
    fresh_ = asked.fresh;
    offer_ = asked.offer;
    size_ = asked.size;
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
    ws_.set_option(timeouts);
    // The subprotocol the page asked for, as the browser requires.
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type &response) {
        response.set(http::field::sec_websocket_protocol, protocol);
    }));
    ws_.read_message_max(FRAME_LIMIT);
    ws_.auto_fragment(false);  // each piece of output one frame, as the page draws it
    login_ = login;
    auto self = shared_from_this();
    first_message_.expires_after(HANDSHAKE_TIMEOUT + FIRST_MESSAGE_TIMEOUT);
    first_message_.async_wait([weak = weak_from_this()](error_code ec) {
        const auto silent = weak.lock();
        if (ec || !silent)
            return;
        log_line("a WebSocket that sent nothing; closed");
        silent->drop();
    });
    ws_.async_accept(request, [self, reattach = asked.reattach](error_code ec) {
        if (ec)
            return;
        self->open_ = true;
        // A page still shown at the terminal its token names is one whose
        // going has not been seen yet (its tab reloaded, its connection
        // broke): the new page takes over.
        if (const std::shared_ptr<terminal> found = self->state_.terminal_of(self->login_, reattach)) {
            if (const auto earlier = found->page.lock())
                earlier->drop();
            self->opened(found);
        } else if (const std::string offer = self->offer_ ? self->state_.detached_offer(self->login_) : "";
                   !offer.empty()) {
            // Terminals of its login that no page shows: the person
            // chooses one, or a new one.
            self->choosing_ = true;
            self->send_note(offer);
        } else {
            self->state_.open_terminal(self->login_, self);
        }
        self->read();
    });
}

void ws_session::opened(const std::shared_ptr<terminal> &t)
{
    terminal_ = t;
    if (!open_) {
        state_.detach(t);
        return;
    }
    // At its size first, so that the screen it is shown fits it.
    if (size_)
        state_.resize(t, size_->first, size_->second);
    state_.attach(t, shared_from_this(), fresh_);
    if (!early_input_.empty())
        state_.input(t, early_input_);
    early_input_.clear();
}

// The person's choice among the detached terminals, or a new one (empty).
void ws_session::choose(const std::string &reattach)
{
    choosing_ = false;
    if (const std::shared_ptr<terminal> found = state_.terminal_of(login_, reattach);
        found && found->page.expired() && !found->closed) {
        opened(found);
        return;
    }
    state_.open_terminal(login_, shared_from_this());
}

void ws_session::read()
{
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::message_too_big)
                log_line("a page sent a message over " + std::to_string(FRAME_LIMIT) + " bytes; closed");
            self->gone();
            return;
        }
        self->first_message_.cancel();
        if (self->ws_.got_text())
            self->handle(beast::buffers_to_string(self->buffer_.data()));
        self->buffer_.consume(self->buffer_.size());
        if (self->terminal_ && self->terminal_->keys_in_flight >= INPUT_HIGH) {
            self->reading_paused_ = true;  // until keys_taken
            self->held_ = self;
            self->state_.report_consumed(self->terminal_);
            return;
        }
        self->read();
    });
}

void ws_session::handle(const std::string &text)
{
    if (!open_ || (terminal_ && terminal_->closed))
        return;
    json_object *message = json_tokener_parse(text.c_str());
    json_object *value = nullptr;
    const std::string type =
        json_object_object_get_ex(message, "type", &value) != 0 ? json_object_get_string(value) : "";
    if (choosing_ && (type == "attach" || type == "new")) {
        choose(type == "attach" && json_object_object_get_ex(message, "reattach", &value) != 0
                ? json_object_get_string(value)
                : "");
    } else if (type == "resize") {
        const auto size = size_of(message);
        // A size asked for while the terminal is being opened is kept for it.
        if (size && terminal_)
            state_.resize(terminal_, size->first, size->second);
        else if (size)
            size_ = size;
    } else if (type == "input" && json_object_object_get_ex(message, "data", &value) != 0 &&
        json_object_is_type(value, json_type_string) != 0) {
        const std::string keys(
            json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
        // Keys typed while the terminal is being opened wait for it.
        if (terminal_)
            state_.input(terminal_, keys);
        else if (early_input_.size() + keys.size() <= EARLY_INPUT_LIMIT)
            early_input_ += keys;
    } else if (!terminal_) {
        // An acknowledgement means nothing before the terminal is there.
    } else if (type == "ack" && json_object_object_get_ex(message, "bytes", &value) != 0) {
        state_.acknowledged(terminal_, static_cast<std::size_t>(std::max<int64_t>(0, json_object_get_int64(value))));
    }
    json_object_put(message);
}

void ws_session::write_next()
{
    if (writing_ || !open_)
        return;
    if (outgoing_.empty()) {
        if (closing_) {
            auto self = shared_from_this();
            ws_.async_close(websocket::close_code::normal, [self](error_code) {});
        }
        return;
    }
    writing_ = true;
    ws_.binary(outgoing_.front().first);
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(outgoing_.front().second), [self](error_code ec, std::size_t) { self->wrote(ec); });
}

// The front of outgoing_ is the buffer of the write in flight: it stays
// until that write's handler has run, whatever happened meanwhile.
void ws_session::wrote(error_code ec)
{
    writing_ = false;
    if (!ec && outgoing_.front().first && terminal_ && open_) {
        written_ += outgoing_.front().second.size();
        state_.output_written(terminal_, start_ + written_);
    }
    outgoing_.pop_front();
    if (ec)
        gone();
    else
        write_next();
}

// The page has gone: what it was sent and had not acknowledged is back in
// the terminal's keeping (detach), so what is still queued can go.
void ws_session::gone()
{
    if (!open_)
        return;
    open_ = false;
    outgoing_.erase(writing_ ? std::next(outgoing_.begin()) : outgoing_.begin(), outgoing_.end());
    if (terminal_ && !terminal_->closed && terminal_->page.lock().get() == this) {
        log_line("terminal " + std::to_string(terminal_->id) + " has no page; kept for " +
            std::to_string(state_.opts.grace_seconds) + " s");
        state_.detach(terminal_);
    }
    // Paused for its keystrokes, it held itself: it goes once this returns.
    const std::shared_ptr<ws_session> last = std::move(held_);
}

// application/x-www-form-urlencoded: one value, decoded.
std::string form_value(const std::string &body, const std::string &name)
{
    for (std::size_t at = 0; at <= body.size();) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        if (body.compare(at, name.size() + 1, name + "=") == 0) {
            std::string value;
            for (std::size_t i = at + name.size() + 1; i < end; ++i) {
                if (body[i] == '+') {
                    value += ' ';
                } else if (body[i] == '%' && i + 2 < end + 1 && isxdigit(body[i + 1]) != 0 &&
                    isxdigit(body[i + 2]) != 0) {
                    value += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += body[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

// One HTTP connection: the pages' files, the token or the login, the
// logout, and the upgrade.
class http_session : public std::enable_shared_from_this<http_session> {
public:
    http_session(socket_type socket, server_state &state, connection_slot slot)
        : stream_(std::move(socket)), state_(state), slot_(std::move(slot))
    {
    }

    void start() { read(); }

private:
    using response_type = http::response<http::string_body>;

    void read()
    {
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(8192);
        stream_.expires_after(REQUEST_TIMEOUT);
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) {
            // A request the parser could not read is answered, and its
            // connection closed: what follows it is no request.
            if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                self->request_ = {};
                self->request_.keep_alive(false);
                self->refuse(http::status::bad_request, "a request that could not be read (" + ec.message() + ")",
                    "The request could not be read.");
                return;
            }
            if (ec)
                return;
            self->handle(self->parser_->release());
        });
    }

    static void secure_headers(response_type &response)
    {
        response.set("Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
            "img-src 'self' data:; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        response.set(http::field::server, "vostrel-web");
    }

    void respond(http::status status, const std::string &type, std::string body,
        const std::function<void(response_type &)> &extra = {})
    {
        auto response = std::make_shared<response_type>(status, request_.version());
        secure_headers(*response);
        response->set(http::field::content_type, type);
        response->body() = std::move(body);
        response->keep_alive(request_.keep_alive());
        if (extra)
            extra(*response);
        response->prepare_payload();
        stream_.expires_after(ANSWER_TIMEOUT);
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response](error_code ec, std::size_t) {
            if (ec || !response->keep_alive()) {
                error_code ignored;
                self->stream_.socket().shutdown(socket_type::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    void refuse(http::status status, const std::string &why, const std::string &words)
    {
        const std::string method(request_.method_string());
        log_line("refused " + (method.empty() ? "a request" : method) + " from " + client() + ": " + why);
        respond(status, "text/plain; charset=utf-8", words + "\n");
    }

    // Whatever comes over the UNIX socket comes from the proxy.
    [[nodiscard]] bool from_proxy() { return is_proxy(state_.opts, peer_address(stream_.socket())); }

    // The client's address: the peer's, or behind the trusted proxy the last
    // address its X-Forwarded-For names (the one the proxy itself added).
    std::string client()
    {
        const auto peer = peer_address(stream_.socket());
        std::string address = peer ? peer->to_string() : LOCAL_CLIENT;
        if (!from_proxy())
            return address;
        error_code ec;
        const std::string forwarded(request_["X-Forwarded-For"]);
        std::string last = forwarded.substr(forwarded.rfind(',') == std::string::npos ? 0 : forwarded.rfind(',') + 1);
        last.erase(0, last.find_first_not_of(' '));
        last.erase(last.find_last_not_of(' ') + 1);
        const auto named = asio::ip::make_address(last, ec);
        return ec ? address : named.to_string();
    }

    [[nodiscard]] bool secure() { return from_proxy() && request_["X-Forwarded-Proto"] == "https"; }

    // Over the UNIX socket, the names of --allow-host as the proxy passes
    // them on; over TCP, the listen address or one of them, with the port.
    [[nodiscard]] bool host_allowed(const std::string &host) const
    {
        const bool unix_socket = !state_.opts.listen_unix.empty();
        const std::string port = ":" + std::to_string(state_.opts.port);
        if (!unix_socket && host == state_.opts.listen_host + port)
            return true;
        for (const std::string &name : state_.opts.allowed_hosts) {
            if (host == name || (!unix_socket && host == name + port))
                return true;
        }
        return false;
    }

    // Every value of this server's cookie, in all Cookie fields.
    [[nodiscard]] std::vector<std::string> cookie_values() const
    {
        std::vector<std::string> values;
        const std::string key = std::string(cookie_name) + "=";
        const auto [first, last] = request_.equal_range(http::field::cookie);
        for (auto field = first; field != last; ++field) {
            const std::string cookies(field->value());
            for (std::size_t at = 0; at < cookies.size();) {
                const std::size_t end = std::min(cookies.find(';', at), cookies.size());
                std::string pair = cookies.substr(at, end - at);
                pair.erase(0, pair.find_first_not_of(' '));
                if (pair.rfind(key, 0) == 0)
                    values.push_back(pair.substr(key.size()));
                at = end + 1;
            }
        }
        return values;
    }

    [[nodiscard]] std::string cookie_value() const
    {
        const std::vector<std::string> values = cookie_values();
        return values.size() == 1 ? values.front() : "";
    }

    static std::string query_value(const std::string &query, const std::string &name)
    {
        for (std::size_t at = 0; at < query.size();) {
            const std::size_t end = std::min(query.find('&', at), query.size());
            const std::string pair = query.substr(at, end - at);
            if (pair.rfind(name + "=", 0) == 0)
                return pair.substr(name.size() + 1);
            at = end + 1;
        }
        return "";
    }

    [[nodiscard]] bool same_origin(const std::string &host) const
    {
        const std::string origin(request_[http::field::origin]);
        return origin == "http://" + host || origin == "https://" + host;
    }

    // What a proxy in front might frame otherwise: one Host field, and no
    // transfer coding but chunked (and that without a Content-Length).
    [[nodiscard]] std::string framing_fault() const
    {
        const auto hosts = request_.equal_range(http::field::host);
        if (std::distance(hosts.first, hosts.second) != 1)
            return "a request without exactly one Host field";
        const auto codings = request_.equal_range(http::field::transfer_encoding);
        if (codings.first == codings.second)
            return "";
        if (std::distance(codings.first, codings.second) != 1 || !beast::iequals(codings.first->value(), "chunked") ||
            request_.count(http::field::content_length) != 0)
            return "a Transfer-Encoding other than chunked alone";
        return "";
    }

    void handle(http::request<http::string_body> request)
    {
        request_ = std::move(request);
        if (const std::string fault = framing_fault(); !fault.empty()) {
            request_.keep_alive(false);  // the bytes after it are no request of its
            refuse(http::status::bad_request, fault, "The request is not framed as this server reads requests.");
            return;
        }
        if (cookie_values().size() > 1) {
            refuse_two_logins();
            return;
        }
        const std::string host(request_[http::field::host]);
        if (!host_allowed(host)) {
            refuse(http::status::misdirected_request, "Host " + host + " is not this server's",
                "This server answers to its own address only.");
            return;
        }
        const std::string target(request_.target());
        const std::string &base = state_.opts.base_path;
        // Browsers ask the host's root for an icon of a page that names
        // none (the text of a refusal): the page's own.
        if (target == "/favicon.ico" && request_.method() == http::verb::get) {
            serve_file("favicon.svg");
            return;
        }
        if (target.rfind(base, 0) != 0) {
            refuse(http::status::not_found, "outside the base path", "Not found.");
            return;
        }
        const std::size_t question = target.find('?');
        const std::string path =
            target.substr(base.size(), question == std::string::npos ? std::string::npos : question - base.size());
        const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
        const bool login_form = !state_.token_mode() && (path == "login" || path == "logout");
        if (request_.method() == http::verb::post && login_form) {
            if (!same_origin(host)) {
                refuse(http::status::forbidden, "a " + path + " from another origin",
                    "Logins come from this server's own page only.");
                return;
            }
            if (path == "login")
                log_in();
            else
                log_out();
            return;
        }
        if (request_.method() != http::verb::get) {
            refuse(http::status::method_not_allowed, "method", "Only GET is served.");
            return;
        }
        const std::string token = query_value(query, "token");
        if (path.empty() && !token.empty() && state_.token_mode()) {
            exchange_token(token);
            return;
        }
        const char *no_login_words = state_.token_mode() ? "Open the address that vostrel-web printed when it started."
                                                         : "Log in first, at this server's address.";
        // The form, whatever the cookie: where the page sends the person
        // when the server no longer knows its login (a restart, an expiry)
        // or it lacks its login's secret; an answer, not a refusal to log.
        if (path == "login") {
            if (state_.token_mode())
                respond(http::status::unauthorized, "text/plain; charset=utf-8", std::string(no_login_words) + "\n");
            else
                serve_file("login.html");
            return;
        }
        if (path == "favicon.svg") {
            serve_file(path);
            return;
        }
        login_cookie *login = state_.find_login(cookie_value());
        // Whether the server knows the page's login: asked by a page whose
        // WebSocket has ended before it showed a terminal.
        if (path == "session") {
            respond(login != nullptr ? http::status::no_content : http::status::unauthorized,
                "text/plain; charset=utf-8", "");
            return;
        }
        if (login == nullptr) {
            if (!state_.token_mode() && (path.empty() || path == "login.js" || path == "page.css")) {
                serve_file(path.empty() ? "login.html" : path);
                return;
            }
            refuse(http::status::unauthorized, "no session cookie", no_login_words);
            return;
        }
        if (path == "ws") {
            page_request asked {query_value(query, "reattach"), query_value(query, "fresh") == "1",
                query_value(query, "offer") == "1", std::nullopt};
            asked.size = size_of(query_value(query, "cols"), query_value(query, "rows"));
            upgrade(host, *login, asked);
            return;
        }
        serve_file(path.empty() ? "index.html" : path);
    }

    [[nodiscard]] std::string set_cookie(const std::string &value, bool remove = false)
    {
        return std::string(cookie_name) + "=" + value + "; Path=" + state_.opts.base_path +
            "; HttpOnly; SameSite=Strict" + (secure() ? "; Secure" : "") + (remove ? "; Max-Age=0" : "");
    }

    // Two of this server's cookies: one was set by another port of this
    // host (browsers share cookies among ports) to move the page to
    // another login. Neither counts, and every path that could have sent
    // one of them is told to forget it: the person logs in again.
    void refuse_two_logins()
    {
        log_line("refused " + std::string(request_.method_string()) + " from " + client() + ": more than one " +
            cookie_name + " cookie");
        const std::string target(request_.target());
        const std::string path = target.substr(0, target.find('?'));
        respond(http::status::bad_request, "text/plain; charset=utf-8",
            "This browser holds two logins for this address. Log in again.\n", [&](response_type &r) {
                for (std::size_t slash = path.find('/'); slash != std::string::npos;
                     slash = path.find('/', slash + 1)) {
                    r.insert(http::field::set_cookie,
                        std::string(cookie_name) + "=; Path=" + path.substr(0, slash + 1) + "; Max-Age=0");
                    if (slash > 0)
                        r.insert(http::field::set_cookie,
                            std::string(cookie_name) + "=; Path=" + path.substr(0, slash) + "; Max-Age=0");
                }
                if (path.size() > 1 && path.back() != '/')
                    r.insert(http::field::set_cookie, std::string(cookie_name) + "=; Path=" + path + "; Max-Age=0");
            });
    }

    void exchange_token(const std::string &token)
    {
        if (state_.token_used || token != state_.start_token || state_.token_login == 0) {
            refuse(http::status::forbidden, "a wrong or used token",
                "This address has been used already or is wrong. Restart vostrel-web for a new one.");
            return;
        }
        state_.token_used = true;
        const auto [cookie, secret] = state_.add_login(state_.token_login, state_.token_account);
        log_line("a browser from " + client() + " was admitted");
        // The secret in the fragment, which the browser keeps to itself: the
        // page takes it into its origin's storage and out of the address.
        respond(http::status::see_other, "text/plain; charset=utf-8", "", [&](response_type &r) {
            r.set(http::field::location, state_.opts.base_path + "#secret=" + secret);
            r.set(http::field::set_cookie, set_cookie(cookie));
        });
    }

    void answer_json(http::status status, std::initializer_list<std::pair<const char *, std::string>> members,
        const std::string &cookie_header = "")
    {
        respond(status, "application/json", note("login", members), [cookie_header](response_type &r) {
            if (!cookie_header.empty())
                r.set(http::field::set_cookie, cookie_header);
        });
    }

    // The password goes to the monitor and is wiped here at once; the
    // answer waits for the monitor's, which after a failure takes a while.
    void log_in()
    {
        std::string &body = request_.body();
        const std::string account = form_value(body, "account");
        std::string password = form_value(body, "password");
        wipe(body);
        // The bytes as read are still in the connection's buffer, behind
        // what it holds now: zero its spare room.
        const auto spare = buffer_.prepare(buffer_.capacity() - buffer_.size());
        memset(spare.data(), 0, spare.size());
        // What the monitor would not take from this process is refused here.
        if (account.empty() || account.size() > ACCOUNT_MOST || password.size() > PASSWORD_MOST ||
            account.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
            wipe(password);
            answer_json(login_refusal_status(REFUSED_MALFORMED), {{"message", refusal_words(REFUSED_MALFORMED)}});
            return;
        }
        std::string message = account + '\0' + password + '\0' + client();
        wipe(password);
        auto self = shared_from_this();
        state_.link.request(frame_kind::authenticate, 0, message, [self](const frame &f) {
            if (f.kind != frame_kind::logged_in) {
                self->answer_json(login_refusal_status(f.body), {{"message", refusal_words(f.body)}});
                return;
            }
            const auto [cookie, secret] = self->state_.add_login(f.subject, f.body);
            self->answer_json(http::status::ok, {{"account", f.body}, {"secret", secret}}, self->set_cookie(cookie));
        });
        wipe(message);
    }

    // Only the page that holds the login's secret logs it out: a cookie
    // taken elsewhere does not.
    void log_out()
    {
        const auto found = state_.cookies.find(cookie_value());
        if (found != state_.cookies.end() &&
            !same_secret(form_value(request_.body(), "secret"), found->second.secret)) {
            log_line("refused a logout from " + client() + ": without its login's secret");
            answer_json(http::status::forbidden, {{"message", "This page does not hold its login's key."}});
            return;
        }
        if (found != state_.cookies.end()) {
            const login_cookie ended = found->second;
            state_.cookies.erase(found);
            state_.end_login(ended, "You have logged out.", "logged out");
        }
        answer_json(http::status::ok, {{"message", "You have logged out."}}, set_cookie("", true));
    }

    // The login's secret, as the page names it among its subprotocols.
    [[nodiscard]] std::string offered_protocol(const login_cookie &login) const
    {
        const std::string offered(request_[http::field::sec_websocket_protocol]);
        for (std::size_t at = 0; at < offered.size();) {
            const std::size_t end = std::min(offered.find(',', at), offered.size());
            std::string protocol = offered.substr(at, end - at);
            protocol.erase(0, protocol.find_first_not_of(' '));
            protocol.erase(protocol.find_last_not_of(' ') + 1);
            if (protocol.rfind(secret_protocol, 0) == 0 &&
                same_secret(protocol.substr(sizeof secret_protocol - 1), login.secret))
                return protocol;
            at = end + 1;
        }
        return "";
    }

    void upgrade(const std::string &host, const login_cookie &login, const page_request &asked)
    {
        if (!websocket::is_upgrade(request_) || !same_origin(host)) {
            refuse(http::status::forbidden,
                "a WebSocket from another origin (" + std::string(request_[http::field::origin]) + ")",
                "Terminals open from this server's own page only.");
            return;
        }
        const std::string protocol = offered_protocol(login);
        if (protocol.empty()) {
            refuse(http::status::forbidden, "a WebSocket without its login's secret",
                "This page does not hold its login's key. Log in again.");
            return;
        }
        stream_.expires_never();
        auto ws =
            std::make_shared<ws_session>(websocket::stream<stream_type>(std::move(stream_)), state_, std::move(slot_));
        ws->start(request_, login.login, asked, protocol);
    }

    void serve_file(const std::string &name)
    {
        static const std::map<std::string, std::string> types = {{"index.html", "text/html; charset=utf-8"},
            {"login.html", "text/html; charset=utf-8"}, {"vostrel.js", "text/javascript; charset=utf-8"},
            {"login.js", "text/javascript; charset=utf-8"}, {"xterm.css", "text/css; charset=utf-8"},
            {"page.css", "text/css; charset=utf-8"}, {"favicon.svg", "image/svg+xml"}};
        const auto type = types.find(name);
        std::ifstream file(state_.opts.data_dir + "/" + name, std::ios::binary);
        if (type == types.end() || !file) {
            refuse(http::status::not_found, "no file " + name, "Not found.");
            return;
        }
        std::ostringstream body;
        body << file.rdbuf();
        respond(http::status::ok, type->second, body.str());
    }

    stream_type stream_;
    server_state &state_;
    connection_slot slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
};

using acceptor_type = asio::basic_socket_acceptor<stream_protocol>;

// Out of descriptors or memory, a new connection waits in the backlog
// rather than being accepted again at once, which would spin.
bool out_of_room(const error_code &ec)
{
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == boost::system::errc::too_many_files_open_in_system;
}

void accept(acceptor_type &acceptor, server_state &state)
{
    acceptor.async_accept([&acceptor, &state](error_code ec, socket_type socket) {
        if (out_of_room(ec)) {
            if (!state.accept_paused)
                log_line("accepting: " + ec.message() + "; pausing " + std::to_string(ACCEPT_PAUSE.count()) +
                    " ms at a time until it can");
            state.accept_paused = true;
            state.accept_timer.expires_after(ACCEPT_PAUSE);
            state.accept_timer.async_wait([&acceptor, &state](error_code) { accept(acceptor, state); });
            return;
        }
        if (!ec) {
            state.accept_paused = false;
            const auto peer = peer_address(socket);
            connection_slot slot =
                state.connections->admit(is_proxy(state.opts, peer) || !peer ? "" : peer->to_string());
            if (slot) {
                // A key's echo is a few bytes: it goes at once, not when the
                // page has acknowledged what went before.
                error_code ignored;
                if (peer)
                    socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<http_session>(std::move(socket), state, std::move(slot))->start();
            }
        }
        accept(acceptor, state);
    });
}

}  // namespace

int run_network(const options &opts, int listener, int channel)
{
    asio::io_context io;
    server_state state(io, opts, channel);
    acceptor_type acceptor(io);
    error_code ec;
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    const int family = address.ss_family;
    const bool inet = family == AF_INET || family == AF_INET6;
    if (acceptor.assign(stream_protocol(family, inet ? IPPROTO_TCP : 0), listener, ec)) {
        log_line("the listening socket: " + ec.message());
        return 1;
    }
    if (inet) {
        tcp::endpoint bound;
        memcpy(bound.data(), &address, std::min<std::size_t>(length, bound.capacity()));
        bound.resize(std::min<std::size_t>(length, bound.capacity()));
        state.opts.port = bound.port();
    }
    const std::string url = inet ? "http://" + opts.listen_host + ":" + std::to_string(state.opts.port) + opts.base_path
                                 : "unix:" + opts.listen_unix + " (through the proxy)";
    if (!state.link.read_what_is_known()) {
        log_line("the monitor has gone before it said what it knows");
        return 1;
    }
    state.link.start();
    // The monitor prints the address to open.
    log_line("listening on " + url + (state.token_mode() ? ", terminals run as " + opts.account : ", for logins"));
    accept(acceptor, state);
    state.sweep();

    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](error_code, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace vostrel::web
