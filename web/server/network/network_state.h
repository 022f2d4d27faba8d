#pragma once

// What the network process holds besides its connections: its settings,
// the monitor's channel, the logins by cookie, and the terminals by the
// monitor's id and by the pages' reattach token. No HTTP here: a page is
// whatever shows a terminal (page_view), so that the rules of attaching,
// detaching and drawing are one thing of their own.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "web/server/network/monitor_link.h"
#include "web/server/shared/byte_queue.h"
#include "web/server/shared/options.h"

namespace vostrel::web {

struct terminal;

// A page as the state sees it: one open WebSocket, showing one terminal.
class page_view {
public:
    virtual ~page_view() = default;
    virtual void send_output(const std::string &bytes) = 0;
    virtual void send_note(const std::string &json) = 0;
    virtual void close_after_sending() = 0;
    // The terminal it asked for is there (opened for it, or chosen).
    virtual void opened(const std::shared_ptr<terminal> &t) = 0;
    // The terminal has taken keystrokes up to position in its input
    // stream: the page is told, and reading goes on if it had paused.
    virtual void keys_taken(std::uint64_t position) = 0;
    [[nodiscard]] virtual bool reading_paused() const = 0;
    // The position in the terminal's stream of the next output it is sent.
    virtual void starts_at(std::size_t position) = 0;
    // The page goes at once: it has said nothing.
    virtual void drop() = 0;
    // Another page has taken its terminal: it is told so, and goes.
    virtual void taken() = 0;
};

// One browser terminal: a terminal of the monitor's, whose output the
// monitor streams here as the shell prints it, whether or not a page shows
// it, for as long as a page does and a grace period after. Its output is
// counted by position in its stream: what pages have drawn is handed back
// to the monitor (consumed), which grants the daemon's window that much.
struct terminal {
    explicit terminal(boost::asio::io_context &io) : grace_timer(io) { }

    std::uint32_t id = 0;  // the monitor's
    std::uint32_t login = 0;
    std::string reattach;  // the page's token
    std::weak_ptr<page_view> page;
    std::string backlog;  // output while no page shows it
    byte_queue unacknowledged;  // sent to the page, not yet drawn by it: the next page's if it goes
    std::size_t drawn = 0;  // of the stream, drawn by a page
    std::size_t written = 0;  // of the stream, written to a page's connection
    std::size_t reported = 0;  // of the stream, told to the monitor as consumed
    std::size_t keys_in_flight = 0;  // sent to the monitor, not yet in the terminal's queue
    // The position in the terminal's input stream, as the pages count it,
    // of what has been passed to the monitor; less keys_in_flight, of what
    // it has answered (in the terminal's queue, or dropped with a shell
    // that has gone).
    std::uint64_t keys_relayed = 0;
    bool closed = false;
    boost::asio::steady_timer grace_timer;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();  // as this process knows it
    std::size_t received = 0;  // of the stream, from the monitor: drawn, unacknowledged and the backlog
    int cols = 80;
    int rows = 24;
    std::string title;  // as the screen process keeps it
    std::string last_line;  // of its screen, as the screen process last told it
    std::string not_started;  // why its shell could not be started yet, while the monitor tries again
    bool restoring = false;  // a page waits for its screen: output goes to the backlog meanwhile
};

// A login as this process knows it, by its cookie.
struct login_cookie {
    using clock_type = std::chrono::steady_clock;
    std::uint32_t login = 0;
    std::string account;
    std::string secret;  // what only the login's own origin holds: the cookie alone is not the login
    clock_type::time_point created = clock_type::now();
    clock_type::time_point last_seen = created;
};

class network_state {
public:
    using clock_type = std::chrono::steady_clock;

    network_state(boost::asio::io_context &context, options settings, int channel);

    boost::asio::io_context &io;
    options opts;
    monitor_link link;
    std::map<std::string, login_cookie> cookies;
    // Token mode: the one login the address printed at start admits, once.
    std::string start_token;
    bool token_used = false;
    std::uint32_t token_login = 0;
    std::string token_account;

    [[nodiscard]] bool token_mode() const { return !opts.account.empty(); }

    // Learns what the monitor knows, then checks the logins for expiry
    // from now on.
    bool start();

    // The login of a cookie that has not expired; its use counts as activity.
    login_cookie *find_login(const std::string &cookie);
    // A new login's cookie, and its secret for the page.
    std::pair<std::string, std::string> add_login(std::uint32_t login, const std::string &account);
    // The login's pages are told and closed; its terminals stay for the
    // grace period, as for any page that has gone, and the monitor ends them
    // after it whatever this process does.
    void end_login(const login_cookie &c, const std::string &words, const std::string &why);

    // Asks the monitor for a terminal of login, for page (or, when it has
    // gone meanwhile, kept detached); client is the page's address, for the
    // host's login records.
    void open_terminal(std::uint32_t login, const std::shared_ptr<page_view> &page, const std::string &client);
    // The terminal of login that reattach names, if there is one: a token
    // finds a terminal of its own login only.
    std::shared_ptr<terminal> terminal_of(std::uint32_t login, const std::string &reattach);
    // The offer of login's terminals that no page shows, with when each
    // started, its size and its title, and whether a new one may be opened
    // beside them; empty when there are none.
    std::string detached_offer(std::uint32_t login);

    // A page shows t: one that has drawn nothing yet (fresh) is shown the
    // screen first; one that comes back says how far in t's output stream
    // it has drawn (drawn), and is sent what follows.
    void attach(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page, bool fresh,
        std::optional<std::uint64_t> drawn = std::nullopt);
    // A page has gone: the shell is kept, and its output, for the grace period.
    void detach(const std::shared_ptr<terminal> &t);
    // Keystrokes as they come, at their position in the input stream when
    // the page says it (what it sends again after a reconnect); each relay
    // is answered once the terminal's queue has taken it.
    void input(
        const std::shared_ptr<terminal> &t, const std::string &keys, std::optional<std::uint64_t> at = std::nullopt);
    void resize(const std::shared_ptr<terminal> &t, unsigned cols, unsigned rows);
    // The page has drawn bytes more of its output.
    void acknowledged(const std::shared_ptr<terminal> &t, std::size_t bytes);
    // A page's connection has taken its output up to position written.
    void output_written(const std::shared_ptr<terminal> &t, std::size_t written);
    // Tells the monitor what pages have drawn since it was last told.
    void report_consumed(const std::shared_ptr<terminal> &t, std::size_t least = 0);

private:
    void notice(const frame &f);
    void add_terminal(const std::shared_ptr<terminal> &t);
    std::shared_ptr<terminal> terminal_by_id(std::uint32_t id);
    void sweep();
    [[nodiscard]] bool expired(const login_cookie &c, clock_type::time_point now) const;
    // By value: the caller's pointer may be the one kept here, which goes.
    void close_terminal(std::shared_ptr<terminal> t, const std::string &why);
    void ready(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page, const std::string &screen);
    void deliver(const std::shared_ptr<terminal> &t, const std::string &bytes);
    void answered(const std::shared_ptr<terminal> &t, const frame &f);
    void daemon_changed(std::uint32_t state);  // DAEMON_DOWN, DAEMON_UP or DAEMON_SAME

    bool daemon_up_ = false;
    std::map<std::uint32_t, std::shared_ptr<terminal>> terminals_;  // by the monitor's id
    std::map<std::string, std::uint32_t> by_token_;  // the pages' reattach tokens
    boost::asio::steady_timer sweep_timer_;
};

}  // namespace vostrel::web
