// The daemon's life: start-up, the event loop over the control socket, and
// the stop sequence.

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "include/constants.h"
#include "src/core/clock.h"
#include "src/core/control_socket.h"
#include "src/core/log.h"
#include "src/core/request_stream.h"
#include "src/core/signals.h"
#include "src/request/outbox.h"
#include "src/terminal/input.h"
#include "src/terminal/login_records.h"
#include "src/terminal/reap.h"
#include "src/terminal/table.h"
#include "src/terminal/watch.h"

namespace {

// Cleared by a stop signal; nothing sets it back.
volatile sig_atomic_t keep_running = 1;

// Set by SIGCHLD, which is blocked but while the loop waits.
volatile sig_atomic_t child_ended = 0;

void handle_stop_signal(int /*signal_number*/)
{
    keep_running = 0;
}

void handle_child_signal(int /*signal_number*/)
{
    child_ended = 1;
}

int stop(int listen_fd)
{
    close_all_terminals();
    close_socket(listen_fd);
    syslog(LOG_NOTICE, "stopped");
    return 0;
}

// Ends the current connection; what it cut short is reported first. Its
// watches end with it.
void drop_client(int &client_fd)
{
    discard_requests(client_fd);
    close_socket(client_fd);
    client_fd = -1;
    clear_outbox();
    end_all_watches();
}

// Out of descriptors (or kernel memory), accept fails for as long as the
// connection waits: the listening socket rests until then, and the
// episode is logged once.
long accept_resumes_at = 0;  // monotonic milliseconds; 0 while accepting
bool accept_failing = false;

bool out_of_resources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Takes a new connection, which replaces the current one.
void accept_client(int listen_fd, int &client_fd)
{
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
        const int error = errno;
        if (!accept_failing || !out_of_resources(error))
            syslog(LOG_ERR, "accept: %m");
        if (out_of_resources(error)) {
            accept_failing = true;
            accept_resumes_at = monotonic_milliseconds() + ACCEPT_REST_MS;
        }
        return;
    }
    accept_failing = false;
    if (client_fd != -1)
        drop_client(client_fd);
    client_fd = fd;
}

// How long the loop may wait (-1: until something happens): a cut request
// is given up in time, a hung-up shell killed in time and an idle session
// closed in time. Watched sessions and idle shells wake nothing.
timespec loop_timeout()
{
    long until = -1;
    const auto due = [&until](long at) {
        if (at >= 0)
            until = until < 0 ? at : std::min(until, at);
    };
    if (cut_request_waiting())
        due(cut_request_deadline());
    due(next_shell_kill());
    due(next_idle_timeout());
    if (accept_resumes_at != 0)
        due(accept_resumes_at);
    due(outbox_held_until());
    if (until < 0)
        return {-1, 0};
    const long left = std::max(0L, until - monotonic_milliseconds());
    return {left / 1000, (left % 1000) * 1000000};
}

// The descriptors the loop waits on: the listening socket, the connection
// (for requests, and for room while answers wait), and each terminal that
// has keystrokes to take or output a watch wants.
struct loop_fds {
    pollfd fds[2 + MAX_TERMINALS];
    terminal_context *terminals[MAX_TERMINALS];
    int count = 0;
};

void watch_fds(loop_fds &w, int listen_fd, int client_fd)
{
    if (accept_resumes_at != 0 && monotonic_milliseconds() >= accept_resumes_at)
        accept_resumes_at = 0;
    w.fds[0] = {accept_resumes_at != 0 ? -1 : listen_fd, POLLIN, 0};
    // Held answers wait for output, not for room.
    const bool sending = answers_queued() && outbox_held_until() < 0;
    w.fds[1] = {client_fd, static_cast<short>((requests_wait_for_room() ? 0 : POLLIN) | (sending ? POLLOUT : 0)), 0};
    w.count = 0;
    // Each pass starts one slot further on: when the outbox has room for a
    // few answers only, a different terminal comes first each time, so that
    // those that print much do not starve the others.
    static int first = 0;
    first = (first + 1) % MAX_TERMINALS;
    for (int k = 0; k < MAX_TERMINALS; ++k) {
        terminal_context &terminal = terminal_table[(first + k) % MAX_TERMINALS];
        if (!in_use(terminal))
            continue;
        const short events =
            static_cast<short>((terminal.input_len > 0 ? POLLOUT : 0) | (wants_output(terminal) ? POLLIN : 0));
        if (events == 0)
            continue;
        w.fds[2 + w.count] = {terminal.master_fd, events, 0};
        w.terminals[w.count++] = &terminal;
    }
}

// Keystrokes in, watched output out, for every terminal that is ready.
void serve_terminals(const loop_fds &w)
{
    for (int i = 0; i < w.count; ++i) {
        const pollfd &ready = w.fds[2 + i];
        terminal_context *terminal = w.terminals[i];
        if (ready.revents == 0 || !in_use(*terminal))
            continue;
        if ((ready.revents & POLLOUT) != 0)
            write_input(terminal);
        if ((ready.events & POLLIN) != 0 && (ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            pump_output(terminal);
        else if ((ready.revents & (POLLHUP | POLLERR)) != 0)
            clear_input(terminal);  // hung up: nobody will read it, and waiting for room would spin
    }
}

// SIGPIPE ignored, so that a send to a front end that has gone only fails;
// the stop signals caught, with interrupted calls other than waits restarted.
void install_signal_handlers()
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction on_stop { };
    on_stop.sa_handler = handle_stop_signal;
    on_stop.sa_flags = SA_RESTART;
    sigemptyset(&on_stop.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGQUIT})
        sigaction(signal_number, &on_stop, nullptr);

    // Watched shells that end with something else holding their terminal
    // are seen by this alone. Blocked but while the loop waits, so that it
    // never comes between the check and the wait; the shells start with
    // nothing blocked.
    struct sigaction on_child { };
    on_child.sa_handler = handle_child_signal;
    on_child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&on_child.sa_mask);
    sigaction(SIGCHLD, &on_child, nullptr);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
}

}  // namespace

int main()
{
    // Nothing ignored, caught or blocked by whoever started the daemon
    // counts: an ignored SIGCHLD would have the shells reaped behind its back.
    reset_signals();
    setsid();
    open_log();
    syslog(LOG_NOTICE, "started");
    install_signal_handlers();
    // Every quiet wait ends on time, not up to the default 50 us late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    const int listen_fd = open_unix_socket(CONTROL_SOCKET_PATH);
    if (listen_fd < 0) {
        syslog(LOG_ERR, "openning unix socket has failed");
        return 1;
    }
    clear_terminal_table();
    close_orphaned_logins();
    init_request_stream(&keep_running);

    sigset_t waiting_mask;
    sigprocmask(SIG_SETMASK, nullptr, &waiting_mask);
    sigdelset(&waiting_mask, SIGCHLD);

    // Where the daemon waits. The loop's ppoll below is its one wait with
    // nothing to do: on the listening socket, the connection, and the
    // terminals that owe output or take keys, until the first timer is due.
    // Beside it, a request may wait at most a bounded time, with every other
    // terminal and request behind it:
    // - a relay request collects its terminals' output for up to
    //   COLLECTION_LIMIT_MS (relay.cpp), while more relays may join it;
    // - keys for a terminal whose input queue is full wait up to
    //   WRITE_TIMEOUT_MS for room, and the rest is dropped with a log line
    //   (input.cpp);
    // - an untagged answer, or one that finds the queue full, waits up to
    //   ANSWER_SEND_TIMEOUT_MS for the socket to take it (messages.cpp,
    //   outbox.cpp), and the connection is dropped after that.
    // A tagged answer with room is queued and leaves as the socket takes it;
    // while the queue is over its limit, requests rest unread
    // (request_stream.cpp), so that a streaming front end's rarely wait.
    // Holders are reaped with WNOHANG only; nothing waits for a child.
    int client_fd = -1;
    loop_fds w;
    while (keep_running != 0) {
        collect_listed_shells();
        // Also with no request to pass them: a front end that has gone
        // leaves its shells to this.
        close_idle_terminals();
        if (child_ended != 0) {
            child_ended = 0;
            check_watched_shells();
        }
        if (client_fd != -1 && answers_queued())
            send_queued(client_fd);
        if (client_fd != -1 && !resume_requests(client_fd))
            drop_client(client_fd);
        watch_fds(w, listen_fd, client_fd);
        const timespec timeout = loop_timeout();
        const int count =
            ppoll(w.fds, static_cast<nfds_t>(w.count) + 2, timeout.tv_sec < 0 ? nullptr : &timeout, &waiting_mask);
        if (count < 0 && errno == EINTR)
            continue;  // a signal: a child has ended, or a stop
        if (count < 0) {
            syslog(LOG_ERR, "%s %d select: %m", "main", __LINE__ - 5);  // the line of the loop's wait
            sleep(1);
            continue;
        }
        serve_terminals(w);
        // A connection accepted here was not watched, so its first request
        // is received in a later pass.
        if ((w.fds[0].revents & POLLIN) != 0)
            accept_client(listen_fd, client_fd);
        if (client_fd != -1 && client_fd == w.fds[1].fd && (w.fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!receive_requests(client_fd))
                drop_client(client_fd);
        } else if (cut_request_waiting() && monotonic_milliseconds() >= cut_request_deadline()) {
            give_up_cut_request(client_fd);  // the rest did not come in time
        }
    }
    return stop(listen_fd);
}
