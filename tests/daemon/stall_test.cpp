// Nothing stalls the daemon and nothing is lost: requests that share a read
// or are cut by one, a front end that stops reading, shells that hold on to
// their end, and a second daemon.

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

class Stalls : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c->fd(), -1); }

    pid_t start_shell(const std::string &session) const { return sandbox::start_shell(daemon.pid(), *c, session); }

    bool served(const client &on, const std::string &session = "check") const
    {
        return on.run(session, "vtalice", "true").find(done_mark) != std::string::npos;
    }

    // Within a bound, however loaded the machine: a stop that waits on a
    // stalled front end or a held shell would never come.
    void stops_cleanly()
    {
        daemon.send_signal(SIGTERM);
        const std::optional<int> status = daemon.wait_exit(PATIENCE);
        ASSERT_TRUE(status.has_value()) << "still running long after SIGTERM";
        EXPECT_EQ(*status, 0);
        EXPECT_EQ(daemon.log().back(), "NOTICE stopped");
    }

    daemon_process daemon;
    std::unique_ptr<client> c = std::make_unique<client>(PATIENCE);
};

std::string relay(const std::string &data, const std::string &session)
{
    return request_text("relay", data, session, "vtalice");
}

// Reads what the daemon sent until it closes its end, within timeout.
bool drains_to_end(int fd, milliseconds timeout)
{
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The decoded answers of texts, in order.
strings decoded(const strings &texts)
{
    strings answers;
    for (const std::string &text : texts)
        answers.push_back(answer_text(text).value_or("(not an answer)"));
    return answers;
}

TEST_F(Stalls, RequestsThatShareASendAreEachHandledInOrder)
{
    start_shell("s1");
    start_shell("s2");
    c->send(request_text("wsize", "91,17", "s1", "vtalice") + relay("stty size\r", "s1"));
    const strings first = decoded(c->receive_answers(1));
    ASSERT_EQ(first.size(), 1u) << "the relay behind a wsize is answered";
    std::string size = first[0];
    if (size.find("17 91\r\n") == std::string::npos)
        size += c->relay_until("s1", "vtalice", "", "17 91\r\n");
    EXPECT_NE(size.find("17 91\r\n"), std::string::npos) << "the relay behind a wsize is not lost: " << size;

    // Let both prompts go out, so that each answer below holds its command.
    c->relay_until("s1", "vtalice", "", "never printed", 200ms);
    c->relay_until("s2", "vtalice", "", "never printed", 200ms);

    c->send(relay("echo on''e\r", "s1") + "\n \r\n" + relay("echo tw''o\r", "s2") + "\t\n");
    const strings answers = decoded(c->receive_answers(2));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].find("one"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("two"), std::string::npos) << answers[1];
    EXPECT_FALSE(c->receive_answer(100ms).has_value());

    // Garbage behind a request is refused after the request was served.
    const std::size_t from = syslog_lines().size();
    c->send(relay("", "s1") + " xyz{");
    EXPECT_EQ(c->receive_answers(1).size(), 1u);
    ASSERT_TRUE(syslog_lines().wait_for("parsing request has failed(request: 4 bytes)", PATIENCE, from));
    EXPECT_EQ(log_texts(from),
        (strings {"ERR json_tokener_parse_verbose has failed(unexpected character)",
            "ERR parsing request has failed(request: 4 bytes)"}));

    // A NUL ends what a read brings, as it ended a request text before.
    c->send(relay("", "s1") + std::string("\0garbage", 8));
    EXPECT_EQ(c->receive_answers(1).size(), 1u);
    EXPECT_FALSE(c->receive_answer(200ms).has_value());
    EXPECT_EQ(log_texts(from).size(), 2u) << "nothing more logged";
}

TEST_F(Stalls, RequestCutByTheEndOfAReadIsCompletedOrReported)
{
    start_shell("s1");
    c->relay_until("s1", "vtalice", "", "never printed", 200ms);
    const std::string request = relay("echo jo''ined\r", "s1");
    const std::size_t from = syslog_lines().size();
    c->send(request.substr(0, 20));
    std::this_thread::sleep_for(20ms);
    c->send(request.substr(20));
    const strings answers = decoded(c->receive_answers(2, 1s));
    ASSERT_EQ(answers.size(), 1u) << "handled once";
    EXPECT_NE(answers[0].find("joined"), std::string::npos) << answers[0];
    EXPECT_TRUE(log_texts(from).empty());

    // With no rest to come, what came is the malformed request it is.
    c->send(request.substr(0, 30));
    ASSERT_TRUE(syslog_lines().wait_for("parsing request has failed(request: 30 bytes)", PATIENCE, from));
    EXPECT_EQ(log_texts(from),
        (strings {"ERR json_tokener_parse_verbose has failed(unexpected end of data)",
            "ERR parsing request has failed(request: 30 bytes)"}));
    EXPECT_FALSE(c->receive_answer(100ms).has_value());
    EXPECT_TRUE(served(*c));
}

TEST_F(Stalls, FrontEndThatStopsReadingIsDroppedAndTheNextOneServed)
{
    start_shell("flood");
    std::string requests = relay("yes abcdefghijklmnopqrstuvwxyz\r", "flood");
    for (int i = 0; i < 40; ++i)
        requests += relay("", "flood");
    // Sent and never read: the answers fill the socket.
    ASSERT_EQ(::send(c->fd(), requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    ASSERT_TRUE(syslog_lines().wait_for("sending answer has failed, connection closed", PATIENCE, daemon.log_start()));
    EXPECT_TRUE(drains_to_end(c->fd(), 5s));

    const client next {PATIENCE};
    ASSERT_NE(next.fd(), -1);
    EXPECT_TRUE(served(next));

    // Stalled again, and stopped while it waits for room.
    ASSERT_EQ(::send(next.fd(), requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::this_thread::sleep_for(300ms);
    stops_cleanly();
}

// A process of the shell's own account seizes the shell and never waits for
// it: once the shell has ended, its parent cannot collect it.
pid_t hold_with_tracer(pid_t shell, const account &owner)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t tracer = fork();
    if (tracer == 0) {
        close(ready[0]);
        const char seized =
            setgid(owner.gid) == 0 && setuid(owner.uid) == 0 && ptrace(PTRACE_SEIZE, shell, nullptr, nullptr) == 0
            ? 'y'
            : 'n';
        if (write(ready[1], &seized, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char seized = 'n';
    const bool ok = read(ready[0], &seized, 1) == 1 && seized == 'y';
    close(ready[0]);
    if (!ok && tracer > 0) {
        kill(tracer, SIGKILL);
        waitpid(tracer, nullptr, 0);
    }
    return ok ? tracer : -1;
}

TEST_F(Stalls, ShellHeldByATracerHoldsNobody)
{
    const pid_t shell = start_shell("held");
    ASSERT_GT(shell, 0);
    const pid_t tracer = hold_with_tracer(shell, user("vtalice"));
    if (tracer < 0 && under_emulation())
        GTEST_SKIP() << "qemu's user-mode emulator does not pass ptrace on to the kernel";
    ASSERT_GT(tracer, 0);
    c->relay("held", "vtalice", "exit\r");
    // The shell is gone; whatever the daemon does with its zombie, other
    // sessions are served, and a new shell starts for the same session.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(c->relay("held", "vtalice", "", 3s).has_value()) << i;
    EXPECT_TRUE(served(*c));
    EXPECT_NE(c->run("held", "vtalice", "echo pid=$$").find("pid="), std::string::npos);
    stops_cleanly();
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
}

TEST_F(Stalls, TricklingOutputEndsEachCollectionSoon)
{
    start_shell("trickle");
    start_shell("other");
    c->relay("trickle", "vtalice", "while :; do printf x; sleep 0.005; done\r");
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::optional<std::string> answer = c->relay("trickle", "vtalice", "");
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(answer.has_value());
        // Its limit is 100 ms; one that waited for quiet would never end.
        EXPECT_LT(took, 10s) << "a collection that never goes quiet still ends";
        EXPECT_TRUE(served(*c, "other")) << i;
    }
}

TEST_F(Stalls, ShellThatExitsWhileAJobHoldsItsTerminalFreesItsSlot)
{
    const pid_t shell = start_shell("s1");
    ASSERT_GT(shell, 0);
    c->relay("s1", "vtalice", "sleep 30 & exit\r");
    EXPECT_TRUE(eventually([&] {
        c->relay("s1", "vtalice", "");
        const std::vector<pid_t> shells = shells_of(daemon.pid());
        return std::find(shells.begin(), shells.end(), shell) == shells.end();
    }));
    const std::string output = c->run("s1", "vtalice", "echo pid=$$");
    EXPECT_NE(output.find("pid="), std::string::npos) << output;
    EXPECT_EQ(output.find("pid=" + std::to_string(shell)), std::string::npos) << "a new shell";
}

TEST_F(Stalls, SecondDaemonIsRefusedWhileTheFirstServes)
{
    ASSERT_TRUE(served(*c));
    daemon_process second;
    const std::optional<int> status = second.wait_exit(PATIENCE);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    strings lines;
    for (const log_line &line : syslog_lines().lines(second.log_start())) {
        if (line.pid == second.pid())
            lines.push_back(line.text);
    }
    EXPECT_EQ(
        lines, (strings {"started", "bind socket error: Address already in use", "openning unix socket has failed"}));
    // Its probe replaced the first daemon's connection, as any new one does.
    EXPECT_TRUE(c->sees_end_of_stream(3s));
    const client again {5s};
    EXPECT_TRUE(served(again));
}

}  // namespace
