#pragma once

// What the network process holds besides its connections: its settings,
// the monitor's channel, the logins by cookie, and the terminals by the
// monitor's id and by the pages' reattach token. No HTTP here: a page is
// whatever shows a terminal (page_view), so that the rules of attaching,
// detaching and drawing are one thing of their own.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/server/frames/privsep.h"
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
    // The login it was opened by.
    [[nodiscard]] virtual std::uint32_t login() const = 0;
};

// One page that shows a terminal, among the others that do: where it
// stands in the terminal's output stream, and the size of its window.
struct viewer {
    std::weak_ptr<page_view> page;
    std::size_t drawn = 0;  // of the stream, drawn by the page
    std::size_t written = 0;  // of the stream, written to its connection
    std::size_t next = 0;  // of the stream, the next byte it is sent
    bool restoring = false;  // it waits for the screen: output waits in the terminal's keeping meanwhile
    // It has drawn nothing of what it was sent for LAG_TIME while others
    // show the terminal (a frozen tab, a connection that died unseen): it
    // holds them up no longer, and is sent nothing until it has drawn what
    // it was, then the screen as it is by then.
    bool lagging = false;
    std::chrono::steady_clock::time_point last_drawn = std::chrono::steady_clock::now();
    bool read_only = false;  // it watches: its keys and sizes reach nothing
    std::uint32_t login = 0;  // of the page's
    bool shared = false;  // the terminal is another account's, shared with the page's
    // The page's own name for itself, the same across its reconnects (not
    // a copy's): its keys are counted by it (terminal::page_keys).
    std::string page_id;
    int cols = 0;  // its window, once it has said
    int rows = 0;
};

// One browser terminal: a terminal of the monitor's, whose output the
// monitor streams here as the shell prints it, whether or not a page shows
// it, for as long as a page does and a grace period after. It is its
// account's: any login of that account may show it, several pages at once,
// each drawing every byte. Its output is counted by position in its
// stream: what every page that keeps up has drawn is handed back to the
// monitor (consumed), which grants the daemon's window that much.
struct terminal {
    explicit terminal(boost::asio::io_context &io) : grace_timer(io), lag_timer(io) { }

    std::uint32_t id = 0;  // the monitor's
    std::uint32_t login = 0;  // that opened it; 0 for a terminal client's
    std::string account;
    std::string reattach;  // the pages' name for it
    std::vector<viewer> viewers;  // the pages that show it now
    // Its output from the least any page may still need up to what came
    // last (received): while no page shows it, all of it since the last
    // page's drawing.
    byte_queue kept;
    std::size_t reported = 0;  // of the stream, told to the monitor as consumed
    std::size_t keys_in_flight = 0;  // sent to the monitor, not yet in the terminal's queue
    // What has been passed to the monitor of all the pages' keys, the
    // position a page starts to count at when it is new here.
    std::uint64_t keys_relayed = 0;
    // Each page counts what it types, whoever else types: by its name, the
    // position in its own input stream of what has been passed on, shared
    // by its connections (one that broke unseen, and the next). Pages that
    // name themselves not share one count.
    std::map<std::string, std::uint64_t> page_keys;
    bool closed = false;
    boost::asio::steady_timer grace_timer;
    boost::asio::steady_timer lag_timer;  // while several pages show it, and one may hold the others up
    bool lag_check = false;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();  // as this process knows it
    std::size_t received = 0;  // of the stream, from the monitor
    int cols = 80;  // its size, as the client that last typed or resized set it
    int rows = 24;
    std::string title;  // as the screen process keeps it
    std::string last_line;  // of its screen, as the screen process last told it
    std::string not_started;  // why its shell could not be started yet, while the monitor tries again
    std::uint32_t clients = 0;  // terminal clients joined, as the monitor says
    std::map<std::string, share_mode> shares;  // the other accounts it is shared with, as the monitor says

    [[nodiscard]] std::size_t kept_from() const { return received - kept.size(); }
    [[nodiscard]] viewer *viewer_of(const page_view *page);
    // What an account may do with it: its owner writes, a share's account as
    // the share says, any other nothing.
    [[nodiscard]] share_mode reach(const std::string &who) const;
    [[nodiscard]] bool shown() const { return !viewers.empty(); }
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
    // HTTPS of its own: what new connections are served with, as the
    // monitor last sent it; null for plain HTTP.
    std::shared_ptr<boost::asio::ssl::context> tls;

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
    // The terminal that reattach names, if login's account may show it.
    std::shared_ptr<terminal> terminal_of(std::uint32_t login, const std::string &reattach);
    // The offer of the account's terminals, whichever client opened them,
    // each with when it started, its size, its title and how many other
    // places show it, and whether a new one may be opened beside them;
    // empty when there are none.
    std::string offer(std::uint32_t login);
    [[nodiscard]] std::string account_of(std::uint32_t login) const;

    // A page shows t, beside the others that do: one that has drawn nothing
    // yet (fresh) is shown the screen first; one that comes back says how
    // far in t's output stream it has drawn (drawn), and is sent what
    // follows. False, with the page told why, when t is shown in as many
    // places as it may be.
    bool attach(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page, bool fresh,
        std::optional<std::uint64_t> drawn = std::nullopt, bool read_only = false, const std::string &page_id = "");
    // A page no longer shows t; with the last, the shell is kept, and its
    // output, for the grace period.
    void detach(const std::shared_ptr<terminal> &t, const page_view *page);
    // Keystrokes as they come, at their position in the input stream when
    // the page says it (what it sends again after a reconnect); each relay
    // is answered once the terminal's queue has taken it. A page that types
    // takes the terminal's size for its window.
    void input(const std::shared_ptr<terminal> &t, const page_view *page, const std::string &keys,
        std::optional<std::uint64_t> at = std::nullopt);
    // A page's window: the terminal takes its size, unless the page watches.
    void resize(const std::shared_ptr<terminal> &t, const page_view *page, unsigned cols, unsigned rows);
    // The page's owner shares t with account (mode none: the share ends);
    // the page is told what came of it.
    void share(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page, const std::string &account,
        share_mode mode);
    // The page has drawn bytes more of its output.
    void acknowledged(const std::shared_ptr<terminal> &t, const page_view *page, std::size_t bytes);
    // A page's connection has taken its output up to position written.
    void output_written(const std::shared_ptr<terminal> &t, const page_view *page, std::size_t written);
    // Tells the monitor what every page that keeps up has drawn since it
    // was last told.
    void report_consumed(const std::shared_ptr<terminal> &t, std::size_t least = 0);

private:
    void notice(frame &f);
    void add_terminal(const std::shared_ptr<terminal> &t);
    std::shared_ptr<terminal> terminal_by_id(std::uint32_t id);
    void sweep();
    [[nodiscard]] bool expired(const login_cookie &c, clock_type::time_point now) const;
    // By value: the caller's pointer may be the one kept here, which goes.
    void close_terminal(std::shared_ptr<terminal> t, const std::string &why);
    // Asks for t's screen for the page: what it is then sent starts there.
    void restore(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page);
    void ready(const std::shared_ptr<terminal> &t, viewer &v, const std::string &screen) const;
    void deliver(const std::shared_ptr<terminal> &t, const std::string &bytes);
    // What no page needs any longer leaves t's keeping.
    void trim(terminal &t);
    // Looks again, LAG_TIME from now, for a page that holds the others up.
    void check_lag(const std::shared_ptr<terminal> &t);
    void take_size(const std::shared_ptr<terminal> &t, int cols, int rows);
    void answered(const std::shared_ptr<terminal> &t, const frame &f);
    void daemon_changed(std::uint32_t state);  // DAEMON_DOWN, DAEMON_UP or DAEMON_SAME
    static void tell_pages(const terminal &t, const std::string &json);
    // A share of t has changed: its owner's pages are told, and the pages of
    // the share's account that it no longer lets show t as they do end.
    void share_changed(const std::shared_ptr<terminal> &t, const std::string &account);
    // What the page of account is told of t's sharing.
    [[nodiscard]] std::string sharing_note(
        const terminal &t, const std::string &account, const std::string &message) const;

    bool daemon_up_ = false;
    std::map<std::uint32_t, std::shared_ptr<terminal>> terminals_;  // by the monitor's id
    std::map<std::string, std::uint32_t> by_token_;  // the pages' reattach tokens
    boost::asio::steady_timer sweep_timer_;
};

}  // namespace vostrel::web
