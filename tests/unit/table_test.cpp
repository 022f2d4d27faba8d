// The table on its own: closing a terminal whose shell has already been
// collected, and the clock that idle time is measured on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "src/terminal/table.h"
#include "tests/sandbox/sandbox.h"

namespace {

TEST(CloseTerm, NeverSignalsOrWaitsForACollectedProcessId)
{
    // Stands for whatever process now has the collected shell's id.
    const pid_t unrelated = fork();
    ASSERT_GE(unrelated, 0);
    if (unrelated == 0) {
        pause();
        _exit(0);
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[1]);

    terminal_context &slot = terminal_table[0];
    memset(&slot, 0, sizeof slot);
    strcpy(slot.session_id, "s1");
    slot.pid = unrelated;
    slot.master_fd = pipe_fds[0];
    slot.reaped = true;

    const std::size_t from = sandbox::syslog_lines().size();
    close_term(&slot);
    EXPECT_FALSE(in_use(slot));
    EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1) << "the master is closed";
    EXPECT_EQ(waitpid(unrelated, nullptr, WNOHANG), 0) << "the process was left alone";
    EXPECT_TRUE(sandbox::log_texts(from).empty());

    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
}

// Idle time passes on the monotonic clock, which no step of the wall clock
// moves: a slot active moments ago by that clock is found, not closed, and
// its activity is recorded on the same clock.
TEST(IdleClock, IsTheMonotonicClock)
{
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        pause();
        _exit(0);
    }
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const auto monotonic = [] {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec;
    };

    clear_terminal_table();
    terminal_context &slot = terminal_table[0];
    strcpy(slot.session_id, "s1");
    slot.pid = shell;
    slot.master_fd = pipe_fds[0];
    slot.uid = sandbox::user("vtalice").uid;
    slot.last_active = monotonic() - 5;

    const std::size_t from = sandbox::syslog_lines().size();
    const std::time_t before = monotonic();
    EXPECT_EQ(get_terminal_context("s1", "vtalice"), &slot);
    EXPECT_TRUE(sandbox::log_texts(from).empty()) << "not timed out";
    EXPECT_GE(slot.last_active, before);
    EXPECT_LE(slot.last_active, monotonic());
    EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), 0) << "the shell was left alone";

    slot.session_id[0] = '\0';
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
}

}  // namespace
