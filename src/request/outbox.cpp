#include "src/request/outbox.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "include/constants.h"
#include "include/protocol.h"
#include "src/core/clock.h"

namespace {

// Room for the limit and one answer beyond it, the longest there is, and
// the end of a stream that is closed (an empty chunk) beyond that.
constexpr std::size_t STREAM_END_SIZE = 6 * TAG_MAX_SIZE + 64;
char queued[ANSWER_QUEUE_LIMIT + ANSWER_TEXT_SIZE + STREAM_END_SIZE];
std::size_t queued_start = 0;
std::size_t queued_len = 0;
long held_until = -1;  // monotonic ms; -1: not held

// Sends what the socket takes now. Returns false on EAGAIN with bytes left;
// a connection that fails is left to the loop, which sees it end.
bool send_now(int fd)
{
    while (queued_len > 0) {
        const ssize_t sent = send(fd, queued + queued_start, queued_len, MSG_DONTWAIT);
        if (sent > 0) {
            queued_start += static_cast<std::size_t>(sent);
            queued_len -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN) {
            clear_outbox();
            return true;
        }
        return false;
    }
    queued_start = 0;
    return true;
}

// Where the next answer or frame goes, the longest there is: the queue is
// moved to the buffer's start when it would not fit behind it.
char *queue_end()
{
    if (queued_start + queued_len + ANSWER_TEXT_SIZE + STREAM_END_SIZE > sizeof queued) {
        memmove(queued, queued + queued_start, queued_len);
        queued_start = 0;
    }
    return queued + queued_start + queued_len;
}

}  // namespace

bool outbox_has_room()
{
    return queued_len <= ANSWER_QUEUE_LIMIT;
}

void queue_answer(const char *chunk, std::size_t chunk_len, const answer_extras &extras)
{
    queued_len += write_answer(queue_end(), chunk, chunk_len, extras);
}

void queue_frame(const char *chunk, std::size_t chunk_len, const char *tag, std::size_t tag_len)
{
    char *const start = queue_end();
    char *out = start;
    *out++ = RAW_FRAME_MARK;
    *out++ = static_cast<char>(tag_len);
    memcpy(out, tag, tag_len);
    out += tag_len;
    for (int shift = 24; shift >= 0; shift -= 8)
        *out++ = static_cast<char>(chunk_len >> shift);
    memcpy(out, chunk, chunk_len);
    queued_len += static_cast<std::size_t>(out - start) + chunk_len;
}

void hold_until_output(long deadline)
{
    held_until = deadline;
}

void output_queued()
{
    held_until = -1;
}

long outbox_held_until()
{
    if (held_until >= 0 && monotonic_milliseconds() >= held_until)
        held_until = -1;
    return held_until;
}

void send_queued(int fd)
{
    if (outbox_held_until() < 0)
        send_now(fd);
}

bool send_all_queued(int fd, long &deadline)
{
    while (!send_now(fd)) {
        const long now = monotonic_milliseconds();
        if (deadline < 0)
            deadline = now + ANSWER_SEND_TIMEOUT_MS;
        pollfd writable {fd, POLLOUT, 0};
        if (now >= deadline || poll(&writable, 1, static_cast<int>(deadline - now)) <= 0)
            return false;
    }
    return true;
}

bool answers_queued()
{
    return queued_len > 0;
}

void clear_outbox()
{
    queued_start = 0;
    queued_len = 0;
    held_until = -1;
}
