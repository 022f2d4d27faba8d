// vostrel-web's monitor: the part that stays root. It checks logins with PAM
// (each in a process of its own), keeps the record of who has logged in,
// and alone speaks to the daemon, naming for each terminal the account its
// login authenticated. From the network process it takes only the narrow
// messages of privsep.h, and checks each against its own records.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "client/input_pipe.h"
#include "include/protocol.h"
#include "src/core/log.h"
#include "web/server/attach_service.h"
#include "web/server/byte_queue.h"
#include "web/server/channel.h"
#include "web/server/daemon_link.h"
#include "web/server/limits.h"
#include "web/server/login.h"
#include "web/server/privsep.h"
#include "web/server/screen_store.h"
#include "web/server/server.h"
#include "web/server/terminal_size.h"
#include "web/server/web_log.h"

namespace vostrel::web {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Failed logins of one account from one client address before that pair is
// locked out, and of one address whichever the accounts. An account is
// never locked out as such (anyone could do that to anyone): after
// ACCOUNT_FAILURES from all addresses together, each further attempt of it
// waits, ACCOUNT_DELAY_FIRST doubling up to ACCOUNT_DELAY_MOST.
constexpr unsigned PAIR_FAILURES = 5;
constexpr unsigned ADDRESS_FAILURES = 10;
constexpr unsigned ACCOUNT_FAILURES = 5;
constexpr auto LOCKOUT = std::chrono::minutes(5);
constexpr milliseconds ACCOUNT_DELAY_FIRST {1000};
constexpr milliseconds ACCOUNT_DELAY_MOST {16000};
constexpr std::size_t DELAYED_MOST = 32;  // attempts waiting out their account's delay
constexpr std::size_t CHECKS_MOST = 8;  // logins being checked at once
constexpr milliseconds FAIL_DELAY {2000};  // the least a refusal waits, whatever PAM asks
constexpr int FAIL_DELAY_SPREAD_MS = 500;
// Output a terminal's watch may have on its way to pages that have not drawn
// it; granted back as they draw it, in pieces of a sixteenth.
constexpr std::size_t WINDOW = 512 * 1024;
constexpr std::size_t GRANT_PIECE = WINDOW / 16;
constexpr milliseconds LOOKUP_RETRY_MOST {4000};  // the longest pause before watching again
// Output kept for a network process that may replace this one: what pages
// have not drawn yet, which the window bounds already.
constexpr std::size_t UNCONSUMED_MOST = 1024 * 1024;
constexpr std::size_t SNAPSHOT_PIECE = 32 * 1024;
constexpr int STARTS_MOST = 5;  // network (or screen) processes started within a minute, the first included
// A page's terminal's screen, in the screen process: its own numbers, apart
// from the terminal clients' sessions'.
constexpr std::uint32_t PAGE_SCREEN = 0x80000000;
constexpr milliseconds SCREEN_WAIT {1000};  // for a page's screen: without it, it gets the output kept
// Output for the screen process beyond this, not yet taken by it, is not
// sent: the screens it was for are stale, and handed all they have kept
// once the process has taken half of what waits.
constexpr std::size_t SCREEN_QUEUE_MOST = 8 * 1024 * 1024;
constexpr milliseconds STALE_CHECK {100};

struct login_record {
    std::string account;  // as PAM named it
    std::string cookie;  // the network process's, kept for the one that may follow it
    std::string secret;  // its page's, kept likewise
    clock_type::time_point created = clock_type::now();
    pid_t holder = -1;  // the process holding the PAM session; -1 for the token's login
    std::unique_ptr<local::socket> session;  // closing it ends the PAM session
    bool logged_out = false;
};

// A relay of the network process's whose keystrokes are not all in the
// terminal's queue yet: it is answered once they are, which is what holds a
// paste back, end to end.
struct pending_relay {
    std::uint32_t id;
    std::uint32_t generation;  // of the network process that sent it
    std::size_t ends_at;  // the keystrokes' count, all relays so far, at its end
};

struct terminal_record {
    std::uint32_t login = 0;
    std::string session;  // the daemon's session id, never told to the network process
    std::string reattach;  // the pages' name for it
    std::string size = "80,24";  // as last set
    byte_queue unconsumed;  // output handed on that no page has drawn yet
    std::string watch;  // the watch's tag, while one is asked for or stands
    bool watched = false;  // the daemon has answered the watch
    bool shown = false;  // a page shows it, as the network process says
    std::size_t earlier = 0;  // unconsumed output of a watch before this one, drawn without a grant
    std::size_t ungranted = 0;  // drawn, not granted back yet
    milliseconds retry_delay {0};  // after a failed account lookup, growing
    vostrel::input_pipe input;
    std::deque<pending_relay> relays;
    std::size_t keys_received = 0;
    std::size_t keys_taken = 0;
    std::unique_ptr<asio::steady_timer> timer;  // the next try of a refused piece or watch
    std::size_t sent = 0;  // output sent to the network process of now
    std::string title;  // as the screen process last told it
    // The network process's questions for its screen, answered in order:
    // the screen process's number, the request, and how much of the
    // terminal's output the screen shows (what was sent when asked).
    struct screen_ask {
        std::uint32_t number;
        std::uint32_t request;
        std::uint32_t generation;
        std::size_t shows;
        bool given_up = false;
    };
    std::deque<screen_ask> asks;
};

// An unprivileged process the monitor starts, and starts again when it ends.
struct supervised {
    supervised(const char *what, process_starter starter) : noun(what), start(std::move(starter)) { }
    const char *noun;  // "network process"
    process_starter start;
    pid_t pid = -1;
    std::unique_ptr<frame_channel> channel;
    std::uint32_t generation = 0;  // counted from the first
    std::deque<clock_type::time_point> starts;  // within the last minute
};

struct check {
    std::uint32_t id = 0;
    std::string account;  // as typed
    std::string address;
    std::unique_ptr<local::socket> socket;
    std::string report;
    char buffer[512] {};
};

class monitor {
public:
    monitor(asio::io_context &io, const options &opts, int listener, process_starter start_network,
        process_starter start_screen)
        : io_(io), opts_(opts), listener_(listener), network_("network process", std::move(start_network)),
          screen_("screen process", std::move(start_screen)), signals_(io, SIGCHLD, SIGTERM, SIGINT),
          link_(io, opts.socket, [this](bool up) { daemon_changed(up); }),
          attach_(
              io, link_, opts, [this](const std::string &account) { return web_terminals_of(account); },
              [this](frame_kind kind, std::uint32_t subject, const std::string &body) {
                  tell_screen(kind, subject, body);
              }),
          pairs_(PAIR_FAILURES, LOCKOUT), accounts_(ACCOUNT_FAILURES, LOCKOUT), addresses_(ADDRESS_FAILURES, LOCKOUT),
          random_(std::random_device {}())
    {
    }

    int run()
    {
        if (!opts_.account.empty()) {
            login_record &token = logins_[++next_login_];
            token.account = opts_.account;
            token_ = random_hex(16);
        }
        wait_signal();
        if (!start_screen() || !start_network())
            return 1;
        announce();
        link_.start();
        attach_.start();
        io_.run();
        finish();
        return status_;
    }

private:
    void wait_signal()
    {
        signals_.async_wait([this](error_code ec, int number) {
            if (ec)
                return;
            if (number == SIGCHLD)
                collect();
            else
                stop(0, "stopping");
            wait_signal();
        });
    }

    void collect()
    {
        int status = 0;
        pid_t pid = 0;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == network_.pid) {
                network_.pid = -1;
                network_ended("the network process has ended (" + describe(status) + ")");
            } else if (pid == screen_.pid) {
                screen_.pid = -1;
                screen_ended("the screen process has ended (" + describe(status) + ")");
            }
            for (auto &[id, login] : logins_) {
                if (login.holder == pid)
                    login.holder = -1;
            }
        }
    }

    // Starts p, on a channel that ends it if it sends what is not a frame
    // of its own.
    bool launch(supervised &p, side from, std::function<void(frame &)> on_frame)
    {
        int fd = -1;
        const pid_t pid = p.start(&fd);
        if (pid < 0) {
            stop(1, std::string("no ") + p.noun + " could be started");
            return false;
        }
        p.pid = pid;
        p.starts.push_back(clock_type::now());
        const std::uint32_t generation = ++p.generation;
        p.channel = std::make_unique<frame_channel>(
            io_, fd, from, std::move(on_frame), [this, &p, generation](const std::string &why) {
                if (generation != p.generation || p.pid < 0)
                    return;  // a channel already replaced
                // The process is of no use without it: it ends, and another starts.
                log_line(std::string("the ") + p.noun + ": " + why + "; ending it");
                kill(p.pid, SIGKILL);
            });
        p.channel->start();
        return true;
    }

    // The monitor outlives an unprivileged process that fails: logins,
    // terminals and screens stay, and a new process serves them, unless
    // processes keep failing (then the service stops, and systemd's own
    // limits apply). Whether another may start.
    bool may_restart(supervised &p, const std::string &why)
    {
        if (stopping_)
            return false;
        const auto now = clock_type::now();
        while (!p.starts.empty() && now - p.starts.front() >= std::chrono::minutes(1))
            p.starts.pop_front();
        if (p.starts.size() >= static_cast<std::size_t>(STARTS_MOST)) {
            stop(1, why + ", the " + std::to_string(STARTS_MOST) + "th within a minute; stopping");
            return false;
        }
        log_line(why + "; starting another");
        // The old channel's handlers still hold it: it goes once they have run.
        p.channel->close();
        asio::post(io_, [old = std::move(p.channel)] {});
        return true;
    }

    // A network process of its own, on the listening socket; it learns
    // first what the one before it knew.
    bool start_network()
    {
        if (!launch(network_, side::network, [this](frame &f) { handle(f); }))
            return false;
        tell_what_is_known();
        return true;
    }

    void network_ended(const std::string &why)
    {
        if (may_restart(network_, why))
            start_network();
    }

    // The screen process: it keeps every terminal's screen. Started again,
    // it is handed each screen as the store kept it: its size, its last
    // checkpoint and the output after it.
    bool start_screen()
    {
        if (!launch(screen_, side::screen, [this](frame &f) { from_screen(f); }))
            return false;
        store_.replay_all(false, [this](std::uint32_t screen, bool is_size, const std::string &body) {
            to_screen(is_size ? frame_kind::client_size : frame_kind::client_output, screen, body);
        });
        attach_.screens_lost();
        return true;
    }

    void screen_ended(const std::string &why)
    {
        if (!may_restart(screen_, why))
            return;
        // What the one that ended was asked goes unanswered: no screen.
        for (auto &[id, t] : terminals_) {
            for (const auto &ask : t.asks) {
                if (!ask.given_up && ask.generation == network_.generation)
                    send(frame_kind::screen_end, ask.request, id, "");
            }
            t.asks.clear();
        }
        start_screen();
    }

    void tell_screen(frame_kind kind, std::uint32_t subject, const std::string &body)
    {
        if (kind == frame_kind::client_output) {
            store_.output(subject, body);
            if (store_.is_stale(subject))
                return;
            if (screen_.channel && screen_.channel->waiting() > SCREEN_QUEUE_MOST) {
                store_.stale(subject);
                log_line(
                    "the screen process lags; screen " + std::to_string(subject) + " is stale until it catches up");
                rebuild_stale_later();
                return;
            }
        } else if (kind == frame_kind::client_size) {
            store_.size(subject, body);
        } else if (kind == frame_kind::client_gone) {
            store_.gone(subject);
        } else if (kind == frame_kind::client_screen && store_.is_stale(subject)) {
            // Its screen lacks what was not sent: none, then.
            from_screen(frame {frame_kind::client_screen_end, 0, subject, body, {}});
            return;
        }
        to_screen(kind, subject, body);
    }

    void to_screen(frame_kind kind, std::uint32_t subject, const std::string &body)
    {
        if (screen_.channel)
            screen_.channel->send(kind, 0, subject, body);
    }

    void rebuild_stale_later()
    {
        if (stale_check_)
            return;
        stale_check_ = std::make_unique<asio::steady_timer>(io_, STALE_CHECK);
        stale_check_->async_wait([this](error_code ec) {
            stale_check_.reset();
            if (ec)
                return;
            if (screen_.channel && screen_.channel->waiting() > SCREEN_QUEUE_MOST / 2) {
                rebuild_stale_later();
                return;
            }
            for (const std::uint32_t screen : store_.stale_screens()) {
                to_screen(frame_kind::client_gone, screen, "");
                store_.replay(screen, [this](std::uint32_t s, bool is_size, const std::string &body) {
                    to_screen(is_size ? frame_kind::client_size : frame_kind::client_output, s, body);
                });
            }
        });
    }

    void from_screen(const frame &f)
    {
        if (f.kind == frame_kind::checkpoint_piece) {
            store_.checkpoint_piece(f.subject, f.body);
            return;
        }
        if (f.kind == frame_kind::checkpoint_end) {
            store_.checkpoint_end(f.subject, strtoull(f.body.c_str(), nullptr, 10));
            return;
        }
        if ((f.subject & PAGE_SCREEN) == 0) {
            if (f.kind == frame_kind::client_screen_piece)
                attach_.screen_piece(f.subject, f.body);
            else if (f.kind == frame_kind::client_screen_end)
                attach_.screen_end(f.subject, f.body);
            return;
        }
        const std::uint32_t id = f.subject & ~PAGE_SCREEN;
        const auto found = terminals_.find(id);
        if (found == terminals_.end())
            return;
        terminal_record &t = found->second;
        if (f.kind == frame_kind::screen_title) {
            t.title = f.body;
            send(frame_kind::terminal_title, 0, id, t.title);
        } else if (f.kind == frame_kind::client_screen_piece && !t.asks.empty()) {
            const auto &ask = t.asks.front();
            if (!ask.given_up && ask.generation == network_.generation)
                send(frame_kind::screen_piece, ask.request, id, f.body);
        } else if (f.kind == frame_kind::client_screen_end) {
            while (!t.asks.empty()) {
                const auto ask = t.asks.front();
                t.asks.pop_front();
                const bool this_one = std::to_string(ask.number) == f.body;
                if (!ask.given_up && ask.generation == network_.generation)
                    send(frame_kind::screen_end, ask.request, id, this_one ? std::to_string(ask.shows) : "");
                if (this_one)
                    break;
            }
        }
    }

    // The network process asks for a page's terminal's screen.
    void ask_screen(const frame &f)
    {
        const auto found = terminals_.find(f.subject);
        if (found == terminals_.end()) {
            send(frame_kind::screen_end, f.id, f.subject, "");
            return;
        }
        terminal_record &t = found->second;
        const std::uint32_t number = ++next_screen_ask_;
        t.asks.push_back({number, f.id, network_.generation, t.sent});
        tell_screen(frame_kind::client_screen, PAGE_SCREEN | f.subject, std::to_string(number));
        later_screen(f.subject, number);
    }

    void later_screen(std::uint32_t id, std::uint32_t number)
    {
        auto timer = std::make_shared<asio::steady_timer>(io_, SCREEN_WAIT);
        timer->async_wait([this, timer, id, number](error_code) {
            const auto found = terminals_.find(id);
            if (found == terminals_.end())
                return;
            for (auto &ask : found->second.asks) {
                if (ask.number == number && !ask.given_up) {
                    ask.given_up = true;
                    if (ask.generation == network_.generation)
                        send(frame_kind::screen_end, ask.request, id, "");
                }
            }
        });
    }

    void tell_what_is_known()
    {
        if (!opts_.account.empty()) {
            const std::string body = logins_.at(1).account + '\0' + token_ + '\0' + (token_used_ ? "used" : "");
            send(frame_kind::token_login, 0, 1, body);
        }
        const auto now = clock_type::now();
        for (const auto &[id, login] : logins_) {
            if (login.logged_out || login.cookie.empty())
                continue;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - login.created).count();
            send(frame_kind::known_login, 0, id,
                login.account + '\0' + login.cookie + '\0' + std::to_string(age) + '\0' + login.secret);
        }
        for (auto &[id, t] : terminals_) {
            send(frame_kind::known_terminal, 0, id, std::to_string(t.login) + '\0' + t.reattach + '\0' + t.size);
            if (!t.title.empty())
                send(frame_kind::terminal_title, 0, id, t.title);
            const std::string kept = t.unconsumed.take_all();
            for (std::size_t at = 0; at < kept.size(); at += SNAPSHOT_PIECE)
                send(frame_kind::output, 0, id, kept.substr(at, SNAPSHOT_PIECE));
            t.unconsumed.push(kept);
            t.sent = kept.size();
            for (auto &ask : t.asks)
                ask.given_up = true;  // the process that asked has gone
        }
        // Last, so that the network process knows when it knows everything.
        send(frame_kind::daemon_state, 0, link_.connected() ? 1 : 0, "");
    }

    // The address to open, on standard output, once.
    void announce()
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        unsigned short port = opts_.port;
        if (getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                                       : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        if (!opts_.listen_unix.empty()) {
            // No address of its own: the proxy's, in front of the socket.
            printf("open the proxy's address%s%s (it reaches unix:%s)\n",
                token_.empty() ? "" : " with ?token=", token_.c_str(), opts_.listen_unix.c_str());
            fflush(stdout);
            return;
        }
        const std::string url = "http://" + opts_.listen_host + ":" + std::to_string(port) + opts_.base_path;
        if (token_.empty())
            printf("open %s\n", url.c_str());
        else
            printf("open %s?token=%s\n", url.c_str(), token_.c_str());  // standard output only, never the log
        fflush(stdout);
    }

    static std::string describe(int status)
    {
        if (WIFSIGNALED(status))
            return std::string("signal ") + strsignal(WTERMSIG(status));
        return "status " + std::to_string(WEXITSTATUS(status));
    }

    void stop(int status, const std::string &why)
    {
        if (stopping_)
            return;
        stopping_ = true;
        status_ = status;
        log_line(why);
        attach_.stop();
        io_.stop();
    }

    // Ends the network process and every PAM session, each within about a
    // second; what is still there then is killed.
    void finish()
    {
        std::vector<pid_t> children;
        for (const supervised *p : {&network_, &screen_}) {
            if (p->pid > 0)
                children.push_back(p->pid);
        }
        for (auto &[id, login] : logins_) {
            login.session.reset();
            if (login.holder > 0)
                children.push_back(login.holder);
        }
        for (auto &[pid, c] : checks_)
            children.push_back(pid);
        for (const pid_t pid : children) {
            if (pid == network_.pid || pid == screen_.pid || checks_.count(pid) != 0)
                kill(pid, SIGTERM);
        }
        const auto deadline = clock_type::now() + std::chrono::seconds(1);
        std::size_t left = children.size();
        while (left > 0 && clock_type::now() < deadline) {
            const pid_t pid = waitpid(-1, nullptr, WNOHANG);
            if (pid < 0 && errno == ECHILD)
                return;
            if (pid > 0)
                --left;
            else
                usleep(10000);
        }
        if (left == 0)
            return;
        for (const pid_t pid : children) {
            if (kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    }

    void send(frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
    {
        if (network_.channel)
            network_.channel->send(kind, id, subject, body);
    }

    void refuse(std::uint32_t id, const char *reason) { send(frame_kind::refused, id, 0, reason); }

    void handle(frame &f)
    {
        switch (f.kind) {
        case frame_kind::authenticate:
            authenticate(f);
            return;
        case frame_kind::open:
            open(f);
            return;
        case frame_kind::relay:
        case frame_kind::resize:
            forward(f);
            return;
        case frame_kind::close:
            close_terminal(f.subject);
            send(frame_kind::done, f.id, f.subject, "");
            return;
        case frame_kind::logout:
            logout(f);
            return;
        case frame_kind::keep_login:
            keep_login(f);
            return;
        case frame_kind::consumed:
            consumed(f);
            return;
        case frame_kind::shown:
            if (const auto found = terminals_.find(f.subject); found != terminals_.end())
                found->second.shown = !f.body.empty();
            return;
        case frame_kind::screen:
            ask_screen(f);
            return;
        default:
            log_line("refused a message of kind " + std::to_string(static_cast<int>(f.kind)) +
                ", which the network process does not send");
            refuse(f.id, REFUSED_MALFORMED);
            return;
        }
    }

    void authenticate(frame &f)
    {
        const std::size_t first = f.body.find('\0');
        const std::size_t second = first == std::string::npos ? first : f.body.find('\0', first + 1);
        if (second == std::string::npos || !opts_.account.empty()) {
            wipe(f.body);
            log_line(opts_.account.empty() ? "refused a login message that is not account, password and address"
                                           : "refused a login: logins are off while a token admits");
            refuse(f.id, opts_.account.empty() ? REFUSED_MALFORMED : REFUSED_LOGIN_FAILED);
            return;
        }
        const std::string account = f.body.substr(0, first);
        std::string password = f.body.substr(first + 1, second - first - 1);
        const std::string address = f.body.substr(second + 1);
        wipe(f.body);
        error_code bad_address;
        if (address != LOCAL_CLIENT)
            asio::ip::make_address(address, bad_address);
        if (account.empty() || account.size() > ACCOUNT_MOST || password.size() > PASSWORD_MOST || bad_address) {
            wipe(password);
            log_line("refused a login message with an empty or overlong account or password, or a bad address");
            refuse(f.id, REFUSED_MALFORMED);
            return;
        }
        const std::string who = std::string(log_text(account.c_str()).text) + " from " + address;
        const auto now = clock_type::now();
        const std::string pair = account + '\0' + address;
        if (pairs_.locked(pair, now) || addresses_.locked(address, now)) {
            wipe(password);
            log_line("login of " + who + " refused: locked out after repeated failures");
            refuse_later(f.id, REFUSED_LOCKED_OUT, 0);
            return;
        }
        if (active_logins() + checks_.size() >= static_cast<std::size_t>(opts_.max_logins) ||
            checks_.size() >= CHECKS_MOST) {
            wipe(password);
            const bool full = checks_.size() < CHECKS_MOST;
            log_line("login of " + who + " refused: " + (full ? "the logins are at their limit" : "too many at once"));
            refuse(f.id, full ? REFUSED_TOO_MANY_LOGINS : REFUSED_BUSY);
            return;
        }
        const unsigned failures = accounts_.failures(account, now);
        if (failures >= ACCOUNT_FAILURES && delayed_ >= DELAYED_MOST) {
            wipe(password);
            log_line("login of " + who + " refused: too many waiting out their accounts' delays");
            refuse(f.id, REFUSED_BUSY);
            return;
        }
        pairs_.attempt(pair, now);
        accounts_.attempt(account, now);
        addresses_.attempt(address, now);
        if (failures < ACCOUNT_FAILURES) {
            start_check(f.id, account, password, address);
            return;
        }
        const milliseconds delay =
            std::min(ACCOUNT_DELAY_MOST, ACCOUNT_DELAY_FIRST * (1 << std::min(failures - ACCOUNT_FAILURES, 5U)));
        log_line("login of " + who + " waits " + std::to_string(delay.count()) + " ms: " + std::to_string(failures) +
            " failed logins of the account lately, from all addresses");
        ++delayed_;
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        // Wiped however the wait ends, a stop included.
        struct wiped_password {
            std::string text;
            ~wiped_password() { wipe(text); }
        };
        auto kept = std::make_shared<wiped_password>();
        kept->text.swap(password);
        timer->async_wait([this, timer, kept, id = f.id, account, address](error_code ec) {
            --delayed_;
            if (!ec && !stopping_)
                start_check(id, account, kept->text, address);
        });
    }

    // The PAM check of a login in a process of its own; wipes password.
    void start_check(std::uint32_t id, const std::string &account, std::string &password, const std::string &address)
    {
        if (checks_.size() >= CHECKS_MOST) {
            wipe(password);
            log_line("login of " + std::string(log_text(account.c_str()).text) + " from " + address +
                " refused: too many at once");
            refuse(id, REFUSED_BUSY);
            return;
        }
        int fd = -1;
        const pid_t pid = start_login(account, password, address, {opts_.allow_root, opts_.allow_group}, &fd);
        if (pid < 0) {
            refuse_later(id, REFUSED_LOGIN_FAILED, 0);
            return;
        }
        auto c = std::make_unique<check>();
        c->id = id;
        c->account = account;
        c->address = address;
        c->socket = std::make_unique<local::socket>(io_);
        c->socket->assign(local(), fd);
        check &kept = *c;
        checks_[pid] = std::move(c);
        read_report(pid, kept);
    }

    [[nodiscard]] std::size_t active_logins() const
    {
        std::size_t count = 0;
        for (const auto &[id, login] : logins_)
            count += login.logged_out ? 0 : 1;
        return count;
    }

    void read_report(pid_t pid, check &c)
    {
        c.socket->async_read_some(asio::buffer(c.buffer), [this, pid, &c](error_code ec, std::size_t n) {
            if (stopping_)
                return;
            login_report report;
            if (!ec)
                c.report.append(c.buffer, n);
            if (!ec && !parse_login_report(c.report, report)) {
                read_report(pid, c);
                return;
            }
            if (ec) {
                report.status = "failed";
                report.why = "the login process ended without a report";
            }
            checked(pid, report);
        });
    }

    void checked(pid_t pid, const login_report &report)
    {
        const std::unique_ptr<check> c = std::move(checks_[pid]);
        checks_.erase(pid);
        const std::string who = std::string(log_text(c->account.c_str()).text) + " from " + c->address;
        if (report.status != "ok") {
            log_line("login of " + who + " refused: " + report.why);
            refuse_later(
                c->id, report.status == "expired" ? REFUSED_PASSWORD_EXPIRED : REFUSED_LOGIN_FAILED, report.delay_us);
            return;
        }
        pairs_.forget(c->account + '\0' + c->address);
        accounts_.forget(c->account);
        addresses_.take_back(c->address);
        if (!make_room(report.account)) {
            // Its PAM session ends as c goes, with its socket.
            log_line("login of " + who + " refused: the account has " + std::to_string(opts_.max_account_logins) +
                " logins, each with a page open");
            refuse(c->id, REFUSED_ACCOUNT_LOGINS);
            return;
        }
        const std::uint32_t id = ++next_login_;
        login_record &login = logins_[id];
        login.account = report.account;
        login.holder = pid;
        login.session = std::move(c->socket);
        log_line("login of " + who + " accepted as " + log_text(report.account.c_str()).text + " (login " +
            std::to_string(id) + ")");
        send(frame_kind::logged_in, c->id, id, report.account);
    }

    // Room for one more login of account: below its cap, or by ending its
    // oldest login that no page shows; false when every one has a page.
    bool make_room(const std::string &account)
    {
        std::vector<std::uint32_t> of_account;
        for (const auto &[id, login] : logins_) {
            if (!login.logged_out && login.account == account)
                of_account.push_back(id);
        }
        if (of_account.size() < static_cast<std::size_t>(opts_.max_account_logins))
            return true;
        for (const std::uint32_t id : of_account) {  // oldest first: ids grow
            bool shown = false;
            for (const auto &[terminal, t] : terminals_)
                shown = shown || (t.login == id && t.shown);
            if (!shown && id != token_login()) {
                end_login(id);
                return true;
            }
        }
        return false;
    }

    [[nodiscard]] std::uint32_t token_login() const { return opts_.account.empty() ? 0 : 1; }

    // A login ends at once, with its terminals (no page shows them), and the
    // network process forgets its cookie.
    void end_login(std::uint32_t id)
    {
        login_record &login = logins_.at(id);
        log_line("login " + std::to_string(id) + " of " + login.account +
            " has ended: a newer login of the account took its place");
        close_login(id);
        send(frame_kind::login_ended, 0, id, "");
    }

    // The login and its terminals, whose shells end at once.
    void close_login(std::uint32_t id)
    {
        std::vector<std::uint32_t> ending;
        for (const auto &[terminal, t] : terminals_) {
            if (t.login == id)
                ending.push_back(terminal);
        }
        for (const std::uint32_t terminal : ending)
            close_terminal(terminal);
        logins_.erase(id);
    }

    // A refusal waits PAM's delay, or FAIL_DELAY if that is longer, with a
    // spread of its own, so that how long it took tells nothing.
    void refuse_later(std::uint32_t id, const char *reason, long pam_delay_us)
    {
        std::uniform_int_distribution<int> spread(0, FAIL_DELAY_SPREAD_MS);
        const milliseconds delay =
            std::max(FAIL_DELAY, milliseconds(pam_delay_us / 1000)) + milliseconds(spread(random_));
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        timer->async_wait([this, timer, id, reason](error_code ec) {
            if (!ec)
                refuse(id, reason);
        });
    }

    void open(const frame &f)
    {
        const auto login = logins_.find(f.subject);
        if (login == logins_.end() || login->second.logged_out) {
            log_line("refused a terminal for login " + std::to_string(f.subject) + ", which is not a login of now");
            refuse(f.id, REFUSED_NO_LOGIN);
            return;
        }
        int count = 0;
        for (const auto &[id, t] : terminals_)
            count += t.login == f.subject ? 1 : 0;
        const int of_account = web_terminals_of(login->second.account) + attach_.terminals_of(login->second.account);
        if (count >= opts_.max_terminals || of_account >= opts_.max_account_terminals) {
            const bool login_full = count >= opts_.max_terminals;
            log_line("refused a terminal for " + login->second.account + ": " +
                (login_full ? "the login has " + std::to_string(count)
                            : "the account has " + std::to_string(of_account) +
                            " in all its logins and its terminal clients"));
            refuse(f.id, login_full ? REFUSED_TOO_MANY_TERMINALS : REFUSED_ACCOUNT_TERMINALS);
            return;
        }
        const std::uint32_t id = ++next_terminal_;
        terminal_record &t = terminals_[id];
        t.login = f.subject;
        t.session = random_hex(12);
        t.reattach = random_hex(16);
        log_line("terminal " + std::to_string(id) + " opened for " + login->second.account);
        send(frame_kind::opened, f.id, id, t.reattach);
        watch(id);
    }

    void keep_login(const frame &f)
    {
        const auto found = logins_.find(f.subject);
        const std::vector<std::string> &fields = f.fields;  // two, as the table has them
        const bool fits = !fields[0].empty() && !fields[1].empty();
        if (found == logins_.end() || found->second.logged_out || !fits ||
            (f.subject == 1 && !opts_.account.empty() && token_used_)) {
            log_line("refused to keep a cookie for login " + std::to_string(f.subject));
            refuse(f.id, REFUSED_NO_LOGIN);
            return;
        }
        if (f.subject == 1 && !opts_.account.empty())
            token_used_ = true;
        found->second.cookie = fields[0];
        found->second.secret = fields[1];
        found->second.created = clock_type::now();
        send(frame_kind::done, f.id, f.subject, "");
    }

    // A page has drawn output: it leaves the monitor's keeping, and the
    // watch's window gets it back.
    void consumed(const frame &f)
    {
        const auto found = terminals_.find(f.subject);
        if (found == terminals_.end())
            return;
        terminal_record &t = found->second;
        std::size_t drawn = t.unconsumed.drop_front(strtoul(f.body.c_str(), nullptr, 10));
        const std::size_t of_earlier = std::min(drawn, t.earlier);
        t.earlier -= of_earlier;
        drawn -= of_earlier;
        t.ungranted += drawn;
        if (t.watched && t.ungranted >= GRANT_PIECE) {
            link_.request(CMD_GRANT, std::to_string(t.ungranted), t.session, account_of(t), [](const answer *) {});
            t.ungranted = 0;
        }
    }

    const std::string &account_of(const terminal_record &t) { return logins_.at(t.login).account; }

    // The account's terminals of all its logins, logged out ones in their grace included.
    [[nodiscard]] int web_terminals_of(const std::string &account) const
    {
        int count = 0;
        for (const auto &[id, t] : terminals_) {
            const auto owner = logins_.find(t.login);
            count += owner != logins_.end() && owner->second.account == account ? 1 : 0;
        }
        return count;
    }

    // Watches the terminal's session, which starts its shell if it has none;
    // its output goes to the network process as it comes.
    void watch(std::uint32_t id)
    {
        terminal_record &t = terminals_.at(id);
        if (!link_.connected())
            return;  // once the daemon is back
        t.earlier = t.unconsumed.size();
        t.ungranted = 0;
        t.watched = false;
        t.watch = link_.watch(
            t.session, account_of(t), WINDOW, [this, id](const answer &a) { streamed(id, a); },
            [this, id](const answer *a) { watch_answered(id, a); });
    }

    void watch_answered(std::uint32_t id, const answer *a)
    {
        const auto found = terminals_.find(id);
        if (found == terminals_.end() || a == nullptr)
            return;  // closed meanwhile, or the daemon has gone: watched again once it is back
        terminal_record &t = found->second;
        if (a->error == REFUSED_LOOKUP_FAILED) {
            // The daemon could not read the account database (out of
            // descriptors, a directory service down): the account is still
            // there, so the terminal stays, and is watched again later.
            if (t.retry_delay == milliseconds(0))
                log_line("terminal " + std::to_string(id) + ": the daemon could not look up its account; trying again");
            t.retry_delay = std::min(std::max(t.retry_delay * 2, milliseconds(100)), LOOKUP_RETRY_MOST);
            later(id, t.retry_delay, [this, id] { watch(id); });
            return;
        }
        if (!a->error.empty()) {
            log_line("terminal " + std::to_string(id) + " refused: " + a->error);
            send(frame_kind::refused, 0, id, a->error);
            forget_terminal(id);
            return;
        }
        t.retry_delay = milliseconds(0);
        t.watched = true;
        // Set again whenever the shell may be a new one (the daemon restarted).
        link_.request("wsize", t.size, t.session, account_of(t), [](const answer *) {});
        send_keys(id);
    }

    void streamed(std::uint32_t id, const answer &a)
    {
        const auto found = terminals_.find(id);
        if (found == terminals_.end())
            return;
        keep_unconsumed(found->second, a.output);
        found->second.sent += a.output.size();
        send(a.ended ? frame_kind::ended : frame_kind::output, 0, id, a.output);
        if (!a.output.empty())
            tell_screen(frame_kind::client_output, PAGE_SCREEN | id, a.output);
        if (a.ended)
            forget_terminal(id);
    }

    void later(std::uint32_t id, milliseconds delay, std::function<void()> then)
    {
        terminal_record &t = terminals_.at(id);
        if (!t.timer)
            t.timer = std::make_unique<asio::steady_timer>(io_);
        t.timer->expires_after(delay);
        t.timer->async_wait([this, id, then = std::move(then)](error_code ec) {
            if (!ec && terminals_.count(id) != 0)
                then();
        });
    }

    // The next piece of keystrokes, once the watch stands and none is in flight.
    void send_keys(std::uint32_t id)
    {
        terminal_record &t = terminals_.at(id);
        if (!t.watched)
            return;
        const std::string piece = t.input.next(clock_type::now());
        if (piece.empty()) {
            if (t.input.waiting_to_retry())
                later(id, std::chrono::duration_cast<milliseconds>(t.input.retry_at() - clock_type::now()),
                    [this, id] { send_keys(id); });
            return;
        }
        const std::string watch = t.watch;
        link_.request(
            CMD_INPUT, piece, t.session, account_of(t), [this, id, watch, size = piece.size()](const answer *a) {
                const auto found = terminals_.find(id);
                if (found == terminals_.end() || found->second.watch != watch)
                    return;  // closed, or its keys dropped with the watch they were for
                terminal_record &kept = found->second;
                if (a != nullptr && a->error == REFUSED_INPUT_FULL) {
                    kept.input.refused(clock_type::now());
                } else if (a != nullptr && a->error.empty()) {
                    kept.input.taken();
                    kept.keys_taken += size;
                    answer_relays(kept, false);
                } else {
                    drop_keys(kept);
                    return;
                }
                send_keys(id);
            });
    }

    // Answers the relays whose keystrokes have all gone in, or, dropping,
    // every relay still waiting.
    void answer_relays(terminal_record &t, bool dropping)
    {
        while (!t.relays.empty() && (dropping || t.relays.front().ends_at <= t.keys_taken)) {
            const pending_relay r = t.relays.front();
            t.relays.pop_front();
            if (r.generation == network_.generation)
                send(dropping ? frame_kind::refused : frame_kind::done, r.id, 0, dropping ? REFUSED_DAEMON_GONE : "");
        }
    }

    // Keystrokes for a shell that has gone with its daemon go nowhere else.
    void drop_keys(terminal_record &t)
    {
        t.input = {};
        t.keys_taken = t.keys_received;
        answer_relays(t, true);
    }

    void daemon_changed(bool up)
    {
        for (auto &[id, t] : terminals_) {
            if (up) {
                watch(id);
            } else {
                t.watch.clear();
                t.watched = false;
                drop_keys(t);
            }
        }
        if (!up)
            attach_.daemon_lost();
        send(frame_kind::daemon_state, 0, up ? 1 : 0, "");
    }

    // The shell ends at once, as its terminal's hang-up would end it.
    void close_terminal(std::uint32_t id)
    {
        const auto found = terminals_.find(id);
        if (found == terminals_.end())
            return;
        if (!found->second.watch.empty() && link_.connected())
            link_.request(CMD_CLOSE, "", found->second.session, account_of(found->second), [](const answer *) {});
        forget_terminal(id);
    }

    void forget_terminal(std::uint32_t id)
    {
        const auto found = terminals_.find(id);
        if (found == terminals_.end())
            return;
        link_.unwatch(found->second.watch);
        answer_relays(found->second, true);
        for (const auto &ask : found->second.asks) {
            if (!ask.given_up && ask.generation == network_.generation)
                send(frame_kind::screen_end, ask.request, id, "");
        }
        tell_screen(frame_kind::client_gone, PAGE_SCREEN | id, "");
        terminals_.erase(found);
    }

    void forward(const frame &f)
    {
        const auto found = terminals_.find(f.subject);
        if (found == terminals_.end()) {
            log_line("refused a message for terminal " + std::to_string(f.subject) + ", which is not open");
            refuse(f.id, REFUSED_NO_TERMINAL);
            return;
        }
        terminal_record &t = found->second;
        const bool is_relay = f.kind == frame_kind::relay;
        const auto size = is_relay ? std::nullopt : clamped_size(f.body);
        if (!is_relay && !size) {
            log_line("refused a malformed message for terminal " + std::to_string(f.subject));
            refuse(f.id, REFUSED_MALFORMED);
            return;
        }
        // Keys typed while the daemon is down would reach a shell that no
        // page has shown yet, the one its restart starts: they go nowhere,
        // and the page says so.
        if (is_relay && !link_.connected()) {
            send(frame_kind::done, f.id, f.subject, "");
            return;
        }
        if (is_relay) {
            t.input.push(f.body);
            t.keys_received += f.body.size();
            t.relays.push_back({f.id, network_.generation, t.keys_received});
            answer_relays(t, false);  // an empty one at once
            send_keys(f.subject);
            return;
        }
        t.size = size_text(*size);
        tell_screen(frame_kind::client_size, PAGE_SCREEN | f.subject, t.size);
        if (!t.watched) {
            send(frame_kind::done, f.id, f.subject, "");  // set once the watch stands
            return;
        }
        const std::uint32_t generation = network_.generation;
        const std::uint32_t id = f.id;
        const std::uint32_t terminal = f.subject;
        link_.request("wsize", t.size, t.session, account_of(t), [this, id, terminal, generation](const answer *a) {
            if (generation != network_.generation)
                return;
            if (a == nullptr)
                refuse(id, REFUSED_DAEMON_GONE);
            else
                send(frame_kind::done, id, terminal, "");
        });
    }

    void keep_unconsumed(terminal_record &t, const std::string &output)
    {
        if (output.empty())
            return;
        t.unconsumed.push(output);
        if (t.unconsumed.size() > UNCONSUMED_MOST)
            t.unconsumed.drop_front(t.unconsumed.size() - UNCONSUMED_MOST);
    }

    void logout(const frame &f)
    {
        const auto found = logins_.find(f.subject);
        if (found == logins_.end() || found->second.logged_out) {
            refuse(f.id, REFUSED_NO_LOGIN);
            return;
        }
        login_record &login = found->second;
        login.logged_out = true;
        login.cookie.clear();
        login.secret.clear();
        login.session.reset();
        log_line("login " + std::to_string(f.subject) + " of " + login.account + " has ended; its terminals end in " +
            std::to_string(opts_.grace_seconds) + " s");
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(opts_.grace_seconds));
        const std::uint32_t id = f.subject;
        timer->async_wait([this, timer, id](error_code) { close_login(id); });
        send(frame_kind::done, f.id, f.subject, "");
    }

    asio::io_context &io_;
    const options &opts_;
    int listener_;
    supervised network_;
    supervised screen_;
    std::uint32_t next_screen_ask_ = 0;
    screen_store store_;
    std::unique_ptr<asio::steady_timer> stale_check_;
    std::string token_;  // token mode: what the address printed at start carries
    bool token_used_ = false;
    asio::signal_set signals_;
    daemon_link link_;
    attach_service attach_;
    failure_count pairs_;  // by account NUL address
    failure_count accounts_;  // counted for the delay only
    failure_count addresses_;
    std::size_t delayed_ = 0;  // attempts waiting out their account's delay
    std::mt19937 random_;
    std::map<std::uint32_t, login_record> logins_;
    std::map<std::uint32_t, terminal_record> terminals_;
    std::map<pid_t, std::unique_ptr<check>> checks_;
    std::uint32_t next_login_ = 0;
    std::uint32_t next_terminal_ = 0;
    bool stopping_ = false;
    int status_ = 0;
};

}  // namespace

int run_monitor(const options &opts, int listener, process_starter start_network, process_starter start_screen)
{
    asio::io_context io;
    monitor m(io, opts, listener, std::move(start_network), std::move(start_screen));
    return m.run();
}

}  // namespace vostrel::web
