// vostrel-web's monitor: the part that stays root. It checks logins with PAM
// (each in a process of its own), keeps the record of who has logged in,
// and alone speaks to the daemon, naming for each terminal the account its
// login authenticated. From its unprivileged processes it takes only the
// narrow frames of privsep.h, and checks each against its own records.
// Here: the processes it supervises, and what goes between them.

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/connection.h"
#include "web/server/monitor/attach_service.h"
#include "web/server/monitor/daemon_link.h"
#include "web/server/monitor/login_book.h"
#include "web/server/monitor/login_gate.h"
#include "web/server/monitor/screen_store.h"
#include "web/server/monitor/supervisor.h"
#include "web/server/monitor/tls_files.h"
#include "web/server/monitor/web_terminals.h"
#include "web/server/shared/processes.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a screen that is not kept shows before its last output: the screen
// reset, and a line that says so.
constexpr char NOT_KEPT[] = "\x1b"
                            "c\x1b[2m(vostrel-web: the screen of this terminal could not be kept; its last "
                            "output follows)\x1b[0m\r\n";
// Output for the screen process beyond this, not yet taken by it, is not
// sent: the screens it was for are stale, and handed all they have kept
// once the process has taken half of what waits.
constexpr std::size_t SCREEN_QUEUE_MOST = std::size_t {8} * 1024 * 1024;
constexpr milliseconds STALE_CHECK {100};
// The monitor's bursts (a stalled daemon's backlog, the checkpoints and the
// kept output handed to a process that replaces one) leave freed memory
// between live blocks, which malloc keeps: it is given back this often.
constexpr std::chrono::seconds TRIM_EVERY {10};

class monitor {
public:
    monitor(asio::io_context &io, const options &opts, int listener, process_starter start_network,
        process_starter start_screen)
        : io_(io), opts_(opts), listener_(listener), network_(io, "network process", std::move(start_network)),
          screen_(io, "screen process", std::move(start_screen)), signals_(io, SIGCHLD, SIGTERM, SIGINT),
          link_(io, opts.socket, [this](bool up) { daemon_changed(up); }),
          logins_(
              io, opts, network_, [this](std::uint32_t login) { return terminals_.shown_of_login(login); },
              [this](std::uint32_t login) { terminals_.close_of_login(login); }),
          gate_(io, opts, network_, logins_), terminals_(io, opts, link_, network_, logins_,
                                                  [this](frame_kind kind, std::uint32_t subject,
                                                      const std::string &body) { tell_screen(kind, subject, body); }),
          attach_(io, opts, terminals_)
    {
        signals_.add(SIGHUP);  // reads the certificate and key again
        link_.on_each_read([this](bool on) {
            network_.gather(on);
            screen_.gather(on);
        });
    }

    int run()
    {
        if (!opts_.account.empty()) {
            logins_.add_token_login();
            token_ = random_hex(16);
        }
        wait_signal();
        if (!start_screen() || !start_network())
            return 1;
        announce();
        link_.start();
        attach_.start();
        trim_later();
        io_.run();
        finish();
        return status_;
    }

private:
    void trim_later()
    {
        trim_.expires_after(TRIM_EVERY);
        trim_.async_wait([this](error_code ec) {
            if (ec || stopping_)
                return;
            malloc_trim(0);
            trim_later();
        });
    }

    void wait_signal()
    {
        signals_.async_wait([this](error_code ec, int number) {
            if (ec)
                return;
            if (number == SIGCHLD)
                collect();
            else if (number == SIGHUP)
                read_tls_again();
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
            if (pid == network_.pid()) {
                network_.ended();
                network_ended("the network process has ended (" + describe_status(status) + ")");
            } else if (pid == screen_.pid()) {
                screen_.ended();
                screen_ended("the screen process has ended (" + describe_status(status) + ")");
            }
            logins_.collected(pid);
        }
    }

    bool launch(supervised &p, side from, std::function<void(frame &)> on_frame)
    {
        if (p.launch(from, std::move(on_frame)))
            return true;
        stop(1, std::string("no ") + p.noun() + " could be started");
        return false;
    }

    bool may_restart(supervised &p, const std::string &why)
    {
        if (stopping_)
            return false;
        std::string refusal;
        if (p.may_restart(why, refusal))
            return true;
        stop(1, refusal);
        return false;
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
        return true;
    }

    void screen_ended(const std::string &why)
    {
        std::uint32_t stuck = 0;
        if (screen_.reported(stuck) && store_.lose(stuck)) {
            // Its output would hold the next one too: that screen is not
            // kept from now on, and its clients are shown its last output.
            log_line("the screen process was stuck for " + std::to_string(SCREEN_WATCHDOG_SECONDS) +
                " s on the output of screen " + std::to_string(stuck) + ", which is not kept from now on");
        }
        if (!may_restart(screen_, why))
            return;
        terminals_.screen_lost();
        start_screen();
    }

    // Every notice for the screen process goes through the store, which
    // keeps what a new one would be handed, and marks stale the screens
    // whose output a lagging one was not sent.
    void tell_screen(frame_kind kind, std::uint32_t subject, const std::string &body)
    {
        if (kind == frame_kind::client_output) {
            store_.output(subject, body);
            if (store_.is_stale(subject))
                return;
            if (screen_.waiting() > SCREEN_QUEUE_MOST) {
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
            // Its screen lacks what was not sent: none, then; or, for one
            // that is not kept, its last output, said to be so.
            const std::string last = store_.lost_output(subject);
            if (!last.empty()) {
                send_in_pieces(std::string(NOT_KEPT) + last, [this, subject](const std::string &text) {
                    frame piece {frame_kind::client_screen_piece, 0, subject, text, {}};
                    from_screen(piece);
                });
            }
            frame none {frame_kind::client_screen_end, 0, subject, body, {}};
            none.numbers[0] = strtoull(body.c_str(), nullptr, 10);
            from_screen(none);
            return;
        }
        to_screen(kind, subject, body);
    }

    void to_screen(frame_kind kind, std::uint32_t subject, const std::string &body)
    {
        screen_.send(kind, 0, subject, body);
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
            if (screen_.waiting() > SCREEN_QUEUE_MOST / 2) {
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
        } else if (f.kind == frame_kind::checkpoint_end) {
            store_.checkpoint_end(f.subject, f.numbers[0]);
        } else if ((f.subject & PAGE_SCREEN) != 0) {
            terminals_.from_screen(f.subject & ~PAGE_SCREEN, f);
        }
    }

    // The certificate and key, read again: a renewal takes no restart. A
    // pair that does not load leaves the one in use.
    void read_tls_again()
    {
        if (opts_.tls_cert.empty()) {
            log_line("SIGHUP: there is nothing to read again (no --tls-cert)");
            return;
        }
        std::string why;
        if (const auto pair = read_tls_files(opts_, why)) {
            log_line("SIGHUP: the certificate and key are read again");
            network_.send(frame_kind::tls_pair, 0, 0, pair->body().text());
        } else {
            log_line("SIGHUP: the certificate and key are not read again (" + why + "); the ones in use stay");
        }
    }

    void tell_what_is_known()
    {
        if (!opts_.tls_cert.empty()) {
            // First, so that the network process serves nothing before it.
            std::string why;
            if (const auto pair = read_tls_files(opts_, why))
                network_.send(frame_kind::tls_pair, 0, 0, pair->body().text());
            else
                log_line("the certificate and key cannot be read (" + why + ")");
        }
        if (!opts_.account.empty()) {
            const token_login_fields known {logins_.account_of(logins_.token_login()), token_, logins_.token_used()};
            network_.send(frame_kind::token_login, 0, logins_.token_login(), known.body());
        }
        const auto now = clock_type::now();
        for (const auto &[id, login] : logins_.all()) {
            if (login.logged_out || login.cookie.empty())
                continue;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - login.created).count();
            const known_login_fields known {login.account, login.cookie, static_cast<std::uint64_t>(age), login.secret};
            network_.send(frame_kind::known_login, 0, id, known.body());
        }
        terminals_.tell_known();
        // Last, so that the network process knows when it knows everything.
        network_.send(frame_kind::daemon_state, 0, daemon_state(), "");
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
        const std::string url = (opts_.tls_cert.empty() ? "http://" : "https://") + opts_.listen_host + ":" +
            std::to_string(port) + opts_.base_path;
        attach_.page_address(url);
        if (token_.empty())
            printf("open %s\n", url.c_str());
        else
            printf("open %s?token=%s\n", url.c_str(), token_.c_str());  // standard output only, never the log
        fflush(stdout);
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

    // Ends the unprivileged processes, the login checks and every PAM
    // session, each within about a second; what is still there then is
    // killed.
    void finish()
    {
        std::vector<pid_t> ending;  // told to end
        for (const supervised *p : {&network_, &screen_}) {
            if (p->pid() > 0)
                ending.push_back(p->pid());
        }
        for (const pid_t pid : gate_.stop())
            ending.push_back(pid);
        for (const pid_t pid : ending)
            kill(pid, SIGTERM);
        // The session holders end as their sockets close.
        std::vector<pid_t> children = logins_.end_sessions();
        children.insert(children.end(), ending.begin(), ending.end());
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

    void handle(frame &f)
    {
        switch (f.kind) {
        case frame_kind::authenticate:
            gate_.authenticate(f);
            return;
        case frame_kind::proxy_login:
            gate_.proxy_login(f);
            return;
        case frame_kind::open:
            terminals_.open(f);
            return;
        case frame_kind::relay:
        case frame_kind::resize:
            terminals_.forward(f);
            return;
        case frame_kind::close:
            terminals_.close(f);
            return;
        case frame_kind::logout:
            logins_.logout(f);
            return;
        case frame_kind::keep_login:
            logins_.keep_login(f);
            return;
        case frame_kind::consumed:
            terminals_.consumed(f);
            return;
        case frame_kind::shown:
            terminals_.shown(f);
            return;
        case frame_kind::screen:
            terminals_.ask_screen(f);
            return;
        case frame_kind::share:
            terminals_.share(f);
            return;
        case frame_kind::share_view:
            terminals_.share_view(f);
            return;
        default:
            // The table lets no other kind of the network process's through.
            return;
        }
    }

    void daemon_changed(bool up)
    {
        terminals_.daemon_changed(up);
        if (!up)
            attach_.daemon_lost();
        network_.send(frame_kind::daemon_state, 0, daemon_state(), "");
    }

    [[nodiscard]] std::uint32_t daemon_state() const
    {
        if (!link_.connected())
            return DAEMON_DOWN;
        return link_.same_daemon() ? DAEMON_SAME : DAEMON_UP;
    }

    asio::io_context &io_;
    const options &opts_;
    int listener_;
    supervised network_;
    supervised screen_;
    screen_store store_;
    std::unique_ptr<asio::steady_timer> stale_check_;
    asio::steady_timer trim_ {io_};
    std::string token_;  // token mode: what the address printed at start carries
    asio::signal_set signals_;
    daemon_link link_;
    login_book logins_;
    login_gate gate_;
    web_terminals terminals_;
    attach_service attach_;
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
