// vostrel-web's network process: HTTP and WebSocket for the browsers, the
// logins' cookies, and every open terminal's output and keystrokes, all on
// one io_context, as an account with no privilege. Everything that needs
// root (checking a password, the daemon) it asks of the monitor. Here: the
// listening socket and the admission of connections.

#include <sys/socket.h>

#include <cstring>

#include "web/server/network/http_session.h"
#include "web/server/shared/processes.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Out of descriptors, accepting waits this long before it tries again.
constexpr std::chrono::milliseconds ACCEPT_PAUSE {100};
// A TLS handshake must be over within this.
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT {10};

using acceptor_type = asio::basic_socket_acceptor<stream_protocol>;

// Out of descriptors or memory, a new connection waits in the backlog
// rather than being accepted again at once, which would spin.
bool out_of_room(const error_code &ec)
{
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == boost::system::errc::too_many_files_open_in_system;
}

class listener {
public:
    listener(asio::io_context &io, network_state &state)
        : acceptor_(io), state_(state), pause_(io), connections_(std::make_shared<connection_counts>(
                                                        state.opts.max_connections, state.opts.max_address_connections))
    {
    }

    acceptor_type &acceptor() { return acceptor_; }

    void accept()
    {
        acceptor_.async_accept([this](error_code ec, socket_type socket) {
            if (out_of_room(ec)) {
                if (!paused_)
                    log_line("accepting: " + ec.message() + "; pausing " + std::to_string(ACCEPT_PAUSE.count()) +
                        " ms at a time until it can");
                paused_ = true;
                pause_.expires_after(ACCEPT_PAUSE);
                pause_.async_wait([this](error_code) { accept(); });
                return;
            }
            if (!ec) {
                paused_ = false;
                admit(std::move(socket));
            }
            accept();
        });
    }

private:
    void admit(socket_type socket)
    {
        const auto peer = peer_address(socket);
        connection_slot slot = connections_->admit(is_proxy(state_.opts, peer) || !peer ? "" : peer->to_string());
        if (!slot)
            return;
        // A key's echo is a few bytes: it goes at once, not when the page
        // has acknowledged what went before.
        error_code ignored;
        if (peer)
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        if (!state_.tls) {
            std::make_shared<http_session>(stream_type(std::move(socket)), state_, std::move(slot))->start();
            return;
        }
        // HTTPS: the handshake first, in the context of now, which a
        // reload does not change for this connection.
        auto stream = std::make_shared<stream_type>(std::move(socket), state_.tls);
        stream->next_layer().expires_after(HANDSHAKE_TIMEOUT);
        stream->tls_layer().async_handshake(
            asio::ssl::stream_base::server, [this, stream, slot = std::move(slot)](error_code ec) mutable {
                if (ec)
                    return;  // a scanner, a client that trusts not the certificate: nothing to log each time
                std::make_shared<http_session>(std::move(*stream), state_, std::move(slot))->start();
            });
    }

    acceptor_type acceptor_;
    network_state &state_;
    asio::steady_timer pause_;
    bool paused_ = false;
    std::shared_ptr<connection_counts> connections_;
};

}  // namespace

int run_network(const options &opts, int listening, int channel)
{
    asio::io_context io;
    network_state state(io, opts, channel);
    listener accepting(io, state);
    error_code ec;
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    getsockname(listening, reinterpret_cast<sockaddr *>(&address), &length);
    const int family = address.ss_family;
    const bool inet = family == AF_INET || family == AF_INET6;
    if (accepting.acceptor().assign(stream_protocol(family, inet ? IPPROTO_TCP : 0), listening, ec)) {
        log_line("the listening socket: " + ec.message());
        return 1;
    }
    if (inet) {
        asio::ip::tcp::endpoint bound;
        memcpy(bound.data(), &address, std::min<std::size_t>(length, bound.capacity()));
        bound.resize(std::min<std::size_t>(length, bound.capacity()));
        state.opts.port = bound.port();
    }
    if (!state.start()) {
        log_line("the monitor has gone before it said what it knows");
        return 1;
    }
    if (!opts.tls_cert.empty() && !state.tls) {
        log_line("no certificate and key came from the monitor: HTTPS cannot be served");
        return 1;
    }
    const std::string url = inet ? std::string(state.tls ? "https://" : "http://") + opts.listen_host + ":" +
            std::to_string(state.opts.port) + opts.base_path
                                 : "unix:" + opts.listen_unix + " (through the proxy)";
    // The monitor prints the address to open.
    log_line("listening on " + url + (state.token_mode() ? ", terminals run as " + opts.account : ", for logins"));
    accepting.accept();

    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](error_code, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace vostrel::web
