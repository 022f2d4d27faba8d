// The daemon's life: start-up, the event loop over the control socket, and
// the stop sequence.

#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "include/constants.h"
#include "include/request.h"
#include "src/core/clock.h"
#include "src/core/control_socket.h"
#include "src/core/log.h"
#include "src/core/signals.h"
#include "src/request/dispatch.h"
#include "src/request/messages.h"
#include "src/terminal/reap.h"
#include "src/terminal/table.h"

namespace {

// Cleared by a stop signal; nothing sets it back.
volatile sig_atomic_t keep_running = 1;

// The output chunk of an answer.
char request_buffer[REQUEST_BUFFER_SIZE + 1];

// What the current connection has sent and the loop has not handled yet: the
// start of a request cut by the end of a read, waiting for its rest until
// cut_deadline. A NUL always follows the held bytes.
char pending[REQUEST_BUFFER_SIZE + 1];
std::size_t pending_len = 0;
long cut_deadline = 0;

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

bool is_separator(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// Relays received together, waiting to be handled as one.
request_batch batch;

// Handles every complete request held, in order, each as if it had come in
// a read of its own; keeps the start of one that the last read cut, unless
// final, when that too is handled, as the malformed request it is. A cut
// request that fills the whole buffer can grow no more, and is final too.
// Relays for distinct sessions in a row go as one batch, which any other
// request ends. Returns false when the connection must be closed.
bool handle_pending(int client_fd, bool final)
{
    std::size_t start = 0;
    bool connected = true;
    while (connected && keep_running != 0) {
        while (start < pending_len && is_separator(pending[start]))
            ++start;
        const std::size_t length = pending_len - start;
        if (length == 0)
            break;
        request parsed {};
        std::size_t used = 0;
        const int result =
            parse_request(pending + start, length, final || length == REQUEST_BUFFER_SIZE, &parsed, &used);
        if (result == PARSE_INCOMPLETE)
            break;
        start += used;
        if (result == 0 && batch_takes(batch, parsed)) {
            add_to_batch(batch, &parsed);
            continue;
        }
        connected = run_batch(batch, client_fd, request_buffer) == 0;
        if (!connected)
            free_request(&parsed);
        else if (result != 0)
            connected = answer_refused(&parsed, client_fd, request_buffer) == 0;
        else if (batch_takes(batch, parsed))
            add_to_batch(batch, &parsed);
        else
            connected = dispatch_request(&parsed, client_fd, request_buffer) == 0;
    }
    if (connected)
        connected = run_batch(batch, client_fd, request_buffer) == 0;
    pending_len = connected ? pending_len - start : 0;
    memmove(pending, pending + start, pending_len);
    pending[pending_len] = '\0';
    return connected;
}

// Ends the current connection; what it cut short is reported first.
void drop_client(int &client_fd)
{
    if (pending_len > 0)
        handle_pending(client_fd, true);
    pending_len = 0;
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

// Receives what the connection sent and handles the requests it completes;
// drops the connection at its end.
void receive_requests(int &client_fd)
{
    char *free_space = pending + pending_len;
    const ssize_t n = recv(client_fd, free_space, REQUEST_BUFFER_SIZE - pending_len, 0);
    if (n < 0)
        syslog(LOG_ERR, "%s %d, recv: %m", "main", __LINE__ - 2);  // the line of recv
    if (n <= 0) {
        drop_client(client_fd);
        return;
    }
    // A NUL byte ends the text of a read: the rest of that read is dropped,
    // and a request it cuts is not waited for.
    const auto *nul = static_cast<const char *>(memchr(free_space, '\0', static_cast<std::size_t>(n)));
    pending_len = static_cast<std::size_t>((nul != nullptr ? nul : free_space + n) - pending);
    pending[pending_len] = '\0';
    if (!handle_pending(client_fd, nul != nullptr)) {
        close_socket(client_fd);
        client_fd = -1;
        return;
    }
    cut_deadline = monotonic_milliseconds() + CUT_REQUEST_WAIT_MS;
}

// How long the loop may wait: a cut request is given up in time.
timeval loop_timeout()
{
    timeval timeout {LOOP_TIMEOUT, 0};
    if (pending_len > 0) {
        const long left = std::max(0L, std::min(cut_deadline - monotonic_milliseconds(), LOOP_TIMEOUT * 1000));
        timeout = {left / 1000, (left % 1000) * 1000};
    }
    return timeout;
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
        collect_listed_shells();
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
        if (client_fd != -1 && FD_ISSET(client_fd, &ready))
            receive_requests(client_fd);
        else if (pending_len > 0 && monotonic_milliseconds() >= cut_deadline)
            handle_pending(client_fd, true);  // the rest did not come in time
    }
    return stop(listen_fd);
}
