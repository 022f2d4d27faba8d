#pragma once

// Who a connection is, and whether it may stay: the peer's address, whether
// it is the trusted proxy, and the places of open connections, of everyone
// and of each client address.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "web/server/shared/options.h"

namespace vostrel::web {

// TCP and UNIX sockets alike: a proxy may come over either.
using stream_protocol = boost::asio::generic::stream_protocol;
using socket_type = stream_protocol::socket;

// The peer's address; none for a UNIX socket's.
std::optional<boost::asio::ip::address> peer_address(const socket_type &socket);

// Whether a connection comes from the trusted proxy: every one over the
// UNIX socket, and over TCP those from --trust-proxy's address.
bool is_proxy(const options &opts, const std::optional<boost::asio::ip::address> &peer);

// A connection's place among those open, for the client address it counts
// for: taken at accept, given back when the last of its HTTP session and
// its WebSocket has gone.
using connection_slot = std::shared_ptr<const std::string>;

// The open connections: of all clients, and by client address (those of
// the trusted proxy not by address: they are everyone's).
class connection_counts : public std::enable_shared_from_this<connection_counts> {
public:
    connection_counts(int most, int most_by_address) : most_(most), most_by_address_(most_by_address) { }

    // A new connection from address (empty: the trusted proxy's) takes its
    // place, or none when a cap is reached; the place is given back when
    // the slot goes.
    connection_slot admit(const std::string &address);

private:
    struct by_address {
        int open = 0;
        bool told = false;  // that the address is at its cap, logged once an episode
    };

    void release(const std::string &address);

    int most_;
    int most_by_address_;
    int open_ = 0;
    bool told_ = false;
    std::map<std::string, by_address> by_address_;
};

}  // namespace vostrel::web
