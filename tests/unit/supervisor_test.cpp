// The monitor's supervision of an unprivileged process: a real child on a
// socket pair of frames.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "web/server/monitor/supervisor.h"

namespace {

using namespace vostrel::web;

// Starts a child that writes what to its channel, then waits to be ended
// (or ends at once, when what is empty).
process_starter child_writing(std::string what)
{
    return [what = std::move(what)](int *channel, int *report) -> pid_t {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
            return -1;
        const pid_t child = fork();
        if (child == 0) {
            if (what.empty())
                _exit(0);
            if (write(ends[1], what.data(), what.size()) < 0)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ends[1]);
        *channel = ends[0];
        *report = -1;
        return child;
    };
}

// How the child ended, within 10 s; it is ended here if it has not.
int ending(boost::asio::io_context &io, pid_t child)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child was not ended";
            return status;
        }
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return status;
}

TEST(Supervisor, AProcessThatSendsAFrameNotItsOwnIsEnded)
{
    std::string frames;
    put_frame(frames, frame_kind::relay, 1, 7, "ok");  // the network process's own
    put_frame(frames, frame_kind::output, 0, 7, "forged");  // the monitor's
    boost::asio::io_context io;
    supervised process(io, "test process", child_writing(frames));
    std::vector<frame_kind> taken;
    ASSERT_TRUE(process.launch(side::network, [&taken](frame &f) { taken.push_back(f.kind); }));
    const int status = ending(io, process.pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
    EXPECT_EQ(taken, std::vector<frame_kind> {frame_kind::relay});
}

TEST(Supervisor, AProcessThatEndsIsStartedAgainAFewTimesAMinuteAtMost)
{
    boost::asio::io_context io;
    supervised process(io, "test process", child_writing(""));
    ASSERT_TRUE(process.launch(side::network, [](frame &) {}));
    std::string refusal;
    int restarts = 0;
    for (;;) {
        const int status = ending(io, process.pid());
        process.ended();
        if (!process.may_restart("the test process ended with " + describe_status(status), refusal))
            break;
        ASSERT_TRUE(process.launch(side::network, [](frame &) {}));
        ++restarts;
    }
    EXPECT_EQ(restarts, 4);
    EXPECT_EQ(refusal, "the test process ended with status 0, the 5th within a minute; stopping");
    EXPECT_EQ(process.generation(), 5U);
}

}  // namespace
