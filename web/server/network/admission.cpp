/*
 * Reads a socket's peer address, tells whether that peer is the proxy, and counts open connections
 * against two caps. A slot from admit() carries a deleter that calls release(), so dropping its
 * last copy frees the place. The counts have no lock, so these calls must not overlap.
 */
#include "web/server/network/admission.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "web/server/shared/web_log.h"

namespace vostrel::web {

std::optional<boost::asio::ip::address> peer_address(const socket_type &socket)
{
    boost::system::error_code ec;
    const stream_protocol::endpoint peer = socket.remote_endpoint(ec);
    if (ec || (peer.protocol().family() != AF_INET && peer.protocol().family() != AF_INET6))
        return std::nullopt;
    boost::asio::ip::tcp::endpoint address;
    memcpy(address.data(), peer.data(), std::min<std::size_t>(peer.size(), address.capacity()));
    address.resize(std::min<std::size_t>(peer.size(), address.capacity()));
    return address.address();
}

bool is_proxy(const options &opts, const std::optional<boost::asio::ip::address> &peer)
{
    if (!opts.listen_unix.empty())
        return true;
    boost::system::error_code ec;
    // ec is tested last because make_address sets it: text that doesn't parse yields a default
    // address, which must not match.
    return peer && !opts.trust_proxy.empty() && *peer == boost::asio::ip::make_address(opts.trust_proxy, ec) && !ec;
}

connection_slot connection_counts::admit(const std::string &address)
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
                log_line("connections from " + address + " are at their cap of " + std::to_string(most_by_address_) +
                    "; more are closed at once");
            from.told = true;
            return nullptr;
        }
        ++from.open;
    }
    ++open_;
    // The deleter's shared pointer keeps the counts alive until the last slot goes, so this object
    // must itself be owned by a shared_ptr.
    return {new std::string(address), [counts = shared_from_this()](const std::string *counted) {
                counts->release(*counted);
                delete counted;
            }};
}

void connection_counts::release(const std::string &address)
{
    --open_;
    // With a cap of 100, the message can come again only once 50 or fewer are open, so hovering at
    // the cap logs once.
    told_ = told_ && open_ > most_ / 2;
    const auto from = by_address_.find(address);
    // An empty address has no entry, so only the total falls.
    if (from != by_address_.end() && --from->second.open == 0)
        by_address_.erase(from);
}

}  // namespace vostrel::web
