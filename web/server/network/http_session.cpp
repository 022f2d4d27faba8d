#include "web/server/network/http_session.h"

#include <fstream>
#include <map>
#include <sstream>

#include "web/server/frames/privsep.h"
#include "web/server/network/http_text.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

namespace {

// A request's headers and body, and the wait for it on a kept-alive
// connection, must come within this; an answer must be taken within
// ANSWER_TIMEOUT.
constexpr std::chrono::seconds REQUEST_TIMEOUT {5};
constexpr std::chrono::seconds ANSWER_TIMEOUT {30};
constexpr std::size_t HEADER_LIMIT = 8192;
constexpr std::size_t BODY_LIMIT = 8192;
// The page names its login's secret as this WebSocket subprotocol's suffix.
const char secret_protocol[] = "vostrel.";
const char cookie_name[] = "vostrel_web";

// How a refused login answers: come back later, the server is full, or no.
http::status login_refusal_status(const std::string &reason)
{
    if (reason == REFUSED_LOCKED_OUT || reason == REFUSED_BUSY || reason == REFUSED_ACCOUNT_LOGINS)
        return http::status::too_many_requests;
    if (reason == REFUSED_TOO_MANY_LOGINS)
        return http::status::service_unavailable;
    return http::status::unauthorized;
}

template <typename Fields> std::vector<std::string> field_values(const Fields &fields, http::field name)
{
    std::vector<std::string> values;
    const auto [first, last] = fields.equal_range(name);
    for (auto field = first; field != last; ++field)
        values.emplace_back(field->value());
    return values;
}

void secure_headers(http::response<http::string_body> &response)
{
    // The image decoders are WebAssembly, compiled from the page's own script.
    response.set("Content-Security-Policy",
        "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
        "connect-src 'self'; img-src 'self' data:; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
        "form-action 'none'");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::server, "vostrel-web");
}

}  // namespace

http_session::http_session(stream_type stream, network_state &state, connection_slot slot)
    : stream_(std::move(stream)), state_(state), slot_(std::move(slot))
{
}

void http_session::read()
{
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    parser_->body_limit(BODY_LIMIT);
    stream_.next_layer().expires_after(REQUEST_TIMEOUT);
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

void http_session::respond(
    status code, const std::string &type, std::string body, const std::function<void(response_type &)> &extra)
{
    auto response = std::make_shared<response_type>(code, request_.version());
    secure_headers(*response);
    response->set(http::field::content_type, type);
    response->body() = std::move(body);
    response->keep_alive(request_.keep_alive());
    if (extra)
        extra(*response);
    response->prepare_payload();
    stream_.next_layer().expires_after(ANSWER_TIMEOUT);
    auto self = shared_from_this();
    http::async_write(stream_, *response, [self, response](error_code ec, std::size_t) {
        if (ec || !response->keep_alive()) {
            error_code ignored;
            self->stream_.next_layer().socket().shutdown(socket_type::shutdown_send, ignored);
            return;
        }
        self->read();
    });
}

void http_session::refuse(status code, const std::string &why, const std::string &words)
{
    const std::string method(request_.method_string());
    log_line("refused " + (method.empty() ? "a request" : method) + " from " + client() + ": " + why);
    respond(code, "text/plain; charset=utf-8", words + "\n");
}

// Whatever comes over the UNIX socket comes from the proxy.
bool http_session::from_proxy()
{
    return is_proxy(state_.opts, peer_address(stream_.next_layer().socket()));
}

// The client's address: the peer's, or behind the trusted proxy the last
// address its X-Forwarded-For names (the one the proxy itself added).
std::string http_session::client()
{
    const auto peer = peer_address(stream_.next_layer().socket());
    std::string address = peer ? peer->to_string() : LOCAL_CLIENT;
    if (!from_proxy())
        return address;
    error_code ec;
    const auto named = boost::asio::ip::make_address(last_forwarded(std::string(request_["X-Forwarded-For"])), ec);
    return ec ? address : named.to_string();
}

bool http_session::secure()
{
    return stream_.tls() || (from_proxy() && request_["X-Forwarded-Proto"] == "https");
}

std::vector<std::string> http_session::cookie_values() const
{
    return web::cookie_values(field_values(request_, http::field::cookie), cookie_name);
}

std::string http_session::cookie_value() const
{
    const std::vector<std::string> values = cookie_values();
    return values.size() == 1 ? values.front() : "";
}

bool http_session::same_origin(const std::string &host) const
{
    const std::string origin(request_[http::field::origin]);
    return origin == "http://" + host || origin == "https://" + host;
}

void http_session::handle(request_type request)
{
    request_ = std::move(request);
    if (const std::string fault = framing_fault(field_values(request_, http::field::host).size(),
            field_values(request_, http::field::transfer_encoding), request_.count(http::field::content_length) != 0);
        !fault.empty()) {
        request_.keep_alive(false);  // the bytes after it are no request of its
        refuse(http::status::bad_request, fault, "The request is not framed as this server reads requests.");
        return;
    }
    if (cookie_values().size() > 1) {
        refuse_two_logins();
        return;
    }
    const std::string host(request_[http::field::host]);
    if (!host_allowed(state_.opts, host)) {
        refuse(http::status::misdirected_request, "Host " + host + " is not this server's",
            "This server answers to its own address only.");
        return;
    }
    const std::string target(request_.target());
    const std::string &base = state_.opts.base_path;
    // Browsers ask the host's root for an icon of a page that names none
    // (the text of a refusal): the page's own.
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
    // The form, whatever the cookie: where the page sends the person when
    // the server no longer knows its login (a restart, an expiry) or it
    // lacks its login's secret; an answer, not a refusal to log.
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
        respond(
            login != nullptr ? http::status::no_content : http::status::unauthorized, "text/plain; charset=utf-8", "");
        return;
    }
    if (login == nullptr) {
        // The account the proxy in front has authenticated, by its header.
        if (const std::string &header = state_.opts.trust_proxy_user;
            path.empty() && !header.empty() && from_proxy() && !request_[header].empty()) {
            log_in_as_named(std::string(request_[header]));
            return;
        }
        if (!state_.token_mode() && (path.empty() || path == "login.js" || path == "page.css")) {
            serve_file(path.empty() ? "login.html" : path);
            return;
        }
        refuse(http::status::unauthorized, "no session cookie", no_login_words);
        return;
    }
    if (path == "ws") {
        const page_request asked {query_value(query, "reattach"), query_value(query, "fresh") == "1",
            query_value(query, "offer") == "1", size_of(query_value(query, "cols"), query_value(query, "rows")),
            position_of(query_value(query, "drawn")), client(), query_value(query, "watch") == "1",
            page_name(query_value(query, "page"))};
        upgrade(host, *login, asked);
        return;
    }
    serve_file(path.empty() ? "index.html" : path);
}

std::string http_session::set_cookie(const std::string &value, bool remove)
{
    return std::string(cookie_name) + "=" + value + "; Path=" + state_.opts.base_path + "; HttpOnly; SameSite=Strict" +
        (secure() ? "; Secure" : "") + (remove ? "; Max-Age=0" : "");
}

// Two of this server's cookies: one was set by another port of this host
// (browsers share cookies among ports) to move the page to another login.
// Neither counts, and every path that could have sent one of them is told
// to forget it: the person logs in again.
void http_session::refuse_two_logins()
{
    log_line("refused " + std::string(request_.method_string()) + " from " + client() + ": more than one " +
        cookie_name + " cookie");
    const std::string target(request_.target());
    respond(http::status::bad_request, "text/plain; charset=utf-8",
        "This browser holds two logins for this address. Log in again.\n", [&](response_type &r) {
            for (const std::string &forget : forgetting_cookies(target.substr(0, target.find('?')), cookie_name))
                r.insert(http::field::set_cookie, forget);
        });
}

void http_session::exchange_token(const std::string &token)
{
    if (state_.token_used || token != state_.start_token || state_.token_login == 0) {
        refuse(http::status::forbidden, "a wrong or used token",
            "This address has been used already or is wrong. Restart vostrel-web for a new one.");
        return;
    }
    state_.token_used = true;
    log_line("a browser from " + client() + " was admitted");
    admit(state_.token_login, state_.token_account);
}

// The login's cookie, and its secret in the fragment of a redirect to the
// page, which the browser keeps to itself: the page takes it into its
// origin's storage and out of the address.
void http_session::admit(std::uint32_t login, const std::string &account)
{
    const std::pair<std::string, std::string> made = state_.add_login(login, account);  // the cookie, the secret
    respond(http::status::see_other, "text/plain; charset=utf-8", "", [&](response_type &r) {
        r.set(http::field::location, state_.opts.base_path + "#secret=" + made.second);
        r.set(http::field::set_cookie, set_cookie(made.first));
    });
}

// What the monitor would not take from this process is refused here; the
// rest is the monitor's to check, with PAM's account and session modules.
void http_session::log_in_as_named(const std::string &account)
{
    if (account.size() > ACCOUNT_MOST || account.find('\0') != std::string::npos) {
        refuse(http::status::bad_request, "a malformed account named by the proxy", refusal_words(REFUSED_MALFORMED));
        return;
    }
    auto self = shared_from_this();
    state_.link.request(
        frame_kind::proxy_login, 0, proxy_login_fields {account, client()}.body(), [self](const frame &f) {
            if (f.kind != frame_kind::logged_in) {
                self->respond(login_refusal_status(f.body), "text/plain; charset=utf-8", refusal_words(f.body) + "\n");
                return;
            }
            self->admit(f.subject, f.body);
        });
}

void http_session::answer_json(
    status code, std::initializer_list<std::pair<const char *, std::string>> members, const std::string &cookie_header)
{
    respond(code, "application/json", note("login", members), [cookie_header](response_type &r) {
        if (!cookie_header.empty())
            r.set(http::field::set_cookie, cookie_header);
    });
}

// The password goes to the monitor and is wiped here at once; the answer
// waits for the monitor's, which after a failure takes a while.
void http_session::log_in()
{
    std::string &body = request_.body();
    const std::string account = form_value(body, "account");
    std::string password = form_value(body, "password");
    wipe(body);
    // The bytes as read are still in the connection's buffer, behind what
    // it holds now: zero its spare room.
    const auto spare = buffer_.prepare(buffer_.capacity() - buffer_.size());
    memset(spare.data(), 0, spare.size());
    // What the monitor would not take from this process is refused here.
    if (account.empty() || account.size() > ACCOUNT_MOST || password.size() > PASSWORD_MOST ||
        account.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
        wipe(password);
        answer_json(login_refusal_status(REFUSED_MALFORMED), {{"message", refusal_words(REFUSED_MALFORMED)}});
        return;
    }
    const secret message = authenticate_fields {account, secret(std::move(password)), client()}.body();
    auto self = shared_from_this();
    state_.link.request(frame_kind::authenticate, 0, message.text(), [self](const frame &f) {
        if (f.kind != frame_kind::logged_in) {
            self->answer_json(login_refusal_status(f.body), {{"message", refusal_words(f.body)}});
            return;
        }
        const auto [cookie, secret] = self->state_.add_login(f.subject, f.body);
        self->answer_json(http::status::ok, {{"account", f.body}, {"secret", secret}}, self->set_cookie(cookie));
    });
}

// Only the page that holds the login's secret logs it out: a cookie taken
// elsewhere does not.
void http_session::log_out()
{
    const auto found = state_.cookies.find(cookie_value());
    if (found != state_.cookies.end() && !same_secret(form_value(request_.body(), "secret"), found->second.secret)) {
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
std::string http_session::offered_protocol(const login_cookie &login) const
{
    for (const std::string &protocol : field_items(std::string(request_[http::field::sec_websocket_protocol]))) {
        if (protocol.rfind(secret_protocol, 0) == 0 &&
            same_secret(protocol.substr(sizeof secret_protocol - 1), login.secret))
            return protocol;
    }
    return "";
}

void http_session::upgrade(const std::string &host, const login_cookie &login, const page_request &asked)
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
    stream_.next_layer().expires_never();
    auto ws =
        std::make_shared<page_session>(websocket::stream<stream_type>(std::move(stream_)), state_, std::move(slot_));
    ws->start(request_, login.login, asked, protocol);
}

void http_session::serve_file(const std::string &name)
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

}  // namespace vostrel::web
