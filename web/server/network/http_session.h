/*
 * Holds what one accepted connection needs from its first read on: the stream, the admission slot,
 * the read buffer, the parser and the request. The listener builds it through make_shared, for
 * HTTPS only once the handshake has succeeded, and calls start(), which goes straight to read().
 * The network_state is borrowed from run_network and must outlive the session.
 */
#pragma once

// One HTTP connection: the pages' files, the token or the login, the
// logout, and the upgrade to a page's WebSocket.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/server/network/page_session.h"

namespace vostrel::web {

// The listener drops its pointer right after start(), so a pending operation has to hold
// shared_from_this(), or the session is destroyed under it.
class http_session : public std::enable_shared_from_this<http_session> {
public:
    http_session(stream_type stream, network_state &state, connection_slot slot);

    void start() { read(); }

private:
    using request_type = boost::beast::http::request<boost::beast::http::string_body>;
    using response_type = boost::beast::http::response<boost::beast::http::string_body>;
    using status = boost::beast::http::status;

    void read();
    void handle(request_type request);
    void respond(
        status code, const std::string &type, std::string body, const std::function<void(response_type &)> &extra = {});
    void refuse(status code, const std::string &why, const std::string &words);
    void answer_json(status code, std::initializer_list<std::pair<const char *, std::string>> members,
        const std::string &cookie_header = "");
    [[nodiscard]] bool from_proxy();
    std::string client();
    [[nodiscard]] bool secure();
    [[nodiscard]] std::vector<std::string> cookie_values() const;
    [[nodiscard]] std::string cookie_value() const;
    [[nodiscard]] bool same_origin(const std::string &host) const;
    [[nodiscard]] std::string set_cookie(const std::string &value, bool remove = false);
    void refuse_two_logins();
    void exchange_token(const std::string &token);
    void admit(std::uint32_t login, const std::string &account);
    void log_in_as_named(const std::string &account);
    void log_in();
    void log_out();
    [[nodiscard]] std::string offered_protocol(const login_cookie &login) const;
    void upgrade(const std::string &host, const login_cookie &login, const page_request &asked);
    void serve_file(const std::string &name);

    stream_type stream_;
    network_state &state_;
    connection_slot slot_;
    boost::beast::flat_buffer buffer_;
    // A Beast parser takes a single message, so a further request needs a newly built one; the
    // optional allows that in place.
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    request_type request_;
};

}  // namespace vostrel::web
