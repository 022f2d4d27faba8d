// The daemon's life: start-up, the event loop over the control socket, and
// the stop sequence.

#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "include/constants.h"
#include "include/request.h"
#include "src/core/control_socket.h"
#include "src/core/log.h"
#include "src/core/signals.h"
#include "src/request/dispatch.h"
#include "src/request/messages.h"
#include "src/terminal/table.h"

namespace {

// Cleared by a stop signal; nothing sets it back.
volatile sig_atomic_t keep_running = 1;

// Received request text, then the output chunk of its answer.
char request_buffer[REQUEST_BUFFER_SIZE + 1];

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

// Takes a new connection, which replaces the current one.
void accept_client(int listen_fd, int &client_fd)
{
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) {
        syslog(LOG_ERR, "accept: %m");
        return;
    }
    if (client_fd != -1)
        close_socket(client_fd);
    client_fd = fd;
}

// Receives one request text and hands it on; drops the connection at its end.
void receive_request(int &client_fd)
{
    const ssize_t n = recv(client_fd, request_buffer, REQUEST_BUFFER_SIZE, 0);
    if (n < 0)
        syslog(LOG_ERR, "%s %d, recv: %m", "main", __LINE__ - 2);  // the line of recv
    if (n <= 0) {
        close_socket(client_fd);
        client_fd = -1;
        return;
    }
    request_buffer[n] = '\0';

    request parsed {};
    if (parse_request(request_buffer, &parsed) < 0)
        return;
    dispatch_request(&parsed, client_fd, request_buffer);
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

    const int listen_fd = open_unix_socket(CONTROL_SOCKET_PATH);
    if (listen_fd < 0) {
        syslog(LOG_ERR, "openning unix socket has failed");
        return 1;
    }
    clear_terminal_table();

    int client_fd = -1;
    while (keep_running != 0) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listen_fd, &ready);
        if (client_fd != -1)
            FD_SET(client_fd, &ready);
        timeval timeout {LOOP_TIMEOUT, 0};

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
        if (client_fd != -1 && FD_ISSET(client_fd, &ready))
            receive_request(client_fd);
    }
    return stop(listen_fd);
}
