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

// Writes what the terminal takes now of data; the bytes it took, or -1
// when it has hung up and nobody will read them.
ssize_t write_now(int master_fd, const char *data, std::size_t len)
{
    std::size_t taken = 0;
    while (taken < len) {
        const ssize_t written = write(master_fd, data + taken, len - taken);
        if (written > 0)
            taken += static_cast<std::size_t>(written);
        else if (written < 0 && errno == EINTR)
            continue;
        else if (written < 0 && errno != EAGAIN)
            return -1;
        else
            break;
    }
    return static_cast<ssize_t>(taken);
}

}  // namespace

void write_input(terminal_context *terminal)
{
    const ssize_t taken = write_now(terminal->master_fd, terminal->input + terminal->input_start, terminal->input_len);
    if (taken < 0) {
        clear_input(terminal);
        return;
    }
    terminal->input_len -= static_cast<std::uint32_t>(taken);
    terminal->input_start = terminal->input_len == 0 ? 0 : terminal->input_start + static_cast<std::uint32_t>(taken);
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
    if (terminal->input_len > 0) {
        append(terminal, data, len);
        write_input(terminal);
        return;
    }
    // Behind nothing, keys go straight in; only what the terminal does not
    // take now is copied, so that the queue's pages are touched only when
    // something waits.
    const ssize_t taken = write_now(terminal->master_fd, data, len);
    if (taken >= 0)
        append(terminal, data + taken, len - static_cast<std::size_t>(taken));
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
