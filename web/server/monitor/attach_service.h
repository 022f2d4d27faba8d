#pragma once

// The monitor's socket for terminal clients (vostrel-attach) of any local
// account. A client speaks the daemon's streaming protocol, tagged, as it
// would to the daemon; its account is its peer's uid, never a name it
// sends, and it may name only that account (root may name any). Its
// session names live in a space of that account's own: each names one of
// the account's terminals (web_terminals), one it opened, or one it joined
// by the terminal's name (join), whichever client opened that; none can
// reach another account's terminals but those shared with its own (share,
// unshare). A terminal a client opened that nothing shows ends after
// KEEP_DETACHED, as a detached direct client's shell would.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "web/server/frames/privsep.h"
#include "web/server/monitor/daemon_link.h"
#include "web/server/monitor/web_terminals.h"
#include "web/server/shared/options.h"

namespace vostrel::web {

class attach_service {
public:
    attach_service(boost::asio::io_context &io, const options &opts, web_terminals &terminals);
    attach_service(const attach_service &) = delete;
    attach_service &operator=(const attach_service &) = delete;
    ~attach_service();

    // Listens at opts.attach_socket; false after logging when it cannot
    // (vostrel-web goes on without it).
    bool start();
    // Tells every client why it ends, closes it, and removes the socket.
    void stop();
    // The daemon's connection has ended: every client ends, as its shell has.
    void daemon_lost();
    // Where a browser opens vostrel-web, for the list's addresses.
    void page_address(const std::string &url) { page_address_ = url; }

private:
    struct client;
    struct session;

    void accept();
    void admit(boost::asio::local::stream_protocol::socket socket);
    void read(std::uint64_t id);
    void take_requests(client &c);
    void handle(client &c, const std::string &cmd, const std::string &data, const std::string &name,
        const std::string &user, std::size_t slot);
    // The session of key, naming a terminal there is; a new terminal for it when open.
    session *find(const std::string &key);
    session *open(client &c, const std::string &account, const std::string &key, std::size_t slot);
    void join(client &c, const std::string &account, const std::string &key, const std::string &data, std::size_t slot);
    void share(client &c, const std::string &owner, bool sharing, const std::string &data, std::size_t slot);
    void watch(client &c, const std::string &key, session &s, std::size_t slot);
    // A client of another account's has left a terminal shared with it: logged.
    void left(const session &s);
    std::string list(const std::string &account) const;
    // Output of the session's terminal, and its end, for the attached client.
    void streamed(session &s, const std::string &output);
    void ended(const std::string &key, const std::string &error);
    void detach(const std::string &key);
    void forget(const std::string &key);
    // Each request has its slot among the client's answers, filled once.
    std::size_t reserve(client &c, const std::string &tag);
    void fill(
        std::uint64_t id, std::size_t slot, const std::string &output, const std::string &error, bool ended = false);
    void deliver(client &c, std::string text);
    void flush(client &c);
    // Ends the client; why is logged when not empty, reason said when given.
    void drop(std::uint64_t id, const std::string &why, const char *reason = nullptr);
    void close_client(std::uint64_t id);

    boost::asio::io_context &io_;
    const options &opts_;
    web_terminals &terminals_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    std::map<std::uint64_t, std::unique_ptr<client>> clients_;
    std::map<std::string, std::unique_ptr<session>> sessions_;  // by account NUL name
    std::uint64_t next_client_ = 0;
    std::string page_address_;
    bool cap_reported_ = false;
    bool stopping_ = false;
};

}  // namespace vostrel::web
