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
#include "src/terminal/input.h"
#include "src/terminal/login_records.h"
#include "src/terminal/reap.h"
#include "src/terminal/table.h"

namespace {

constexpr int CLOSE_TO_EXIT_TRIES = 50;  // of a millisecond each

void free_slot(terminal_context *terminal)
{
    record_logout(*terminal);
    close(terminal->master_fd);
    terminal->session_id[0] = '\0';
}

// After a failed read: is the shell gone? Returns true when the slot was
// freed, which ends the collection.
bool check_shell(terminal_context *terminal)
{
    const bool collected_before = terminal->reaped;
    int status = 0;
    pid_t reported = collect_holder(terminal, &status);
    // A holder that ends closes the terminal a moment before it can be
    // collected: its status (PAM's refusal) is worth that moment.
    for (int tries = 0; reported == 0 && tries < CLOSE_TO_EXIT_TRIES; ++tries) {
        pause_a_millisecond();
        reported = collect_holder(terminal, &status);
    }
    const bool no_child = collected_before || (reported < 0 && errno == ECHILD);
    if (reported == terminal->pid && WIFSIGNALED(status))
        return false;  // collected; the next read fails as well and frees the slot
    if (no_child || reported == terminal->pid) {
        free_slot(terminal);
        return true;
    }
    // Still running with its terminal closed, or no status to go by: end it,
    // so that nothing is left running or uncollected.
    free_slot(terminal);
    hang_up_shell(terminal->pid);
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
    int status = 0;
    collect_holder(terminal, &status);
    if (terminal->reaped && !buffer_full)
        free_slot(terminal);
}

}  // namespace

char *drop_nuls(char *start, char *end)
{
    if (memchr(start, '\0', static_cast<std::size_t>(end - start)) == nullptr)
        return end;
    return std::remove(start, end, '\0');
}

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
    if (!(terminal->watched && terminal->watch_raw))
        end = drop_nuls(start, end);
    terminal->output_len += static_cast<std::uint32_t>(end - start);
    return count > 0 ? read_result::bytes : read_result::nothing;
}

namespace {

// One terminal's collection within a batch. Waiting comes before every read
// except one right after a read that brought bytes: the master does not
// block, so that read stands for a wait that finds it readable at once, one
// system call fewer while output streams in. Output that is mostly NUL
// bytes, which are dropped, fills the buffer slowly or never: a collection
// also ends once it has read four buffers' worth. Output that trickles in
// never goes quiet: a collection also ends after COLLECTION_LIMIT_MS with
// what it has. Times are in microseconds.
struct collection {
    enum class state { wait, read, last_wait, done } now;
    long wait_until;  // end of the current wait
    long deadline;  // end of the whole collection
    std::size_t budget;
};

constexpr long quiet_us = QUIET_INTERVAL;

void start_wait(collection &c, long now)
{
    c.now = now >= c.deadline ? collection::state::done : collection::state::wait;
    c.wait_until = std::min(now + quiet_us, c.deadline);
}

void start_collection(relay_job &job, collection &c)
{
    const long now = monotonic_microseconds();
    job.buffer_full = false;
    c.budget = 4 * (OUTPUT_CAPACITY - 1);
    c.deadline = now + COLLECTION_LIMIT_MS * 1000;
    start_wait(c, now);
}

// Reads while the terminal has output; ends in a wait, or the collection.
void read_while_ready(relay_job &job, collection &c)
{
    while (c.now == collection::state::read) {
        const read_result result = read_output(job.terminal, c.budget);
        if (result == read_result::slot_freed) {
            c.now = collection::state::done;
        } else if (job.terminal->output_len == OUTPUT_CAPACITY - 1 || c.budget == 0) {
            // A full buffer still ends with one wait.
            job.buffer_full = true;
            c.now = collection::state::last_wait;
            c.wait_until = std::min(monotonic_microseconds(), c.deadline) + quiet_us;
        } else if (result == read_result::nothing) {
            start_wait(c, monotonic_microseconds());
        }
    }
}

}  // namespace

void collect_outputs(relay_job *jobs, int &count, const relay_joiner *joiner)
{
    collection collections[MAX_TERMINALS];
    for (int i = 0; i < count; ++i)
        start_collection(jobs[i], collections[i]);
    bool watching = joiner != nullptr && joiner->fd >= 0;
    for (;;) {
        pollfd waits[MAX_TERMINALS + 1];
        int waiting[MAX_TERMINALS];
        int polled = 0;
        long wake = 0;
        for (int i = 0; i < count; ++i) {
            if (collections[i].now == collection::state::done)
                continue;
            // Keystrokes still queued go in as the terminal takes them.
            const short input = jobs[i].terminal->input_len > 0 ? POLLOUT : 0;
            waits[polled] = {jobs[i].terminal->master_fd, static_cast<short>(POLLIN | input), 0};
            wake = polled == 0 ? collections[i].wait_until : std::min(wake, collections[i].wait_until);
            waiting[polled++] = i;
        }
        if (polled == 0)
            return;
        // More relays that arrive meanwhile may join while there is room.
        const bool watch = watching && count < MAX_TERMINALS;
        if (watch)
            waits[polled] = {joiner->fd, POLLIN, 0};
        const long wait = std::max(0L, wake - monotonic_microseconds());
        const timespec timeout {wait / 1000000, (wait % 1000000) * 1000};
        const auto watched = static_cast<nfds_t>(polled) + (watch ? 1U : 0U);
        if (ppoll(waits, watched, &timeout, nullptr) < 0)
            return;  // a stop signal ends every collection
        const long now = monotonic_microseconds();
        for (int k = 0; k < polled; ++k) {
            collection &c = collections[waiting[k]];
            if ((waits[k].revents & POLLOUT) != 0)
                write_input(jobs[waiting[k]].terminal);
            waits[k].revents &= static_cast<short>(~POLLOUT);
            if (waits[k].revents != 0 && c.now == collection::state::wait) {
                c.now = collection::state::read;
                read_while_ready(jobs[waiting[k]], c);
            } else if (waits[k].revents != 0 || now >= c.wait_until) {
                c.now = collection::state::done;
            }
        }
        if (watch && waits[polled].revents != 0) {
            const int joined = joiner->join(joiner->context, jobs, count, &watching);
            for (; count < joined; ++count)
                start_collection(jobs[count], collections[count]);
        }
    }
}

void finish_relay(relay_job &job)
{
    check_shell_ended(job.terminal, job.buffer_full);
    job.terminal->output[job.terminal->output_len] = '\0';
}

void write_relays(relay_job *jobs, int count)
{
    long deadline = -1;
    for (int i = 0; i < count; ++i) {
        if (jobs[i].data_len == 0)
            continue;
        if (jobs[i].tagged)
            queue_input(jobs[i].terminal, jobs[i].data, jobs[i].data_len);  // its room was checked
        else
            queue_waiting(jobs[i].terminal, jobs[i].data, jobs[i].data_len, deadline);
    }
}
