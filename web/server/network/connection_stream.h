#pragma once

// A browser's connection as HTTP and WebSocket read and write it: its bytes
// as they come, or through TLS when vostrel-web serves HTTPS itself. Either
// way its lowest layer is one beast::basic_stream, whose timeouts and socket
// the sessions use alike.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>

#include "web/server/network/admission.h"

namespace vostrel::web {

using plain_stream = boost::beast::basic_stream<stream_protocol>;
using tls_stream = boost::beast::ssl_stream<plain_stream>;

class connection_stream {
public:
    using executor_type = plain_stream::executor_type;

    explicit connection_stream(socket_type socket) : plain_(std::in_place, std::move(socket)) { }
    // Through TLS, in context (kept as long as the connection is).
    connection_stream(socket_type socket, std::shared_ptr<boost::asio::ssl::context> context)
        : context_(std::move(context)), tls_(std::in_place, std::move(socket), *context_)
    {
    }

    executor_type get_executor() { return next_layer().get_executor(); }
    plain_stream &next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
    [[nodiscard]] bool tls() const { return tls_.has_value(); }
    tls_stream &tls_layer() { return *tls_; }

    template <typename Buffers, typename Handler> auto async_read_some(const Buffers &buffers, Handler &&handler)
    {
        if (tls_)
            return tls_->async_read_some(buffers, std::forward<Handler>(handler));
        return plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler> auto async_write_some(const Buffers &buffers, Handler &&handler)
    {
        if (tls_)
            return tls_->async_write_some(buffers, std::forward<Handler>(handler));
        return plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }

    // A WebSocket's close: TLS's own close first, where there is TLS.
    template <typename Handler>
    friend void async_teardown(boost::beast::role_type role, connection_stream &stream, Handler &&handler)
    {
        using boost::beast::websocket::async_teardown;
        if (stream.tls_)
            async_teardown(role, *stream.tls_, std::forward<Handler>(handler));
        else
            async_teardown(role, *stream.plain_, std::forward<Handler>(handler));
    }

private:
    std::optional<plain_stream> plain_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::optional<tls_stream> tls_;
};

}  // namespace vostrel::web
