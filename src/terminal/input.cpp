#include "src/terminal/input.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/core/clock.h"
#include "src/core/log.h"

namespace {

void append(terminal_context *terminal, const char *data, std::size_t len)
{
    if (terminal->input_start + terminal->input_len + len > INPUT_QUEUE_SIZE) {
        memmove(terminal->input, terminal->input + terminal->input_start, terminal->input_len);
        terminal->input_start = 0;
    }
    memcpy(terminal->input + terminal->input_start + terminal->input_len, data, len);
    terminal->input_len += static_cast<std::uint32_t>(len);
}

}  // namespace

void write_input(terminal_context *terminal)
{
    while (terminal->input_len > 0) {
        const ssize_t written =
            write(terminal->master_fd, terminal->input + terminal->input_start, terminal->input_len);
        if (written < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (written <= 0) {
            clear_input(terminal);
            return;
        }
        terminal->input_start += static_cast<std::uint32_t>(written);
        terminal->input_len -= static_cast<std::uint32_t>(written);
    }
    terminal->input_start = 0;
}

bool input_fits(terminal_context *terminal, std::size_t len)
{
    if (len <= input_room(*terminal)) {
        terminal->input_refused = false;
        return true;
    }
    if (!terminal->input_refused)
        syslog(LOG_ERR, "session %s: input queue full", log_text(terminal->session_id).text);
    terminal->input_refused = true;
    return false;
}

void queue_input(terminal_context *terminal, const char *data, std::size_t len)
{
    // Behind nothing, keys go straight in; only what the terminal does not
    // take now is copied, so that the queue's pages are touched only when
    // something waits.
    while (terminal->input_len == 0 && len > 0) {
        const ssize_t written = write(terminal->master_fd, data, len);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return;  // hung up: nobody will read it
        if (written <= 0)
            break;
        data += written;
        len -= static_cast<std::size_t>(written);
    }
    if (len == 0)
        return;
    append(terminal, data, len);
    write_input(terminal);
}

void queue_waiting(terminal_context *terminal, const char *data, std::size_t len, long &deadline)
{
    for (;;) {
        const std::size_t taken = std::min(len, input_room(*terminal));
        queue_input(terminal, data, taken);
        data += taken;
        len -= taken;
        if (len == 0)
            return;
        const long now = monotonic_milliseconds();
        if (deadline < 0)
            deadline = now + WRITE_TIMEOUT_MS;
        pollfd writable {terminal->master_fd, POLLOUT, 0};
        // Timed out, a stop signal, or a terminal that has hung up.
        if (now >= deadline || poll(&writable, 1, static_cast<int>(deadline - now)) <= 0 ||
            (writable.revents & POLLOUT) == 0)
            break;
    }
    syslog(LOG_WARNING, "session %s: %zu bytes of input dropped", log_text(terminal->session_id).text, len);
}
