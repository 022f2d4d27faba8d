#include "src/terminal/relay.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "src/core/clock.h"
#include "src/request/messages.h"
#include "src/terminal/reap.h"
#include "src/terminal/table.h"

namespace {

// Writes while the terminal takes bytes, for WRITE_TIMEOUT_MS at most: a
// foreground program that reads nothing must not hold the daemon. What is
// not taken by then, or when the write fails, is dropped.
void write_keystrokes(int master_fd, const char *data, std::size_t len)
{
    long deadline = -1;
    while (len > 0) {
        const ssize_t written = write(master_fd, data, len);
        if (written > 0) {
            data += written;
            len -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN)
            return;
        const long now = monotonic_milliseconds();
        if (deadline < 0)
            deadline = now + WRITE_TIMEOUT_MS;
        if (now >= deadline)
            return;
        pollfd writable {master_fd, POLLOUT, 0};
        if (poll(&writable, 1, static_cast<int>(deadline - now)) <= 0)
            return;  // timed out, or a stop signal
    }
}

// Waits QUIET_INTERVAL at most for output, and never past deadline; false
// on timeout or failure.
bool wait_for_output(int master_fd, long deadline)
{
    const long left = deadline - monotonic_milliseconds();
    if (left <= 0)
        return false;
    pollfd readable {master_fd, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(std::min(left, QUIET_INTERVAL / 1000))) > 0;
}

void free_slot(terminal_context *terminal)
{
    close(terminal->master_fd);
    terminal->session_id[0] = '\0';
}

// After a failed read: is the shell gone? Returns true when the slot was
// freed, which ends the collection.
bool check_shell(terminal_context *terminal)
{
    int status = 0;
    const pid_t reported = terminal->reaped ? -1 : waitpid(terminal->pid, &status, WNOHANG);
    const bool no_child = terminal->reaped || (reported < 0 && errno == ECHILD);
    if (reported == terminal->pid && WIFSIGNALED(status)) {
        // Collected; the next read fails as well and frees the slot.
        terminal->reaped = true;
        return false;
    }
    if (no_child || reported == terminal->pid) {
        free_slot(terminal);
        return true;
    }
    // Still running with its terminal closed, or no status to go by: end it,
    // so that nothing is left running or uncollected.
    free_slot(terminal);
    kill(terminal->pid, SIGKILL);
    collect_killed_shell(terminal->pid);
    return true;
}

// After a collection: a shell that has ended while something else (a
// background job) still holds its terminal is never seen by a failed read.
// Its slot is closed, which hangs the terminal up for whatever held it. Not
// while more output waits, which the next request still collects.
void check_shell_ended(terminal_context *terminal, bool buffer_full)
{
    if (!in_use(*terminal))
        return;
    if (!terminal->reaped && waitpid(terminal->pid, nullptr, WNOHANG) == terminal->pid)
        terminal->reaped = true;
    if (terminal->reaped && !buffer_full)
        free_slot(terminal);
}

enum class read_result { bytes, nothing, slot_freed };

// One read into the slot, NUL bytes dropped; the budget shrinks by what was
// read.
read_result read_output(terminal_context *terminal, std::size_t &budget)
{
    char *start = terminal->output + terminal->output_len;
    const ssize_t count =
        read(terminal->master_fd, start, std::min(OUTPUT_CAPACITY - 1 - terminal->output_len, budget));
    if (count < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return read_result::nothing;
        return check_shell(terminal) ? read_result::slot_freed : read_result::nothing;
    }
    budget -= static_cast<std::size_t>(count);
    char *end = start + count;
    if (memchr(start, '\0', static_cast<std::size_t>(count)) != nullptr)
        end = std::remove(start, end, '\0');
    terminal->output_len += static_cast<std::uint32_t>(end - start);
    return count > 0 ? read_result::bytes : read_result::nothing;
}

}  // namespace

// Waiting comes before every read except one right after a read that brought
// bytes: the master does not block, so that read stands for a wait that finds
// it readable at once, one system call fewer while output streams in.
// Output that is mostly NUL bytes, which are dropped, fills the buffer
// slowly or never: a collection also ends once it has read four buffers' worth.
// Output that trickles in never goes quiet: a collection also ends after
// COLLECTION_LIMIT_MS with what it has.
bool collect_output(terminal_context *terminal)
{
    const long deadline = monotonic_milliseconds() + COLLECTION_LIMIT_MS;
    if (!wait_for_output(terminal->master_fd, deadline))
        return false;
    std::size_t budget = 4 * (OUTPUT_CAPACITY - 1);
    for (;;) {
        const read_result result = read_output(terminal, budget);
        if (result == read_result::slot_freed)
            return false;
        if (terminal->output_len == OUTPUT_CAPACITY - 1 || budget == 0) {
            // A full buffer still ends with one wait.
            wait_for_output(terminal->master_fd, deadline + QUIET_INTERVAL / 1000);
            return true;
        }
        if (result == read_result::nothing && !wait_for_output(terminal->master_fd, deadline))
            return false;
    }
}

int run_relay(terminal_context *terminal, const char *data, std::size_t data_len, int client_fd, char *buffer)
{
    if (data_len > 0)
        write_keystrokes(terminal->master_fd, data, data_len);
    check_shell_ended(terminal, collect_output(terminal));
    terminal->output[terminal->output_len] = '\0';
    split_output(terminal, buffer);
    return prepare_answer(client_fd, buffer) == ANSWER_CONNECTION_LOST ? -1 : 0;
}
