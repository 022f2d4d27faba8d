// The daemon's life: start-up, the event loop over the control socket, and
// the stop sequence.

#include <sys/prctl.h>
#include <sys/select.h>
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
#include "src/terminal/reap.h"
#include "src/terminal/table.h"

namespace {

// Cleared by a stop signal; nothing sets it back.
volatile sig_atomic_t keep_running = 1;

void handle_stop_signal(int /*signal_number*/)
{
    keep_running = 0;
}

int stop(int listen_fd)
{
    close_all_terminals();
    close_socket(listen_fd);
    syslog(LOG_NOTICE, "stopped");
    return 0;
}

// Ends the current connection; what it cut short is reported first.
void drop_client(int &client_fd)
{
    discard_requests(client_fd);
    close_socket(client_fd);
    client_fd = -1;
}

// Takes a new connection, which replaces the current one.
void accept_client(int listen_fd, int &client_fd)
{
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
        syslog(LOG_ERR, "accept: %m");
        return;
    }
    if (client_fd != -1)
        drop_client(client_fd);
    client_fd = fd;
}

// How long the loop may wait: a cut request is given up in time, and a
// hung-up shell killed in time.
timeval loop_timeout()
{
    long until = monotonic_milliseconds() + LOOP_TIMEOUT * 1000;
    if (cut_request_waiting())
        until = std::min(until, cut_request_deadline());
    if (const long kill_at = next_shell_kill(); kill_at >= 0)
        until = std::min(until, kill_at);
    const long left = std::max(0L, until - monotonic_milliseconds());
    return {left / 1000, (left % 1000) * 1000};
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
    init_request_stream(&keep_running);

    int client_fd = -1;
    while (keep_running != 0) {
        collect_listed_shells();
        // Also with no request to pass them: a front end that has gone
        // leaves its shells to this.
        close_idle_terminals();
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listen_fd, &ready);
        if (client_fd != -1)
            FD_SET(client_fd, &ready);
        timeval timeout = loop_timeout();

        const int count = select(FD_SETSIZE, &ready, nullptr, nullptr, &timeout);
        if (count < 0 && errno != EINTR)
            syslog(LOG_ERR, "%s %d select: %m", "main", __LINE__ - 2);  // the line of select
        if (count < 0) {
            sleep(1);
            continue;
        }
        // A connection accepted here was not watched, so its first request
        // is received in a later pass.
        if (FD_ISSET(listen_fd, &ready))
            accept_client(listen_fd, client_fd);
        if (client_fd != -1 && FD_ISSET(client_fd, &ready)) {
            if (!receive_requests(client_fd))
                drop_client(client_fd);
        } else if (cut_request_waiting() && monotonic_milliseconds() >= cut_request_deadline()) {
            give_up_cut_request(client_fd);  // the rest did not come in time
        }
    }
    return stop(listen_fd);
}
