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

// Slot 0 in use by session s1, with a waiting child for its pid and one end
// of a pipe for its master.
class Slot : public testing::Test {
protected:
    void SetUp() override
    {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pause();
            _exit(0);
        }
        ASSERT_EQ(pipe(pipe_fds), 0);
        clear_terminal_table();
        strcpy(slot.session_id, "s1");
        slot.pid = child;
        slot.master_fd = pipe_fds[0];
        slot.uid = sandbox::user("vtalice").uid;
        from = sandbox::syslog_lines().size();
    }
    void TearDown() override
    {
        slot.session_id[0] = '\0';
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    pid_t child = -1;
    int pipe_fds[2] = {-1, -1};
    terminal_context &slot = terminal_table[0];
    std::size_t from = 0;
};

std::time_t monotonic_now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// The child stands for whatever process now has the collected shell's id.
TEST_F(Slot, CloseTermNeverSignalsOrWaitsForACollectedProcessId)
{
    slot.reaped = true;
    close_term(&slot);
    EXPECT_FALSE(in_use(slot));
    EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1) << "the master is closed";
    pipe_fds[0] = -1;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the process was left alone";
    EXPECT_TRUE(sandbox::log_texts(from).empty());
}

// Idle time passes on the monotonic clock, which no step of the wall clock
// moves: a slot active moments ago by that clock is found, not closed, and
// its activity is recorded on the same clock.
TEST_F(Slot, IdleTimeIsOnTheMonotonicClock)
{
    slot.last_active = monotonic_now() - 5;
    const std::time_t before = monotonic_now();
    EXPECT_EQ(get_terminal_context("s1", "vtalice"), &slot);
    EXPECT_TRUE(sandbox::log_texts(from).empty()) << "not timed out";
    EXPECT_GE(slot.last_active, before);
    EXPECT_LE(slot.last_active, monotonic_now());
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the shell was left alone";
}

}  // namespace
