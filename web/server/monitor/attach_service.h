#pragma once

// The monitor's socket for terminal clients (vostrel-attach) of any local
// account. A client speaks the daemon's streaming protocol, tagged, as it
// would to the daemon; its account is its peer's uid, never a name it
// sends, and it may name only that account (root may name any). Its
// session names live in a space of that account's own: each maps to a
// daemon session id of the monitor's choosing, which no client learns, so
// a name can reach neither another account's shells nor the web's. The
// monitor watches each such session itself and keeps its output while no
// client is attached, for KEEP_DETACHED; then the shell ends, as a
// detached direct client's would.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "web/server/frames/privsep.h"
#include "web/server/monitor/daemon_link.h"
#include "web/server/shared/options.h"

namespace vostrel::web {

class attach_service {
public:
    using screen_teller = std::function<void(frame_kind, std::uint32_t, const std::string &)>;
    // web_terminals(account): the account's terminals of the web, for its
    // cap; tell_screen sends a notice to the screen process, which keeps
    // the sessions' screens.
    attach_service(boost::asio::io_context &io, daemon_link &link, const options &opts,
        std::function<int(const std::string &)> web_terminals, screen_teller tell_screen);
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
    // The account's terminals here, for its cap with the web's.
    [[nodiscard]] int terminals_of(const std::string &account) const;
    // A screen the screen process sends, in pieces, then its end.
    void screen_piece(std::uint32_t screen, const std::string &piece);
    void screen_end(std::uint32_t screen, const std::string &asked);
    // A new screen process knows no screen: each session's size again, and
    // a screen asked of the one that ended is given up.
    void screens_lost();

private:
    struct client;
    struct session;

    void accept();
    void admit(boost::asio::local::stream_protocol::socket socket);
    void read(std::uint64_t id);
    void take_requests(client &c);
    void handle(client &c, const std::string &cmd, const std::string &data, const std::string &name,
        const std::string &user, std::size_t slot);
    session *open(client &c, const std::string &account, const std::string &key, std::size_t slot);
    void keep_detached(const std::string &key, session &s);
    void watch(client &c, const std::string &key, session &s, std::size_t slot);
    void ask_screen(const std::string &key, session &s, std::size_t slot);
    void tell_screen(const session &s, frame_kind kind, const std::string &body);
    void hand_kept(session &s);
    void watched(const std::string &key, const answer *a);
    void streamed(const std::string &key, const answer &a);
    void forward(client &c, session &s, const std::string &cmd, const std::string &data, std::size_t slot);
    void detach(const std::string &key);
    void forget(const std::string &key, bool tell_holder);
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
    daemon_link &link_;
    const options &opts_;
    std::function<int(const std::string &)> web_terminals_;
    screen_teller tell_screen_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    std::map<std::uint64_t, std::unique_ptr<client>> clients_;
    std::map<std::string, std::unique_ptr<session>> sessions_;  // by account NUL name
    std::uint64_t next_client_ = 0;
    std::uint32_t next_screen_ = 0;
    std::uint32_t next_screen_ask_ = 0;
    bool cap_reported_ = false;
    bool stopping_ = false;
};

}  // namespace vostrel::web
