// vostrel-web's network side: HTTP and WebSocket for the browsers, the one
// connection to the daemon, and the polling of every open terminal, all on
// one io_context. Beast lives in this file alone, so that builds stay short.

#include "web/server/server.h"

#include <json-c/json.h>

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/connection.h"
#include "client/pacer.h"
#include "include/protocol.h"
#include "web/server/web_log.h"

namespace vostrel::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t HIGH_WATER = 256 * 1024;  // unacknowledged bytes before polling pauses
constexpr std::size_t BACKLOG_LIMIT = 256 * 1024;  // output kept for a page that has gone
constexpr std::size_t FRAME_LIMIT = 64 * 1024;  // the largest message a page may send
constexpr std::size_t INPUT_PIECE = 4096;  // bytes of keystrokes a relay
constexpr milliseconds KEEP_ALIVE {2000};  // wsize while output is paused
constexpr milliseconds RECONNECT_FIRST {100};
constexpr milliseconds RECONNECT_MOST {2000};
const char cookie_name[] = "vostrel_web";

// A refusal of the daemon's in words a person at the browser understands.
std::string refusal_words(const std::string &error, const std::string &account)
{
    if (error == REFUSED_UNKNOWN_ACCOUNT)
        return "The account " + account + " does not exist on this host.";
    if (error == REFUSED_NO_FREE_TERMINAL)
        return "All 16 terminals of this host are in use. Close one and reload.";
    if (error == REFUSED_NOT_STARTED)
        return "The terminal could not be started. The host's log says why.";
    return "The terminal was refused (" + error + ").";
}

// The one connection to the daemon: tagged requests, pipelined, answered in
// order; reconnected with a back-off when it ends.
class daemon_link {
public:
    using answer_handler = std::function<void(const answer *)>;  // null: the connection ended first

    daemon_link(asio::io_context &io, std::string path, std::function<void(bool)> on_state)
        : socket_(io), timer_(io), path_(std::move(path)), on_state_(std::move(on_state))
    {
    }

    void start() { connect(); }
    [[nodiscard]] bool connected() const { return connected_; }

    void request(const std::string &cmd, const std::string &data, const std::string &session, const std::string &user,
        answer_handler done)
    {
        if (!connected_) {
            done(nullptr);
            return;
        }
        const std::string tag = std::to_string(++tags_);
        waiting_.push_back({tag, std::move(done)});
        queued_ += request_text(cmd, data, session, user, tag);
        flush();
    }

private:
    struct waiting {
        std::string tag;
        answer_handler done;
    };

    void connect()
    {
        socket_.async_connect(local::endpoint(path_), [this](error_code ec) {
            if (ec) {
                if (!reported_) {
                    log_line("the daemon's socket " + path_ + " does not answer (" + ec.message() + "); retrying");
                    reported_ = true;
                }
                retry();
                return;
            }
            log_line("connected to the daemon at " + path_);
            connected_ = true;
            reported_ = false;
            backoff_ = RECONNECT_FIRST;
            read();
            on_state_(true);
        });
    }

    void retry()
    {
        error_code ignored;
        socket_.close(ignored);
        timer_.expires_after(backoff_);
        backoff_ = std::min(backoff_ * 2, RECONNECT_MOST);
        timer_.async_wait([this](error_code ec) {
            if (!ec)
                connect();
        });
    }

    void flush()
    {
        if (writing_ || queued_.empty() || !connected_)
            return;
        writing_ = true;
        sending_ = std::move(queued_);
        queued_.clear();
        asio::async_write(socket_, asio::buffer(sending_), [this](error_code ec, std::size_t) {
            writing_ = false;
            if (ec) {
                lost("sending to the daemon: " + ec.message());
                return;
            }
            flush();
        });
    }

    void read()
    {
        socket_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
            if (ec) {
                lost(ec == asio::error::eof ? "the daemon closed the connection" : ec.message());
                return;
            }
            received_.append(buffer_, n);
            answer taken;
            std::string error;
            for (;;) {
                const answer_status status = take_answer(received_, taken, error);
                if (status == answer_status::bad) {
                    lost(error);
                    return;
                }
                if (status == answer_status::incomplete)
                    break;
                if (waiting_.empty() || waiting_.front().tag != taken.tag) {
                    lost("an answer that matches no request");
                    return;
                }
                const answer_handler done = std::move(waiting_.front().done);
                waiting_.pop_front();
                done(&taken);
            }
            read();
        });
    }

    void lost(const std::string &why)
    {
        if (!connected_)
            return;
        log_line("lost the daemon: " + why + "; reconnecting");
        connected_ = false;
        received_.clear();
        queued_.clear();
        std::deque<waiting> failed;
        failed.swap(waiting_);
        for (waiting &w : failed)
            w.done(nullptr);
        on_state_(false);
        retry();
    }

    local::socket socket_;
    asio::steady_timer timer_;
    std::string path_;
    std::function<void(bool)> on_state_;
    bool connected_ = false;
    bool reported_ = false;
    bool writing_ = false;
    milliseconds backoff_ = RECONNECT_FIRST;
    unsigned long tags_ = 0;
    std::deque<waiting> waiting_;
    std::string queued_;
    std::string sending_;
    std::string received_;
    char buffer_[65536];
};

class ws_session;

// One browser terminal: its daemon session, polled by the server whether or
// not a page shows it, for as long as a page does and a grace period after.
struct terminal {
    explicit terminal(asio::io_context &io) : poll_timer(io), grace_timer(io) { }

    std::string reattach;  // the page's token
    std::string session;  // the daemon's session id, never shown to a page
    std::weak_ptr<ws_session> page;
    std::string backlog;  // output while no page shows it
    std::size_t unacknowledged = 0;
    poll_pacer pacer;
    int polls_in_flight = 0;
    bool timer_armed = false;
    bool closed = false;
    unsigned cols = 80;
    unsigned rows = 24;
    clock_type::time_point last_request = clock_type::now();
    asio::steady_timer poll_timer;
    asio::steady_timer grace_timer;
};

struct server_state;

// One WebSocket: a page's view of one terminal.
class ws_session : public std::enable_shared_from_this<ws_session> {
public:
    ws_session(websocket::stream<beast::tcp_stream> stream, server_state &state) : ws_(std::move(stream)), state_(state)
    {
    }

    void start(const http::request<http::string_body> &request, const std::string &reattach);
    void send_output(const std::string &bytes) { queue(true, bytes); }
    void send_note(const std::string &json) { queue(false, json); }
    void close_after_sending()
    {
        closing_ = true;
        write_next();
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
    void gone();

    websocket::stream<beast::tcp_stream> ws_;
    server_state &state_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::string>> outgoing_;
    bool writing_ = false;
    bool closing_ = false;
    bool open_ = false;
    std::shared_ptr<terminal> terminal_;
};

std::string note(const char *type, const char *key = nullptr, const std::string &value = "")
{
    json_object *object = json_object_new_object();
    json_object_object_add(object, "type", json_object_new_string(type));
    if (key != nullptr)
        json_object_object_add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

// Everything the server holds: its settings, the daemon link, the
// terminals by reattach token, and the cookies it has handed out.
struct server_state {
    server_state(asio::io_context &context, options settings)
        : io(context), opts(std::move(settings)), link(io, opts.socket, [this](bool up) { daemon_changed(up); })
    {
    }

    asio::io_context &io;
    options opts;
    daemon_link link;
    std::map<std::string, std::shared_ptr<terminal>> terminals;
    std::string start_token = random_hex(16);
    bool token_used = false;
    std::map<std::string, clock_type::time_point> cookies;

    std::shared_ptr<terminal> open_terminal()
    {
        auto t = std::make_shared<terminal>(io);
        t->reattach = random_hex(16);
        t->session = random_hex(12);
        terminals[t->reattach] = t;
        log_line("terminal opened for " + opts.account);
        schedule(t);
        return t;
    }

    void close_terminal(const std::shared_ptr<terminal> &t, const std::string &why)
    {
        if (t->closed)
            return;
        t->closed = true;
        t->poll_timer.cancel();
        t->grace_timer.cancel();
        terminals.erase(t->reattach);
        log_line("terminal closed: " + why);
    }

    // A page has gone: the shell is kept, and its output, for the grace period.
    void detach(const std::shared_ptr<terminal> &t)
    {
        t->page.reset();
        t->unacknowledged = 0;
        t->grace_timer.expires_after(std::chrono::seconds(opts.grace_seconds));
        std::weak_ptr<terminal> weak = t;
        t->grace_timer.async_wait([this, weak](error_code ec) {
            const std::shared_ptr<terminal> kept = weak.lock();
            if (!ec && kept && kept->page.expired())
                close_terminal(kept, "no page came back within the grace period");
        });
    }

    void attach(const std::shared_ptr<terminal> &t, const std::shared_ptr<ws_session> &page)
    {
        t->grace_timer.cancel();
        t->page = page;
        t->unacknowledged = 0;
        page->send_note(note("ready", "reattach", t->reattach));
        if (!t->backlog.empty()) {
            deliver(t, t->backlog);
            t->backlog.clear();
        }
        schedule(t);
    }

    void deliver(const std::shared_ptr<terminal> &t, const std::string &bytes)
    {
        if (const auto page = t->page.lock()) {
            t->unacknowledged += bytes.size();
            page->send_output(bytes);
        } else {
            t->backlog += bytes;
        }
    }

    // Output is fetched only while the page keeps up, or while there is room
    // to keep it for a page that has gone; otherwise a wsize keeps the shell.
    [[nodiscard]] static bool paused(const terminal &t)
    {
        return t.page.expired() ? t.backlog.size() >= BACKLOG_LIMIT : t.unacknowledged > HIGH_WATER;
    }

    void schedule(const std::shared_ptr<terminal> &t)
    {
        if (t->closed || !link.connected())
            return;
        const int room = t->pacer.flowing() ? 2 : 1;
        if (t->polls_in_flight >= room || t->timer_armed)
            return;
        const auto due = paused(*t) ? t->last_request + KEEP_ALIVE : t->pacer.next_poll();
        if (due <= clock_type::now()) {
            poll(t);
            return;
        }
        t->timer_armed = true;
        t->poll_timer.expires_at(due);
        std::weak_ptr<terminal> weak = t;
        t->poll_timer.async_wait([this, weak](error_code ec) {
            const std::shared_ptr<terminal> kept = weak.lock();
            if (!kept)
                return;
            kept->timer_armed = false;
            if (!ec)
                schedule(kept);
        });
    }

    void poll(const std::shared_ptr<terminal> &t)
    {
        if (paused(*t)) {
            send(t, "wsize", std::to_string(t->cols) + "," + std::to_string(t->rows));
            return;
        }
        ++t->polls_in_flight;
        send(t, "relay", "", true);
    }

    void input(const std::shared_ptr<terminal> &t, const std::string &keys)
    {
        for (std::size_t at = 0; at < keys.size(); at += INPUT_PIECE)
            send(t, "relay", keys.substr(at, INPUT_PIECE));
    }

    void resize(const std::shared_ptr<terminal> &t, unsigned cols, unsigned rows)
    {
        t->cols = cols;
        t->rows = rows;
        send(t, "wsize", std::to_string(cols) + "," + std::to_string(rows));
    }

    void send(const std::shared_ptr<terminal> &t, const char *cmd, const std::string &data, bool is_poll = false)
    {
        t->last_request = clock_type::now();
        std::weak_ptr<terminal> weak = t;
        link.request(cmd, data, t->session, opts.account, [this, weak, is_poll](const answer *a) {
            const std::shared_ptr<terminal> kept = weak.lock();
            if (!kept)
                return;
            if (is_poll)
                --kept->polls_in_flight;
            if (a != nullptr)
                answered(kept, *a);
            schedule(kept);
        });
    }

    void answered(const std::shared_ptr<terminal> &t, const answer &a)
    {
        if (t->closed)
            return;
        if (!a.error.empty()) {
            const std::string words = refusal_words(a.error, opts.account);
            log_line("terminal refused by the daemon: " + a.error);
            if (const auto page = t->page.lock())
                page->send_note(note("error", "message", words));
            close_terminal(t, "refused");
            return;
        }
        if (!a.output.empty())
            deliver(t, a.output);
        t->pacer.answered(!a.output.empty(), clock_type::now());
        if (a.ended) {
            if (const auto page = t->page.lock())
                page->send_note(note("ended", "message", "The shell has ended. Reload for a new one."));
            close_terminal(t, "the shell ended");
        }
    }

    void daemon_changed(bool up)
    {
        for (const auto &[token, t] : terminals) {
            if (const auto page = t->page.lock())
                page->send_note(note("status", "state", up ? "connected" : "reconnecting"));
            if (up)
                schedule(t);
        }
    }

    void acknowledged(const std::shared_ptr<terminal> &t, std::size_t bytes)
    {
        t->unacknowledged -= std::min(bytes, t->unacknowledged);
        schedule(t);
    }
};

void ws_session::start(const http::request<http::string_body> &request, const std::string &reattach)
{
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(FRAME_LIMIT);
    auto self = shared_from_this();
    ws_.async_accept(request, [self, reattach](error_code ec) {
        if (ec)
            return;
        self->open_ = true;
        auto found = self->state_.terminals.find(reattach);
        if (!reattach.empty() && found != self->state_.terminals.end() && found->second->page.expired())
            self->terminal_ = found->second;
        else
            self->terminal_ = self->state_.open_terminal();
        self->state_.attach(self->terminal_, self);
        self->read();
    });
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
        if (self->ws_.got_text())
            self->handle(beast::buffers_to_string(self->buffer_.data()));
        self->buffer_.consume(self->buffer_.size());
        self->read();
    });
}

void ws_session::handle(const std::string &text)
{
    if (!terminal_ || terminal_->closed)
        return;
    json_object *message = json_tokener_parse(text.c_str());
    json_object *value = nullptr;
    const std::string type =
        json_object_object_get_ex(message, "type", &value) != 0 ? json_object_get_string(value) : "";
    if (type == "input" && json_object_object_get_ex(message, "data", &value) != 0 &&
        json_object_is_type(value, json_type_string) != 0) {
        state_.input(terminal_,
            std::string(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value))));
    } else if (type == "resize") {
        json_object *cols = nullptr;
        json_object *rows = nullptr;
        if (json_object_object_get_ex(message, "cols", &cols) != 0 &&
            json_object_object_get_ex(message, "rows", &rows) != 0) {
            const int c = json_object_get_int(cols);
            const int r = json_object_get_int(rows);
            if (c > 0 && c <= 1000 && r > 0 && r <= 1000)
                state_.resize(terminal_, static_cast<unsigned>(c), static_cast<unsigned>(r));
        }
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
    ws_.async_write(asio::buffer(outgoing_.front().second), [self](error_code ec, std::size_t) {
        self->writing_ = false;
        self->outgoing_.pop_front();
        if (ec) {
            self->gone();
            return;
        }
        self->write_next();
    });
}

void ws_session::gone()
{
    if (!open_)
        return;
    open_ = false;
    outgoing_.clear();
    if (terminal_ && !terminal_->closed && terminal_->page.lock().get() == this)
        state_.detach(terminal_);
}

// One HTTP connection: the page's files, the token, and the upgrade.
class http_session : public std::enable_shared_from_this<http_session> {
public:
    http_session(tcp::socket socket, server_state &state) : stream_(std::move(socket)), state_(state) { }

    void start() { read(); }

private:
    void read()
    {
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(8192);
        stream_.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](error_code ec, std::size_t) {
            if (ec)
                return;
            self->handle(self->parser_->release());
        });
    }

    static void secure_headers(http::response<http::string_body> &response)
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
        const std::function<void(http::response<http::string_body> &)> &extra = {})
    {
        auto response = std::make_shared<http::response<http::string_body>>(status, request_.version());
        secure_headers(*response);
        response->set(http::field::content_type, type);
        response->body() = std::move(body);
        response->keep_alive(request_.keep_alive());
        if (extra)
            extra(*response);
        response->prepare_payload();
        auto self = shared_from_this();
        http::async_write(stream_, *response, [self, response](error_code ec, std::size_t) {
            if (ec || !response->keep_alive()) {
                error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    void refuse(http::status status, const std::string &why, const std::string &words)
    {
        log_line("refused " + std::string(request_.method_string()) + " from " + peer() + ": " + why);
        respond(status, "text/plain; charset=utf-8", words + "\n");
    }

    std::string peer()
    {
        error_code ec;
        const auto endpoint = stream_.socket().remote_endpoint(ec);
        return ec ? "?" : endpoint.address().to_string();
    }

    [[nodiscard]] bool host_allowed(const std::string &host) const
    {
        if (host == state_.opts.listen_host + ":" + std::to_string(state_.opts.port))
            return true;
        for (const std::string &name : state_.opts.allowed_hosts) {
            if (host == name || host == name + ":" + std::to_string(state_.opts.port))
                return true;
        }
        return false;
    }

    [[nodiscard]] bool has_session_cookie() const
    {
        const std::string cookies(request_[http::field::cookie]);
        const std::string key = std::string(cookie_name) + "=";
        for (std::size_t at = 0; at < cookies.size();) {
            const std::size_t end = std::min(cookies.find(';', at), cookies.size());
            std::string pair = cookies.substr(at, end - at);
            pair.erase(0, pair.find_first_not_of(' '));
            if (pair.rfind(key, 0) == 0 && state_.cookies.count(pair.substr(key.size())) != 0)
                return true;
            at = end + 1;
        }
        return false;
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

    void handle(http::request<http::string_body> request)
    {
        request_ = std::move(request);
        const std::string host(request_[http::field::host]);
        if (!host_allowed(host)) {
            refuse(http::status::misdirected_request, "Host " + host + " is not this server's",
                "This server answers to its own address only.");
            return;
        }
        const std::string target(request_.target());
        const std::string &base = state_.opts.base_path;
        if (target.rfind(base, 0) != 0) {
            refuse(http::status::not_found, "outside the base path", "Not found.");
            return;
        }
        const std::size_t question = target.find('?');
        const std::string path =
            target.substr(base.size(), question == std::string::npos ? std::string::npos : question - base.size());
        const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
        if (request_.method() != http::verb::get) {
            refuse(http::status::method_not_allowed, "method", "Only GET is served.");
            return;
        }
        const std::string token = query_value(query, "token");
        if (path.empty() && !token.empty()) {
            exchange_token(token);
            return;
        }
        if (!has_session_cookie()) {
            refuse(http::status::unauthorized, "no session cookie",
                "Open the address that vostrel-web printed when it started.");
            return;
        }
        if (path == "ws") {
            upgrade(host, query_value(query, "reattach"));
            return;
        }
        serve_file(path.empty() ? "index.html" : path);
    }

    void exchange_token(const std::string &token)
    {
        if (state_.token_used || token != state_.start_token) {
            refuse(http::status::forbidden, "a wrong or used token",
                "This address has been used already or is wrong. Restart vostrel-web for a new one.");
            return;
        }
        state_.token_used = true;
        const std::string cookie = random_hex(16);
        state_.cookies[cookie] = clock_type::now();
        const bool secure = request_["X-Forwarded-Proto"] == "https";
        const std::string base = state_.opts.base_path;
        log_line("a browser from " + peer() + " was admitted");
        respond(http::status::see_other, "text/plain; charset=utf-8", "", [&](http::response<http::string_body> &r) {
            r.set(http::field::location, base);
            r.set(http::field::set_cookie,
                std::string(cookie_name) + "=" + cookie + "; Path=" + base + "; HttpOnly; SameSite=Strict" +
                    (secure ? "; Secure" : ""));
        });
    }

    void upgrade(const std::string &host, const std::string &reattach)
    {
        const std::string origin(request_[http::field::origin]);
        if (!websocket::is_upgrade(request_) || (origin != "http://" + host && origin != "https://" + host)) {
            refuse(http::status::forbidden, "a WebSocket from another origin (" + origin + ")",
                "Terminals open from this server's own page only.");
            return;
        }
        stream_.expires_never();
        auto ws = std::make_shared<ws_session>(websocket::stream<beast::tcp_stream>(std::move(stream_)), state_);
        ws->start(request_, reattach);
    }

    void serve_file(const std::string &name)
    {
        static const std::map<std::string, std::string> types = {{"index.html", "text/html; charset=utf-8"},
            {"vostrel.js", "text/javascript; charset=utf-8"}, {"xterm.css", "text/css; charset=utf-8"},
            {"page.css", "text/css; charset=utf-8"}};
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

    beast::tcp_stream stream_;
    server_state &state_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
};

void accept(tcp::acceptor &acceptor, server_state &state)
{
    acceptor.async_accept([&acceptor, &state](error_code ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<http_session>(std::move(socket), state)->start();
        accept(acceptor, state);
    });
}

}  // namespace

int run_server(const options &opts)
{
    asio::io_context io;
    server_state state(io, opts);
    error_code ec;
    const auto address = asio::ip::make_address(opts.listen_host, ec);
    if (ec) {
        log_line("cannot listen on " + opts.listen_host + ": " + ec.message());
        return 1;
    }
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(address, opts.port);
    if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        log_line("cannot listen on " + opts.listen_host + ":" + std::to_string(opts.port) + ": " + ec.message());
        return 1;
    }
    const unsigned short port = acceptor.local_endpoint().port();
    state.opts.port = port;
    const std::string url = "http://" + opts.listen_host + ":" + std::to_string(port) + opts.base_path;
    log_line("listening on " + url + ", terminals run as " + opts.account);
    // The address with the token goes to standard output only, once.
    printf("open %s?token=%s\n", url.c_str(), state.start_token.c_str());
    fflush(stdout);
    state.link.start();
    accept(acceptor, state);

    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](error_code, int) {
        log_line("stopping");
        io.stop();
    });
    io.run();
    return 0;
}

}  // namespace vostrel::web
