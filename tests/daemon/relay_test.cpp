// The relay exchange and the commands, end to end through the real daemon.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "include/constants.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

// Each test gets its own daemon and one client, joined by helpers that fix the account to vtalice.
// A test starts a shell, drives it with relays, then judges the answers, the process table or the
// log.
class Relay : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c.fd(), -1); }

    std::string run(const std::string &session, const std::string &command_line) const
    {
        return c.run(session, "vtalice", command_line);
    }

    // The qualifier is needed: inside the class the bare name finds this one-argument member and
    // hides the function it forwards to.
    pid_t start_shell(const std::string &session) const { return sandbox::start_shell(daemon.pid(), c, session); }

    // Waits until the session's slot is free again and its shell collected.
    bool freed(pid_t shell)
    {
        // Signal 0 delivers nothing and just tests whether the pid exists. A zombie still exists,
        // so this turns true once the daemon has reaped the shell. The second condition covers
        // other sessions' processes too, so no other session may be open.
        return eventually([&] { return kill(shell, 0) != 0 && children_of(daemon.pid()).empty(); });
    }

    // Members are built in this order and destroyed in reverse, so the client connects after the
    // daemon is constructed and goes before it.
    daemon_process daemon;
    client c {PATIENCE};
};

TEST_F(Relay, CommandLineIsAnsweredWithItsEchoAndOutput)
{
    start_shell("s1");
    // The shell drops the two quotes, so the echoed line has ab''cd and the output abcd. Waiting
    // for abcd therefore cannot be satisfied by the echo alone.
    const std::string output = c.relay_until("s1", "vtalice", "echo ab''cd\r", "abcd\r\n");
    EXPECT_NE(output.find("echo ab''cd\r\nabcd\r\n"), std::string::npos) << output;
}

TEST_F(Relay, EmptyDataFromAQuietShellIsAnsweredEmpty)
{
    start_shell("s1");
    // Collects the prompt and anything else still pending; otherwise it could turn up in the
    // answer that has to be empty.
    const std::string settled = c.relay_until("s1", "vtalice", "", "never printed", 300ms);
    c.send(request_text("relay", "", "s1", "vtalice"));
    EXPECT_EQ(c.receive_answer(), R"({ "answer": "" })") << "after " << settled;
}

TEST_F(Relay, KeystrokesKeepTheirNulBytes)
{
    start_shell("s1");
    c.relay("s1", "vtalice", "head -c 3 | od -An -c; echo __do''ne__\r");
    // The length is given because a plain literal would end at its NUL. head takes the three bytes
    // a, NUL, b, and od shows the NUL as \0.
    const std::string output = c.relay_until("s1", "vtalice", std::string("a\0b\r", 4), done_mark);
    EXPECT_NE(output.find("a  \\0   b"), std::string::npos) << output;
}

TEST_F(Relay, LargeOutputArrivesWholeInValidChunks)
{
    std::string cjk;
    for (int i = 0; i < 20; ++i)
        cjk += "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xed\x95\x9c";  // U+4E2D U+6587 U+5B57 U+D55C
    // Mixes characters of one to four bytes, escape sequences and a real NUL, so that cuts between
    // answers can fall inside a character. It has no newline, which the terminal would turn into
    // two bytes.
    const std::string piece = std::string("plain text 0123456789 \x1b[1;31mred\x1b[0m ") + cjk + " " +
        "\xf0\x9f\x98\x80 " + std::string(1, '\0') + "\xe2\x94\x80\xe2\x94\xbc \xc3\xa9t\xc3\xa9 ";
    std::string content;
    while (content.size() < 400000)
        content += piece;
    const std::string path = user("vtalice").home + "/big";
    std::ofstream(path, std::ios::binary) << content;
    std::string expected;
    // Answers carry the output without its NULs, so the comparison text drops them as well.
    for (char ch : content) {
        if (ch != '\0')
            expected += ch;
    }

    start_shell("s1");
    c.send(request_text("relay", "cat big; echo __do''ne__\r", "s1", "vtalice"));
    std::string joined;
    int answers = 0;
    // Each answer is followed by an empty relay that asks for more. The mark is sought in the
    // joined text because it may be split between two answers.
    for (std::optional<std::string> raw = c.receive_answer(); raw; raw = c.receive_answer()) {
        const std::optional<std::string> text = answer_text(*raw);
        ASSERT_TRUE(text.has_value());
        EXPECT_LE(text->size(), OUTPUT_CAPACITY - 1);
        EXPECT_TRUE(valid_utf8(*text)) << "answer " << answers;
        joined += *text;
        ++answers;
        if (joined.find(done_mark) != std::string::npos)
            break;
        c.send(request_text("relay", "", "s1", "vtalice"));
    }
    EXPECT_GT(answers, 10);
    // One unbroken match from the echo to the mark shows that nothing was lost, repeated or
    // reordered where the answers meet.
    EXPECT_NE(joined.find("big; echo __do''ne__\r\n" + expected + "__done__"), std::string::npos);
}

TEST_F(Relay, EndlessNulOutputStillEndsEachCollection)
{
    start_shell("flood");
    start_shell("other");
    // The NULs are left out of answers, so a collection that waited for its answer to fill up
    // would never end here.
    c.relay("flood", "vtalice", "cat /dev/zero\r");
    for (int i = 0; i < 3; ++i) {
        const std::optional<std::string> answer = c.relay("flood", "vtalice", "");
        ASSERT_TRUE(answer.has_value()) << i;
        EXPECT_EQ(answer->find('\0'), std::string::npos);
        EXPECT_NE(run("other", "true").find(done_mark), std::string::npos) << i;
    }
}

TEST_F(Relay, ShellThatExitsFreesItsSlotAfterItsLastAnswer)
{
    const pid_t shell = start_shell("s1");
    const std::string last = c.relay_until("s1", "vtalice", "echo by''e; exit\r", "bye\r\n");
    EXPECT_NE(last.find("bye\r\n"), std::string::npos) << last;
    EXPECT_TRUE(freed(shell));
    EXPECT_NE(start_shell("s1"), -1) << "the next request starts a new shell";
}

TEST_F(Relay, ShellKilledFromOutsideFreesItsSlot)
{
    const pid_t shell = start_shell("s1");
    ASSERT_GT(shell, 0);  // kill(-1) would reach every process
    kill(shell, SIGKILL);
    EXPECT_TRUE(c.relay("s1", "vtalice", "").has_value());
    EXPECT_TRUE(freed(shell));
    EXPECT_NE(start_shell("s1"), -1);
}

TEST_F(Relay, ShellThatClosesItsTerminalIsEndedAndCollected)
{
    // exec keeps the pid, so the pid watched below becomes that of a sleep which holds no terminal
    // descriptor but would live on for 100 seconds.
    const pid_t shell = start_shell("s1");
    // The collection that finds the terminal closed ends the shell at once.
    EXPECT_TRUE(c.relay_until_ended("s1", "vtalice", "exec sleep 100 </dev/null >/dev/null 2>&1\r"));
    EXPECT_TRUE(freed(shell));
    EXPECT_NE(start_shell("s1"), -1);
}

TEST_F(Relay, PasteIntoAProgramThatReadsNothingHoldsNobody)
{
    start_shell("busy");
    start_shell("other");
    c.relay("busy", "vtalice", "sleep 60\r");
    const std::string paste(60000, 'x');
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(c.relay("busy", "vtalice", paste, 10s).has_value()) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << i;  // 1 s at most, on an idle machine
        EXPECT_NE(run("other", "true").find(done_mark), std::string::npos) << i;
    }
    // A stop signal during such a paste still stops the daemon.
    c.send(request_text("relay", paste, "busy", "vtalice"));
    // Sent without waiting for the paste's answer, so the signal can arrive while the daemon is
    // still writing.
    daemon.send_signal(SIGTERM);
    const std::optional<int> status = daemon.wait_exit(PATIENCE);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(Relay, CommandIsChosenBySubstring)
{
    start_shell("s1");
    // The last name contains both commands, and the echo's output shows that relay wins.
    for (const char *cmd : {"relay", "xrelayx", "wsize+relay"}) {
        c.send(request_text(cmd, "echo ab''cd\r", "s1", "vtalice"));
        const std::optional<std::string> answer = c.receive_answer();
        ASSERT_TRUE(answer.has_value()) << cmd;
        std::string output = answer_text(*answer).value_or("");
        // The first answer may come before echo has printed; empty relays then fetch the rest.
        if (output.find("abcd\r\n") == std::string::npos)
            output += c.relay_until("s1", "vtalice", "", "abcd\r\n");
        EXPECT_NE(output.find("abcd\r\n"), std::string::npos) << cmd;
    }
    const std::size_t from = syslog_lines().size();
    // Matching is case-sensitive, so this is an unknown command: it is logged and, having no tag,
    // gets no answer.
    c.send(request_text("WSIZE", "80,24", "s1", "vtalice"));
    ASSERT_TRUE(syslog_lines().wait_for("received unknown cmd WSIZE", PATIENCE, from));
    EXPECT_EQ(log_texts(from), (strings {"ERR received unknown cmd WSIZE"}));
    EXPECT_FALSE(c.receive_answer(200ms).has_value());
}

TEST_F(Relay, WindowSizeIsSetAsTheShellSeesIt)
{
    start_shell("s1");
    const std::size_t from = syslog_lines().size();
    // Requests give columns then rows, while stty prints rows first. The cases share one shell and
    // depend on their order: an unchanged size is the one left by the case before. In the last,
    // the terminal's 16-bit fields wrap: 70000 - 65536 = 4464 columns, and -1 becomes 65535 rows.
    const std::pair<const char *, const char *> cases[] = {
        {"120,40", "40 120"},
        {"120 ,40", "40 120"},  // one number only: unchanged
        {"", "40 120"},
        {"x,y", "40 120"},
        {"99999999999,1", "40 120"},  // beyond an int: unchanged
        {" 81, 25,7", "25 81"},
        {"70000,-1", "65535 4464"},
    };
    for (const auto &[size, seen] : cases) {
        c.send(request_text("wsize", size, "s1", "vtalice"));
        EXPECT_FALSE(c.receive_answer(50ms).has_value()) << size;
        const std::string output = run("s1", "stty size");
        // The line break in front makes the whole line match, so 40 120 would not be found inside
        // 140 120.
        EXPECT_NE(output.find(std::string("\r\n") + seen + "\r\n"), std::string::npos) << size << ": " << output;
    }
    EXPECT_TRUE(log_texts(from).empty());
}

TEST_F(Relay, WindowSizeStartsTheSessionsShellFirst)
{
    c.send(request_text("wsize", "100,30", "s1", "vtalice"));
    const std::string output = run("s1", "stty size");
    EXPECT_NE(output.find("30 100\r\n"), std::string::npos) << output;
    // A single child shows that the command line ran in the shell the size request had started,
    // not in a second one.
    EXPECT_EQ(children_of(daemon.pid()).size(), 1u);
}

}  // namespace
