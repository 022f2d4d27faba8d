#pragma once

// Every terminal as the monitor keeps it, whichever client opened it (a
// page, or a terminal client through attach.socket): each a session of the
// daemon's, under a session id no client learns, and its account's, shown
// to any of the account's clients that joins it, several at once. It is
// watched with a window that its clients' drawing grants back; its
// keystrokes, from any of them in the order they come, are queued towards
// the daemon; its output is handed to the network process (which shows it
// to pages), to each terminal client joined, and once to the screen
// process, and kept until a page has drawn it, for a network process that
// may follow. A shell of root's that root's terminal client opened goes to
// no unprivileged process. Its owner may share it with other accounts,
// each to watch it or to type in it too, until the share or the terminal
// ends; no other account learns of it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/input_pipe.h"
#include "client/recording.h"
#include "web/server/monitor/daemon_link.h"
#include "web/server/monitor/login_book.h"
#include "web/server/monitor/supervisor.h"
#include "web/server/shared/byte_queue.h"

namespace vostrel::web {

// A terminal client joined to a terminal, as the terminals see it.
class terminal_client {
public:
    virtual ~terminal_client() = default;
    virtual void output(const std::string &bytes) = 0;
    // The terminal has ended: its shell's end (error empty), or a refusal.
    virtual void ended(const std::string &error) = 0;
};

// A terminal as a list shows it.
struct terminal_entry {
    std::uint32_t id = 0;
    std::string name;  // what its clients name it by
    std::string size;
    std::size_t places = 0;  // the clients that show it now, pages and terminal clients
    std::chrono::system_clock::time_point started;
    std::string title;
    std::string sharing;  // "shared by OWNER[, writable]", or "shared with B, C (writable)"
};

// What an account may do with a terminal that a name names.
struct terminal_reach {
    std::uint32_t id = 0;  // 0: none, as for a terminal of another account's
    bool own = false;
    bool write = false;  // its own, or shared with it to type in
    std::string owner;
};

class web_terminals {
public:
    using screen_teller = std::function<void(frame_kind, std::uint32_t, const std::string &)>;

    // tell_screen sends a notice to the screen process.
    web_terminals(boost::asio::io_context &io, const options &opts, daemon_link &link, supervised &network,
        login_book &logins, screen_teller tell_screen);

    // The network process's frames about terminals.
    void open(const frame &f);
    void forward(const frame &f);  // relay, resize
    void close(const frame &f);
    void consumed(const frame &f);
    void shown(const frame &f);
    void ask_screen(const frame &f);

    // The screen process's frames about a page's terminal (id without PAGE_SCREEN).
    void from_screen(std::uint32_t id, const frame &f);
    // The screen process has ended: what it was asked goes unanswered: no screen.
    void screen_lost();
    // What a new network process is told, after the logins.
    void tell_known();
    void daemon_changed(bool up);

    // The account's terminals, of all its clients, logged out logins' in their grace included.
    [[nodiscard]] int of_account(const std::string &account) const;

    // For terminal clients. A new terminal of account's: its id, or 0 with
    // why (a reason for the client). One of root's that root opens
    // (root_only) goes to no unprivileged process.
    std::uint32_t open_for_client(const std::string &account, bool root_only, const std::string &who, std::string &why);
    // The terminal that name names, of account's or shared with it, or 0.
    [[nodiscard]] std::uint32_t named(const std::string &account, const std::string &name) const;
    [[nodiscard]] terminal_reach reach(const std::string &account, const std::string &name) const;
    [[nodiscard]] std::string name_of(std::uint32_t id) const;
    [[nodiscard]] std::vector<terminal_entry> list(const std::string &account) const;
    // A terminal client of account's shows the terminal from now on:
    // false, with why, when it may not (shown in as many places as it may be).
    bool join(std::uint32_t id, terminal_client &c, const std::string &account, bool read_only, std::string &why);
    void leave(std::uint32_t id, terminal_client &c);
    // The client's keystrokes, queued behind every client's before them;
    // done once the terminal's queue has taken them (error empty), or
    // dropped with a shell that has gone.
    void client_input(std::uint32_t id, terminal_client &c, const std::string &keys,
        std::function<void(const std::string &error)> done);
    // The terminal takes a client's size, unless it watches only; done once it is set.
    void client_size(
        std::uint32_t id, bool read_only, const std::string &size, std::function<void(const std::string &error)> done);
    void client_granted(std::uint32_t id, terminal_client &c, std::size_t bytes);
    // The screen as it is, for a client that joins a terminal it has not
    // shown: done with it, or with nothing in time or for a shell of root's.
    void client_screen(std::uint32_t id, std::function<void(const std::string &screen)> done);
    // What a terminal of root's kept while no client showed it, for the one that does now.
    std::string take_kept(std::uint32_t id);
    void close_for_client(std::uint32_t id);
    // The owner's terminal that name names is shared with account as mode
    // says (none: the share ends), by who, for the log: empty, or a reason
    // for the client.
    std::string share(const std::string &owner, const std::string &name, const std::string &account, share_mode mode,
        const std::string &who);
    // The network process's: a page's owner shares, and a page of a
    // share's account joins or leaves.
    void share(const frame &f);
    void share_view(const frame &f);
    // Whether a page shows one of the login's terminals.
    [[nodiscard]] bool shown_of_login(std::uint32_t login) const;
    // The login's shells end at once.
    void close_of_login(std::uint32_t login);

private:
    // A relay of the network process's whose keystrokes are not all in the
    // terminal's queue yet: it is answered once they are, which is what
    // holds a paste back, end to end.
    struct pending_relay {
        std::uint32_t id;
        std::uint32_t generation;  // of the network process that sent it
        std::size_t ends_at;  // the keystrokes' count, all relays so far, at its end
        std::function<void(const std::string &)> to_client;  // a terminal client's, answered so
    };
    // The network process's questions for its screen, answered in order:
    // the screen process's number, the request, and how much of the
    // terminal's output the screen shows (what was sent when asked).
    struct screen_ask {
        std::uint32_t number;
        std::uint32_t request;
        std::uint32_t generation;
        std::uint64_t shows;
        bool given_up = false;
        // A terminal client's: the screen whole, to it.
        std::function<void(const std::string &)> to_client;
        std::string text;
    };
    struct joined {
        std::string account;  // its own, or one the terminal is shared with
        bool read_only = false;
        std::size_t outstanding = 0;  // output sent to it, not granted back yet
    };
    struct record {
        std::uint32_t login = 0;  // that opened it; 0 for a terminal client's
        std::string account;
        bool root_only = false;  // root's, opened by root's terminal client: nothing of it leaves the monitor
        std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
        std::size_t pages = 0;  // that show it, as the network process says
        std::map<terminal_client *, joined> clients;
        std::string kept;  // of a root_only one, while no client shows it
        std::map<std::string, share_mode> shares;  // the accounts it is shared with
        // What it shows, in the administrator's folder of recordings, from
        // its first output on; none once the file takes no more.
        std::unique_ptr<vostrel::recording> recorded;
        bool recording_tried = false;
        std::unique_ptr<boost::asio::steady_timer> expiry;  // of a terminal client's, while nothing shows it
        std::string session;  // the daemon's session id, never told to the network process
        std::string reattach;  // the pages' name for it
        std::string host;  // the page's address that opened it, for the login records; empty when local
        std::string size = "80,24";  // as last set
        byte_queue unconsumed;  // output handed on that no page has drawn yet
        std::string watch;  // the watch's tag, while one is asked for or stands
        bool watched = false;  // the daemon has answered the watch
        std::size_t credit = 0;  // output the daemon may still send the watch
        std::size_t window = 0;  // the most ahead of the page: credit and unconsumed
        std::chrono::steady_clock::time_point sample_start;  // of the page's drawing rate
        std::size_t sample_bytes = 0;
        std::chrono::milliseconds retry_delay {0};  // after a failed account lookup or start, growing
        std::string not_started;  // why its shell could not be started, as the page was told
        vostrel::input_pipe input;
        std::deque<pending_relay> relays;
        std::size_t keys_received = 0;
        // Where the pages' keystrokes stand in the terminal's input stream,
        // all that reached the monitor, dropped ones too: a page sends again
        // what a network process that ended did not pass on.
        std::uint64_t keys_position = 0;
        std::size_t keys_taken = 0;
        std::unique_ptr<boost::asio::steady_timer> timer;  // the next try of a refused piece or watch
        // Positions in the terminal's output stream, counted from its start
        // whichever network process it went to: what pages have drawn, and
        // what was sent.
        std::uint64_t drawn = 0;
        std::uint64_t sent = 0;
        std::string title;  // as the screen process last told it
        std::string last_line;  // of its screen, as the screen process last told it
        std::deque<screen_ask> asks;
    };

    void send(frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
    {
        network_.send(kind, id, subject, body);
    }
    void refuse(std::uint32_t id, const char *reason) { send(frame_kind::refused, id, 0, reason); }
    // A screen the network process asked for, as the screen process's
    // number names it: its end, to the process that asked if it is still
    // the one of now.
    void end_screen(std::uint32_t id, const screen_ask &ask, const std::string &shows);
    void later_screen(std::uint32_t id, std::uint32_t number);
    static const std::string &account_of(const record &t) { return t.account; }
    std::map<std::uint32_t, record>::iterator of_network(std::uint32_t id);
    // A new terminal, watched: its id, or 0 after refusing with why.
    std::uint32_t add(std::uint32_t login, const std::string &account, const std::string &host, std::string &why);
    // The output that may be ahead of its clients' drawing.
    [[nodiscard]] std::size_t ahead(const record &t) const;
    void count_clients(std::uint32_t id);
    // A terminal client's terminal that nothing shows ends after KEEP_DETACHED.
    void expire_later(std::uint32_t id);
    // Watches the terminal's session, which starts its shell if it has none;
    // its output goes to the network process as it comes.
    void watch(std::uint32_t id);
    void watch_answered(std::uint32_t id, const answer *a);
    void streamed(std::uint32_t id, const answer &a);
    void measure_drawing(record &t, std::size_t drawn);
    void grant(record &t);
    // Grants again once the network process has taken what waits for it.
    void grant_later();
    void later(std::uint32_t id, std::chrono::milliseconds delay, std::function<void()> then);
    // Keystrokes into the terminal's queue, behind every client's before
    // them; r is answered once the queue has taken them.
    void queue_keys(std::uint32_t id, record &t, const std::string &keys, pending_relay r);
    // The next piece of keystrokes, once the watch stands and none is in flight.
    void send_keys(std::uint32_t id);
    // Answers the relays whose keystrokes have all gone in, or, dropping,
    // every relay still waiting.
    void answer_relays(record &t, bool dropping, const char *why = REFUSED_DAEMON_GONE);
    // Keystrokes for a shell that has gone with its daemon go nowhere else.
    void drop_keys(record &t);
    // The shell ends at once, as its terminal's hang-up would end it.
    void close_terminal(std::uint32_t id);
    // Its clients are told why it ended (empty: its shell's end).
    void forget_terminal(std::uint32_t id, const std::string &why = "");
    // The daemon refused the terminal for reason: told to the network
    // process, and forgotten.
    void refuse_terminal(std::uint32_t id, const std::string &reason);
    void keep_unconsumed(record &t, const std::string &output);
    void record_output(std::uint32_t id, record &t, const std::string &output);
    // The terminal clients of account's that its share no longer lets
    // show the terminal as they do end, told why.
    void end_shared(std::uint32_t id, const std::string &account, share_mode now);
    void tell_share(std::uint32_t id, const std::string &account, share_mode mode);

    boost::asio::io_context &io_;
    const options &opts_;
    daemon_link &link_;
    supervised &network_;
    login_book &logins_;
    screen_teller tell_screen_;
    std::map<std::uint32_t, record> terminals_;
    std::uint32_t next_terminal_ = 0;
    std::uint32_t next_screen_ask_ = 0;
    std::unique_ptr<boost::asio::steady_timer> network_check_;
};

}  // namespace vostrel::web
