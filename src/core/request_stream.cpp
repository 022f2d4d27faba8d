#include "src/core/request_stream.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstring>

#include "include/constants.h"
#include "include/request.h"
#include "src/core/clock.h"
#include "src/request/dispatch.h"
#include "src/request/messages.h"
#include "src/request/outbox.h"

namespace {

const volatile sig_atomic_t *running = nullptr;

// The output chunk of an answer.
char request_buffer[REQUEST_BUFFER_SIZE + 1];

// Received bytes not handled yet, from pending_start to pending_len, with a
// NUL behind them. pending_final: a NUL ended the last read, so a request it
// cut gets no rest.
char pending[REQUEST_BUFFER_SIZE + 1];
std::size_t pending_start = 0;
std::size_t pending_len = 0;
bool pending_final = false;
long cut_deadline = 0;
// Requests wait, unread and unhandled, until the answers queued before them
// leave room: a front end that reads its watches late is not dropped for it.
bool waiting_for_room = false;

// Relays received together, waiting to be handled as one.
request_batch batch;

// A request that arrived while a batch collected and could not join it:
// the next one handled.
request held {};
int held_result = 0;
bool has_held = false;

constexpr int NO_REQUEST = 2;

bool is_separator(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// Receives what the connection sent behind what is held. Returns false when
// the connection has ended or failed.
bool receive_more(int client_fd)
{
    if (pending_start > 0) {
        pending_len -= pending_start;
        memmove(pending, pending + pending_start, pending_len);
        pending_start = 0;
    }
    char *free_space = pending + pending_len;
    const ssize_t n = recv(client_fd, free_space, REQUEST_BUFFER_SIZE - pending_len, 0);
    if (n < 0)
        syslog(LOG_ERR, "%s %d, recv: %m", "main", __LINE__ - 2);  // the line of recv
    if (n <= 0)
        return false;
    // A NUL byte ends the text of a read: the rest of that read is dropped,
    // and a request it cuts is not waited for.
    const auto *nul = static_cast<const char *>(memchr(free_space, '\0', static_cast<std::size_t>(n)));
    pending_len = static_cast<std::size_t>((nul != nullptr ? nul : free_space + n) - pending);
    pending[pending_len] = '\0';
    pending_final = nul != nullptr;
    cut_deadline = monotonic_milliseconds() + CUT_REQUEST_WAIT_MS;
    return true;
}

// The next request: the held one, or the next complete one received.
// Returns parse_request's result, or NO_REQUEST when only white space or a
// request still cut is left. A cut request that fills the whole buffer can
// grow no more, and is final.
int take_request(bool final, request *req)
{
    if (has_held) {
        has_held = false;
        *req = held;
        held = {};
        return held_result;
    }
    while (pending_start < pending_len && is_separator(pending[pending_start]))
        ++pending_start;
    const std::size_t length = pending_len - pending_start;
    if (length == 0)
        return NO_REQUEST;
    std::size_t used = 0;
    const int result = parse_request(
        pending + pending_start, length, final || pending_final || length == REQUEST_BUFFER_SIZE, req, &used);
    if (result == PARSE_INCOMPLETE)
        return NO_REQUEST;
    pending_start += used;
    return result;
}

// What arrives while a batch collects: relays that may join it do;
// the first request that may not is held for after it.
bool receive_joining(void *context)
{
    const int client_fd = *static_cast<const int *>(context);
    if (!receive_more(client_fd))
        return false;  // the loop sees the end once the batch is answered
    for (;;) {
        request req {};
        const int result = take_request(false, &req);
        if (result == NO_REQUEST)
            return true;
        if (result == 0 && batch_takes(batch, req)) {
            add_to_batch(batch, &req);
            continue;
        }
        held = req;
        held_result = result;
        has_held = true;
        return false;
    }
}

// Handles every request held, in order; keeps a cut one unless final.
// Returns false when the connection must be closed.
bool handle_pending(int client_fd, bool final)
{
    int fd = client_fd;
    const batch_arrivals arrivals {client_fd, receive_joining, &fd};
    bool connected = true;
    // Requests received before a stop signal are still answered, however
    // soon after their reading it came; a table's worth at most, then the
    // stop goes on.
    int taken_stopping = 0;
    while (connected) {
        if (batch.count == 0 && !has_held && !outbox_has_room() && *running != 0) {
            waiting_for_room = true;
            break;
        }
        request req {};
        const bool may_take = *running != 0 || taken_stopping++ < MAX_TERMINALS;
        const int result = may_take ? take_request(final, &req) : NO_REQUEST;
        if (result == NO_REQUEST) {
            if (batch.count == 0)
                break;
            // Nothing else waits: relays that come meanwhile may join.
            connected = run_batch(batch, client_fd, request_buffer, *running != 0 ? &arrivals : nullptr) == 0;
            continue;
        }
        if (result == 0 && batch_takes(batch, req)) {
            add_to_batch(batch, &req);
            continue;
        }
        // This request ends the batch, and comes after it.
        connected = run_batch(batch, client_fd, request_buffer) == 0;
        if (!connected)
            free_request(&req);
        else if (result != 0)
            connected = answer_refused(&req, client_fd, request_buffer) == 0;
        else if (batch_takes(batch, req))
            add_to_batch(batch, &req);
        else
            connected = dispatch_request(&req, client_fd, request_buffer) == 0;
    }
    if (!connected)
        discard_requests(-1);
    return connected;
}

}  // namespace

void init_request_stream(const volatile sig_atomic_t *keep_running)
{
    running = keep_running;
}

bool receive_requests(int client_fd)
{
    return receive_more(client_fd) && handle_pending(client_fd, false);
}

bool requests_wait_for_room()
{
    return waiting_for_room;
}

bool resume_requests(int client_fd)
{
    if (!waiting_for_room || !outbox_has_room())
        return true;
    waiting_for_room = false;
    // What is left may be a request cut by a read: its rest, unread while
    // the requests waited, has its time again.
    cut_deadline = monotonic_milliseconds() + CUT_REQUEST_WAIT_MS;
    return handle_pending(client_fd, false);
}

bool cut_request_waiting()
{
    return !waiting_for_room && pending_start < pending_len;
}

long cut_request_deadline()
{
    return cut_deadline;
}

void give_up_cut_request(int client_fd)
{
    handle_pending(client_fd, true);
}

void discard_requests(int client_fd)
{
    if (client_fd >= 0 && cut_request_waiting())
        handle_pending(client_fd, true);
    free_request(&held);
    has_held = false;
    waiting_for_room = false;
    pending_start = 0;
    pending_len = 0;
    pending[0] = '\0';
}
