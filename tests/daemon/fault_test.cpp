// The daemon under faults, bad input and load: it keeps serving, leaks no
// descriptor and leaves no process behind.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

const char general_prefix[] = "parsing request has failed(request: ";

class Faults : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c->fd(), -1); }

    pid_t start_shell(const std::string &session) const { return sandbox::start_shell(daemon.pid(), *c, session); }

    bool served(const std::string &session = "check")
    {
        return c->run(session, "vtalice", "true").find(done_mark) != std::string::npos;
    }

    // Stops the daemon; every shell it had must be reaped by the daemon
    // itself, not left to this process as a zombie.
    void stop_cleanly()
    {
        const std::vector<pid_t> shells = shells_of(daemon.pid());
        daemon.send_signal(SIGTERM);
        const std::optional<int> status = daemon.wait_exit(PATIENCE);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0) << "a sanitizer report ends the daemon with another status";
        for (pid_t shell : shells)
            EXPECT_NE(kill(shell, 0), 0) << "shell " << shell << " was left";
        // What the shells ran dies with their terminals, and comes here to be reaped.
        end_leftover_processes();
    }

    daemon_process daemon;
    std::unique_ptr<client> c = std::make_unique<client>(PATIENCE);
};

TEST_F(Faults, SessionsEndedByEveryRouteLeaveNoDescriptorOrZombie)
{
    // Once the connection is accepted, the daemon holds all it holds at rest.
    const std::size_t accepted = syslog_lines().size();
    c->send("null");
    ASSERT_TRUE(syslog_lines().wait_for("parsing request has failed(request: 4 bytes)", PATIENCE, accepted));
    const std::vector<int> descriptors = proc_fds(daemon.pid());
    int sessions = 0;
    for (int round = 0; sessions < 184; ++round) {
        const std::string id = "r" + std::to_string(round);
        switch (round % 4) {
        case 0:  // the shell exits by itself
            ASSERT_GT(start_shell(id), 0) << id;
            EXPECT_TRUE(c->relay_until_ended(id, "vtalice", "exit\r"));
            break;
        case 1: {  // killed from outside
            const pid_t shell = start_shell(id);
            ASSERT_GT(shell, 0) << id;  // kill(-1) would reach every process
            kill(shell, SIGKILL);
            EXPECT_TRUE(c->relay_until_ended(id, "vtalice"));
            break;
        }
        case 2:  // the shell cannot be started
            c->relay(id, "vtnoshell", "");
            eventually([&] {
                c->relay(id, "vtnoshell", "");
                return children_of(daemon.pid()).empty();
            });
            break;
        default:  // closes its terminal and keeps running
            ASSERT_GT(start_shell(id), 0) << id;
            EXPECT_TRUE(c->relay_until_ended(id, "vtalice", "exec sleep 100 </dev/null >/dev/null 2>&1\r"));
            break;
        }
        ++sessions;
        ASSERT_TRUE(eventually([&] { return children_of(daemon.pid()).empty(); })) << "round " << round;
    }
    // Idle expiry: a full table left alone is swept, then serves again.
    const std::size_t from = syslog_lines().size();
    for (int i = 0; i < 16; ++i, ++sessions)
        start_shell("idle" + std::to_string(i));
    ASSERT_TRUE(syslog_lines().wait_for("session idle15 timed out", 20s, from));
    EXPECT_EQ(log_texts(from).size(), 16u);
    ASSERT_TRUE(eventually([&] { return children_of(daemon.pid()).empty(); }));
    ASSERT_TRUE(served("sweeper"));
    ++sessions;
    EXPECT_EQ(children_of(daemon.pid()).size(), 1u);
    c->relay("sweeper", "vtalice", "exit\r");
    EXPECT_TRUE(eventually([&] { return children_of(daemon.pid()).empty(); }));
    EXPECT_GE(sessions, 200);
    EXPECT_EQ(proc_fds(daemon.pid()), descriptors);

    // The stop sequence ends what is left.
    for (int i = 0; i < 3; ++i)
        start_shell("last" + std::to_string(i));
    stop_cleanly();
}

TEST_F(Faults, ThousandConnectionsReplacedAndDroppedMidway)
{
    const std::string full = request_text("relay", "", "s1", "vtalice");
    for (int i = 0; i < 1000; ++i) {
        client other;
        ASSERT_NE(other.fd(), -1) << i;
        switch (i % 4) {
        case 0:  // dropped at once
            break;
        case 1:  // dropped in the middle of a request
            ::send(other.fd(), full.data(), full.size() / 2, MSG_NOSIGNAL);
            break;
        case 2:  // dropped before reading its answer
            ::send(other.fd(), full.data(), full.size(), MSG_NOSIGNAL);
            break;
        default:  // replaced by the next one while open
            c = std::make_unique<client>();
            break;
        }
    }
    c = std::make_unique<client>();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(c->relay("s1", "vtalice", "").has_value()) << i;
    EXPECT_TRUE(served());
    // A connection dropped with its answer unread may reach the daemon as a
    // reset rather than an end, when the answer came first.
    for (const std::string &line : daemon.log())
        EXPECT_TRUE(line == "NOTICE started" || line.find("ERR json_tokener_parse_verbose has failed(") == 0 ||
            line.find(std::string("ERR ") + general_prefix) == 0 ||
            (line.rfind("ERR main ", 0) == 0 && line.find(", recv: Connection reset by peer") != std::string::npos))
            << line;
    stop_cleanly();
}

// The byte counts of the general lines logged from index from on.
std::vector<std::size_t> refused_sizes(std::size_t from)
{
    std::vector<std::size_t> sizes;
    for (const log_line &line : syslog_lines().lines(from)) {
        std::size_t bytes = 0;
        if (sscanf(line.text.c_str(), "parsing request has failed(request: %zu bytes)", &bytes) == 1)
            sizes.push_back(bytes);
    }
    return sizes;
}

TEST_F(Faults, BadInputIsLoggedUnansweredAndTheConnectionServesOn)
{
    std::mt19937 random(20261218);
    std::vector<std::string> inputs;
    for (int i = 0; i < 20; ++i) {
        std::string bytes(1 + random() % 3000, '\0');
        for (char &ch : bytes)
            ch = static_cast<char>(random() % 255 + 1);  // NUL-free, so the log shows it whole
        inputs.push_back(bytes);
    }
    const std::string valid = request_text("relay", "", "s1", "vtalice");
    for (std::size_t cut = 1; cut < valid.size(); cut += 7)
        inputs.push_back(valid.substr(0, cut));
    inputs.push_back(std::string(64, '[') + std::string(64, ']'));
    inputs.push_back(std::string(10000, '{'));
    inputs.push_back(R"({"cmd": 1e99999999, "data": 123456789012345678901234567890123})");
    inputs.push_back("-99999999999999999999999999999999999999");
    std::string exact = R"({"cmd":"relay","data":")";
    exact += std::string(65536 - exact.size() - 2, 'x') + "\"}";
    inputs.push_back(exact);

    for (const std::string &input : inputs) {
        const std::size_t from = syslog_lines().size();
        c->send(input);
        ASSERT_TRUE(syslog_lines().wait_for(
            [](const log_line &line) { return line.text.rfind(general_prefix, 0) == 0; }, 5s, from))
            << input.substr(0, 100);
        // White space before a request is no part of it.
        const std::size_t refused = input.size() - std::min(input.find_first_not_of(" \t\r\n"), input.size());
        EXPECT_EQ(refused_sizes(from), std::vector<std::size_t> {refused}) << input.substr(0, 100);
        const strings texts = log_texts(from);
        EXPECT_LE(texts.size(), 2u);
        for (const std::string &line : texts)
            EXPECT_EQ(line.rfind("ERR ", 0), 0u) << line.substr(0, 100);
        EXPECT_FALSE(c->receive_answer(10ms).has_value());
    }

    // Longer than one receive: the pieces are requests of their own.
    const std::string longer(150000, 'y');
    const std::size_t from = syslog_lines().size();
    c->send(longer);
    std::size_t joined = 0;
    ASSERT_TRUE(eventually([&] {
        joined = 0;
        for (const std::size_t size : refused_sizes(from)) {
            EXPECT_LE(size, 65536u);
            joined += size;
        }
        return joined >= longer.size();
    }));
    EXPECT_EQ(joined, longer.size());
    EXPECT_FALSE(c->receive_answer(10ms).has_value());
    EXPECT_TRUE(served());
    stop_cleanly();
}

TEST_F(Faults, TenThousandRequestsAcrossSixteenSessions)
{
    for (int i = 0; i < 16; ++i)
        start_shell("s" + std::to_string(i));
    for (int i = 0; i < 10000; ++i) {
        const std::string session = "s" + std::to_string(i % 16);
        switch (i % 10) {
        case 0:
            ASSERT_TRUE(c->relay(session, "vtalice", i % 20 == 0 ? "echo x\r" : "").has_value()) << i;
            break;
        case 1:
        case 2:
        case 3:
            c->send(request_text(
                "wsize", std::to_string(80 + i % 50) + "," + std::to_string(24 + i % 20), session, "vtalice"));
            break;
        case 4:
            c->send(request_text("noop", "", session, "vtalice"));
            break;
        case 5:
            c->send(request_text("relay", "", session, "vtnosuch"));
            break;
        case 6:
            c->send("{\"cmd\": \"relay\", \"data\": [1, {\"a\": null}], \"session_id\": \"" + session + "\"}");
            break;
        default:
            c->send(request_text("wsize", "bad", session, "vtalice"));
            break;
        }
    }
    EXPECT_EQ(children_of(daemon.pid()).size(), 16u);
    stop_cleanly();
}

TEST_F(Faults, StopWhileShellsArePrinting)
{
    std::vector<pid_t> shells;
    for (int i = 0; i < 16; ++i) {
        const std::string id = "s" + std::to_string(i);
        shells.push_back(start_shell(id));
        c->relay(id, "vtalice", "yes 0123456789abcdef\r");
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(c->relay("s" + std::to_string(i), "vtalice", "").has_value());
    // The signal lands while a collection runs; its answer still comes.
    c->send(request_text("relay", "", "s0", "vtalice"));
    daemon.send_signal(SIGTERM);
    EXPECT_TRUE(c->receive_answer().has_value());
    stop_cleanly();
    for (pid_t shell : shells)
        EXPECT_NE(kill(shell, 0), 0) << shell;
}

}  // namespace

namespace {

// The processor time pid has taken so far.
milliseconds cpu_time(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    unsigned long user = 0;
    unsigned long system = 0;
    // After "(comm)": state and 10 fields, then utime and stime.
    sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
    return milliseconds((user + system) * 1000 / static_cast<unsigned long>(sysconf(_SC_CLK_TCK)));
}

// Out of descriptors with a connection waiting, the daemon rests instead of
// failing accept as fast as it can, logs the episode once, and takes the
// connection once it has descriptors again.
TEST(DescriptorLimit, OutOfDescriptorsTheDaemonRestsAndLaterServes)
{
    daemon_process daemon;
    const client first {PATIENCE};
    ASSERT_NE(first.run("s1", "vtalice", "true").find(done_mark), std::string::npos);
    const rlimit limit = take_free_descriptors(daemon.pid());

    const std::size_t from = syslog_lines().size();
    const client second {PATIENCE};  // waits in the backlog
    ASSERT_TRUE(syslog_lines().wait_for("accept: Too many open files", PATIENCE, from));
    const milliseconds before = cpu_time(daemon.pid());
    std::this_thread::sleep_for(2s);  // the span measured, not a wait for anything
    EXPECT_LT(cpu_time(daemon.pid()) - before, 100ms) << "5 % of a processor over 2 s";
    EXPECT_EQ(log_texts(from), (strings {"ERR accept: Too many open files"}));

    ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    EXPECT_NE(second.run("s1", "vtalice", "echo served").find("served\r\n"), std::string::npos);
}

}  // namespace
