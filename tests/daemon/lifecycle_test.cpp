// Start-up, the stop signals, the control socket and the connection rules,
// seen from outside the real daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

// Runs the real daemon and checks it by its exit status, its log and the file at the socket path.
// Most tests wait until it listens, then send a signal or write to a connection; the directory
// test instead waits for a failed start. Where a whole log is compared, an extra line fails the
// test as surely as a missing one. The Connection tests share a helper that compares only what was
// logged after its own request.
constexpr const char socket_path[] = "/var/run/vostrel.socket";

TEST(Lifecycle, StartedIsTheFirstLineUnderTheDaemonsIdentity)
{
    daemon_process daemon;
    ASSERT_TRUE(daemon.wait_listening());
    const std::vector<log_line> lines = syslog_lines().lines(daemon.log_start());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "started");
    EXPECT_EQ(lines[0].level, LOG_NOTICE);
    // LOG_DAEMON is already shifted past the three level bits, while log_line holds the bare
    // facility number.
    EXPECT_EQ(lines[0].facility << 3, LOG_DAEMON);
    EXPECT_EQ(lines[0].ident, "vostreld");
    EXPECT_EQ(lines[0].pid, daemon.pid());
}

// Carries only the signal number; the daemon is started in the test body.
class StopSignal : public testing::TestWithParam<int> { };

TEST_P(StopSignal, StopsInOrderAndLeavesTheSocketFile)
{
    daemon_process daemon;
    // A signal sent sooner could arrive before the daemon has arranged to handle it, and end it by
    // the default action.
    ASSERT_TRUE(daemon.wait_listening());
    daemon.send_signal(GetParam());
    const std::optional<int> status = daemon.wait_exit(PATIENCE);
    ASSERT_TRUE(status.has_value());
    // Tells a normal exit from death by the signal, for which WEXITSTATUS would mean nothing.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(daemon.log(), (strings {"NOTICE started", "NOTICE stopped"}));
    struct stat file { };
    EXPECT_EQ(lstat(socket_path, &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    // The file is still there, so it is the missing listener that makes the connection fail.
    EXPECT_EQ(client().fd(), -1) << "nothing listens any more";
}

// sigabbrev_np gives the name without SIG, so the instances end in TERM, INT and QUIT, which are
// valid in a test name.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT, SIGQUIT),
    [](const testing::TestParamInfo<int> &signal_info) { return std::string(sigabbrev_np(signal_info.param)); });

TEST(Lifecycle, SecondStopSignalChangesNothing)
{
    daemon_process daemon;
    ASSERT_TRUE(daemon.wait_listening());
    daemon.send_signal(SIGTERM);
    // Sent without waiting, so it may land before, during or after the handling of the first. In
    // each case one stopped line and status 0 are expected.
    daemon.send_signal(SIGINT);
    const std::optional<int> status = daemon.wait_exit(PATIENCE);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(daemon.log(), (strings {"NOTICE started", "NOTICE stopped"}));
}

// A stop that comes while a relay's output is collected: the relay is
// answered, with what was collected (its keys' echo at least), and so are the requests received with
// it (the same session's, so each waits for the one before), before the
// daemon stops.
TEST(Lifecycle, StopAnswersTheRequestsItHasReceived)
{
    // The stop lands at a slightly different moment of the collection in each round.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        daemon_process daemon;
        const client c {PATIENCE};
        const pid_t shell = start_shell(daemon.pid(), c, "s1");
        ASSERT_GT(shell, 0);
        // Output that goes on longer than a collection: the stop comes in it.
        c.send(request_text("relay", "yes | head -c 50000000\r", "s1", "vtalice") +
            request_text("relay", "", "s1", "vtalice") + request_text("relay", "", "s1", "vtalice"));
        // A child of the shell means that the typed line has reached it and the pipeline has
        // started, so the first relay is being served when the stop is sent.
        ASSERT_TRUE(eventually([&] { return !children_of(shell).empty(); }));
        daemon.send_signal(SIGTERM);
        const std::vector<std::string> answers = c.receive_answers(3);
        ASSERT_EQ(answers.size(), 3u);
        // An answer that yields no text becomes an empty string and fails the search with a
        // message.
        EXPECT_NE(answer_text(answers[0]).value_or("").find("yes | head"), std::string::npos) << answers[0];
        ASSERT_TRUE(daemon.wait_exit(PATIENCE).has_value());
        EXPECT_EQ(daemon.log().back(), "NOTICE stopped");
    }
}

TEST(ControlSocket, ModeIs0600EvenUnderAnOpenUmask)
{
    // bind creates the file with the mode the mask leaves, so under a mask of 0 only the daemon's
    // own doing can bring it to 0600.
    daemon_process daemon({.umask = 0});
    ASSERT_TRUE(daemon.wait_listening());
    struct stat file { };
    ASSERT_EQ(lstat(socket_path, &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_uid, 0u);
    // The mask the daemon inherited is back in force after the bind.
    EXPECT_EQ(proc_status(daemon.pid(), "Umask"), "0000");
}

TEST(ControlSocket, StaleFileIsReplaced)
{
    // A regular file, not an old socket. bind refuses a path that exists, so the daemon has to
    // remove what is there first.
    FILE *stale = fopen(socket_path, "w");
    ASSERT_NE(stale, nullptr);
    fclose(stale);
    daemon_process daemon;
    ASSERT_TRUE(daemon.wait_listening());
    struct stat file { };
    ASSERT_EQ(lstat(socket_path, &file), 0);
    EXPECT_TRUE(S_ISSOCK(file.st_mode));
    EXPECT_EQ(daemon.log(), (strings {"NOTICE started"}));
}

TEST(ControlSocket, DirectoryAtThePathFailsTheStart)
{
    // Unlike a file, a directory cannot be removed by unlink, so bind still finds the path taken.
    ASSERT_EQ(mkdir(socket_path, 0755), 0);
    daemon_process daemon;
    const std::optional<int> status = daemon.wait_exit(PATIENCE);
    // Removed before the assertions, since a failed ASSERT leaves the test at once and the
    // directory would then stop later daemons from starting.
    rmdir(socket_path);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(daemon.log(),
        (strings {
            "NOTICE started", "ERR bind socket error: Address already in use", "ERR openning unix socket has failed"}));
}

class Connection : public testing::Test {
protected:
    // The clients in these tests are made without PATIENCE, so the daemon has to be listening
    // before they connect.
    void SetUp() override { ASSERT_TRUE(daemon.wait_listening()); }

    // Sends text on c and waits for the daemon's general parse failure line.
    void expect_refused(const client &c, const std::string &text, const strings &lines)
    {
        // Taken before the send, because the daemon may log its refusal before send returns.
        const std::size_t from = syslog_lines().size();
        c.send(text);
        // The general line is the last one of a refusal, so once it is there, any more specific
        // line stands before it and the exact comparison can be made. A failure here returns from
        // the helper only, and the calling test goes on.
        ASSERT_TRUE(syslog_lines().wait_for(
            [](const log_line &line) { return line.text.rfind("parsing request has failed(", 0) == 0; }, 5s, from))
            << text;
        EXPECT_EQ(log_texts(from), lines) << text;
    }

    daemon_process daemon;
};

TEST_F(Connection, NewConnectionReplacesTheCurrentOne)
{
    const client first;
    ASSERT_NE(first.fd(), -1);
    // json-c returns a null pointer for the valid text null, just as for a failure, hence an error
    // line that says success. The refusal also proves that the daemon has taken this connection
    // before the second one arrives.
    expect_refused(first, "null",
        {"ERR json_tokener_parse_verbose has failed(success)", "ERR parsing request has failed(request: 4 bytes)"});
    const client second;
    EXPECT_TRUE(first.sees_end_of_stream(3s));
    // The text 5 is valid JSON but no object, so it passes the parser and fails at cmd.
    expect_refused(
        second, "5", {"ERR parse request: getting cmd has failed", "ERR parsing request has failed(request: 1 bytes)"});
}

TEST_F(Connection, ClientClosingItsEndLogsNothing)
{
    {
        // The inner block ends this client's life, and with it the connection, before the next one
        // connects.
        const client gone;
        ASSERT_NE(gone.fd(), -1);
    }
    const client next;
    expect_refused(
        next, "[1]", {"ERR parse request: getting cmd has failed", "ERR parsing request has failed(request: 3 bytes)"});
    // A line about the closed connection would make this four.
    EXPECT_EQ(daemon.log().size(), 3u) << "started, then the two lines of the refused request";
}

struct malformed_case {
    const char *name;
    std::string text;
    std::string own_line;  // empty: the general line alone
};

TEST_F(Connection, MalformedRequestsAreLoggedAndTheConnectionStays)
{
    // The first three stop at the parser, the others at a field. The last user would read as root
    // in a C string, which ends at the NUL, so it must be refused and not shortened.
    const malformed_case cases[] = {
        {"null", "null", "ERR json_tokener_parse_verbose has failed(success)"},
        {"cut short", R"({"cmd": "relay")", "ERR json_tokener_parse_verbose has failed(unexpected end of data)"},
        {"not JSON", "hello", "ERR json_tokener_parse_verbose has failed(unexpected character)"},
        {"string", R"("relay")", "ERR parse request: getting cmd has failed"},
        {"no data", R"({"cmd":"relay","session_id":"s","user":"u"})", ""},
        {"no session", R"({"cmd":"relay","data":"","user":"u"})", "ERR parse request: getting session_id has failed"},
        {"no user", R"({"cmd":"relay","data":"","session_id":"s"})", "ERR parse request: getting user has failed"},
        {"null user", R"({"cmd":"relay","data":"","session_id":"s","user":null})",
            "ERR parse request: getting user has failed"},
        {"NUL in user", R"({"cmd":"relay","data":"","session_id":"s","user":"root\u0000x"})",
            "ERR parse request: getting user has failed"},
    };
    // One connection serves all the cases, so each case after the first also shows that the
    // refusal before it left the connection open.
    const client c;
    for (const malformed_case &test : cases) {
        SCOPED_TRACE(test.name);
        strings lines;
        // The specific line is logged first, and the order counts in the comparison.
        if (!test.own_line.empty())
            lines.push_back(test.own_line);
        // The general line counts the text's bytes and shows none of them.
        lines.push_back("ERR parsing request has failed(request: " + std::to_string(test.text.size()) + " bytes)");
        expect_refused(c, test.text, lines);
    }
    // A short wait is enough to see nothing: the log lines of the last refusal are already in.
    EXPECT_FALSE(c.sees_end_of_stream(100ms));
    EXPECT_FALSE(c.receive_answer(100ms).has_value()) << "requests get no error replies";
}

}  // namespace
