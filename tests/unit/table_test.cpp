// Closing a terminal whose shell has already been collected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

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

}  // namespace
