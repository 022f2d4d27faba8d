#pragma once

// The web's terminals as the monitor keeps them: each a session of the
// daemon's, under a session id the network process never learns, watched
// with a window that pages' drawing grants back; its keystrokes queued
// towards the daemon, its output handed to the network process and the
// screen process, and kept until a page has drawn it, for a network process
// that may follow. Built the way attach_service keeps the terminal clients'.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/input_pipe.h"
#include "web/server/monitor/daemon_link.h"
#include "web/server/monitor/login_book.h"
#include "web/server/monitor/supervisor.h"
#include "web/server/shared/byte_queue.h"

namespace vostrel::web {

class web_terminals {
public:
    using screen_teller = std::function<void(frame_kind, std::uint32_t, const std::string &)>;

    // client_terminals(account): the account's terminal clients' sessions,
    // for its cap; tell_screen sends a notice to the screen process.
    web_terminals(boost::asio::io_context &io, const options &opts, daemon_link &link, supervised &network,
        login_book &logins, std::function<int(const std::string &)> client_terminals, screen_teller tell_screen);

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

    // The account's terminals of all its logins, logged out ones in their grace included.
    [[nodiscard]] int of_account(const std::string &account) const;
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
    };
    struct record {
        std::uint32_t login = 0;
        std::string session;  // the daemon's session id, never told to the network process
        std::string reattach;  // the pages' name for it
        std::string host;  // the page's address that opened it, for the login records; empty when local
        std::string size = "80,24";  // as last set
        byte_queue unconsumed;  // output handed on that no page has drawn yet
        std::string watch;  // the watch's tag, while one is asked for or stands
        bool watched = false;  // the daemon has answered the watch
        bool shown = false;  // a page shows it, as the network process says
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
    const std::string &account_of(const record &t) const { return logins_.account_of(t.login); }
    // Watches the terminal's session, which starts its shell if it has none;
    // its output goes to the network process as it comes.
    void watch(std::uint32_t id);
    void watch_answered(std::uint32_t id, const answer *a);
    void streamed(std::uint32_t id, const answer &a);
    void measure_drawing(record &t, std::size_t drawn);
    void grant(record &t);
    void later(std::uint32_t id, std::chrono::milliseconds delay, std::function<void()> then);
    // The next piece of keystrokes, once the watch stands and none is in flight.
    void send_keys(std::uint32_t id);
    // Answers the relays whose keystrokes have all gone in, or, dropping,
    // every relay still waiting.
    void answer_relays(record &t, bool dropping);
    // Keystrokes for a shell that has gone with its daemon go nowhere else.
    void drop_keys(record &t);
    // The shell ends at once, as its terminal's hang-up would end it.
    void close_terminal(std::uint32_t id);
    void forget_terminal(std::uint32_t id);
    // The daemon refused the terminal for reason: told to the network
    // process, and forgotten.
    void refuse_terminal(std::uint32_t id, const std::string &reason);
    void keep_unconsumed(record &t, const std::string &output);

    boost::asio::io_context &io_;
    const options &opts_;
    daemon_link &link_;
    supervised &network_;
    login_book &logins_;
    std::function<int(const std::string &)> client_terminals_;
    screen_teller tell_screen_;
    std::map<std::uint32_t, record> terminals_;
    std::uint32_t next_terminal_ = 0;
    std::uint32_t next_screen_ask_ = 0;
};

}  // namespace vostrel::web
