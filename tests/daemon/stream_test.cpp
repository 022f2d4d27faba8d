// Watched sessions and queued keystrokes: output pushed as the shell prints
// it within the window a front end grants, keystrokes queued per terminal,
// and no terminal that takes nothing holding up another.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/connection.h"
#include "include/constants.h"
#include "include/protocol.h"
#include "tests/daemon/stream_client.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using clock_type = std::chrono::steady_clock;

namespace {

// How long a relay for another session takes to come back with its echo.
milliseconds echo_time(const client &other, const std::string &session)
{
    const auto start = clock_type::now();
    EXPECT_NE(other.relay_until(session, "vtbob", "echo ok''ay\r", "okay").find("okay"), std::string::npos);
    return std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
}

// Far above what an echo takes, far below what a terminal that takes
// nothing held the loop for.
constexpr milliseconds NOT_HELD_UP = 3s;

class Stream : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c.fd(), -1); }

    daemon_process daemon;
    client c {PATIENCE};
    stream_client s {c};
};

TEST_F(Stream, PasteIntoAProgramThatReadsLateIsRefusedOnlyWhenFullAndArrivesWholeWhenSentAgain)
{
    // A second front end would replace this one: the other session shares
    // the connection, as sessions do.
    c.run("other", "vtbob", "true");
    c.run("paste", "vtalice", "true");
    c.send(vostrel::request_text(
        "relay", "stty raw -echo; sleep 2; head -c 1000000 | sha256sum | cut -c1-64; stty sane\r", "paste", "vtalice"));
    ASSERT_TRUE(c.receive_answer());

    std::mt19937 random(7);
    std::string paste(1000000, '\0');
    for (char &byte : paste)
        byte = static_cast<char>('a' + random() % 26);
    constexpr std::size_t PIECE = 16384;
    int refusals = 0;
    milliseconds slowest {0};
    std::string printed;
    for (std::size_t at = 0; at < paste.size();) {
        const std::string tag = std::to_string(at);
        s.send("relay", paste.substr(at, PIECE), "paste", tag);
        const std::optional<vostrel::answer> a = s.answer_for(tag);
        ASSERT_TRUE(a);
        printed += a->output;
        if (a->error.empty()) {
            at += PIECE;
            continue;
        }
        ASSERT_EQ(a->error, REFUSED_INPUT_FULL);
        // The queue can be full only once it holds what it takes.
        if (refusals++ == 0) {
            ASSERT_GT(at + PIECE, INPUT_QUEUE_SIZE) << "refused early";
        }
        // Also the pause before the piece goes again.
        slowest = std::max(slowest, echo_time(c, "other"));
    }
    EXPECT_GT(refusals, 0) << "a program that reads late never filled the queue";
    EXPECT_LT(slowest, NOT_HELD_UP);
    const std::string sum = sha256_of(paste);
    if (printed.find(sum) == std::string::npos)
        printed += c.relay_until("paste", "vtalice", "", sum);
    EXPECT_NE(printed.find(sum), std::string::npos) << "the program read other bytes than the paste";
    // Logged once while full, not once a refusal.
    int logged = 0;
    for (const std::string &line : daemon.log())
        logged += line == "ERR session paste: input queue full" ? 1 : 0;
    EXPECT_GE(logged, 1);
    EXPECT_LT(logged, refusals);
}

TEST_F(Stream, UngrantedWatchHoldsNoOneBackAndOutputIsWholeAcrossGrants)
{
    c.run("other", "vtbob", "true");
    // A watch of 4096 bytes on yes, never granted: yes waits on its
    // terminal, and nothing else waits on yes.
    s.send(CMD_WATCH, "4096", "yes", "w1");
    ASSERT_TRUE(s.answer_for("w1"));
    s.send(CMD_INPUT, "yes\r", "yes", "i1");
    ASSERT_EQ(s.answer_for("i1")->error, "");
    ASSERT_TRUE(s.stream_until("y\r\ny\r\n"));
    EXPECT_TRUE(eventually([&] {
        if (const std::optional<vostrel::answer> a = s.next(100ms))
            s.streamed += a->output;
        return s.streamed.size() >= 4000;
    }));
    EXPECT_LE(s.streamed.size(), 4096u);
    EXPECT_LT(echo_time(c, "other"), NOT_HELD_UP);
    // yes reads no keystrokes: input is refused whole once the queue is full.
    const std::string keys(16384, 'k');
    std::size_t queued = 0;
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 100);
        const std::string tag = "k" + std::to_string(i);
        s.send(CMD_INPUT, keys, "yes", tag);
        const std::optional<vostrel::answer> a = s.answer_for(tag);
        ASSERT_TRUE(a);
        if (!a->error.empty()) {
            EXPECT_EQ(a->error, REFUSED_INPUT_FULL);
            break;
        }
        queued += keys.size();
    }
    EXPECT_GE(queued + keys.size(), INPUT_QUEUE_SIZE);
    EXPECT_LT(echo_time(c, "other"), NOT_HELD_UP);
    s.send(CMD_CLOSE, "", "yes", "c1");
    ASSERT_TRUE(s.answer_for("c1"));
    EXPECT_TRUE(s.ended) << "a closed session's stream has no end";
    EXPECT_LE(s.streamed.size(), 4096u);

    // 50 MiB of seq, granted unevenly as it is taken: every byte, in order.
    stream_client u {c};
    u.send(CMD_WATCH, "100000", "seq", "w2");
    ASSERT_TRUE(u.answer_for("w2"));
    u.send(CMD_INPUT, "stty -opost; B=BEG; E=EN; echo ${B}IN; seq 1 6700000; echo ${E}D; stty opost\r", "seq", "i2");
    std::size_t taken = 0;
    std::size_t granted = 0;
    const std::size_t steps[] = {1, 70000, 4096, 100000, 333};
    int grants = 0;
    while (u.streamed.find("END\n") == std::string::npos && !u.ended) {
        const std::optional<vostrel::answer> a = u.next();
        ASSERT_TRUE(a) << "the stream stopped after " << u.streamed.size() << " bytes";
        if (a->tag != "w2")
            continue;  // the answers to grants and the input
        u.streamed += a->output;
        taken += a->output.size();
        ASSERT_LE(taken, granted + 100000) << "more output than the window allows";
        const std::size_t step = steps[grants % 5];
        if (taken - granted >= step) {
            u.send(CMD_GRANT, std::to_string(taken - granted), "seq", "g" + std::to_string(grants++));
            granted = taken;
        }
    }
    const std::size_t begin = u.streamed.find("BEGIN\n");
    const std::size_t end = u.streamed.find("END\n");
    ASSERT_NE(begin, std::string::npos);
    const std::string counted = u.streamed.substr(begin + 6, end - begin - 6);
    EXPECT_GT(counted.size(), 50u * 1024 * 1024);
    EXPECT_EQ(sha256_of(counted), command_output("seq 1 6700000 | sha256sum | cut -c1-64 | tr -d '\\n'"));
}

// A front end that stops reading its watch for longer than an answer may
// wait (a stopped or loaded process) is not dropped: the window bounds what
// it is owed, the shell waits, and the output comes whole once it reads.
TEST_F(Stream, AWatchThatPausesIsNotDroppedAndLosesNothing)
{
    s.send(CMD_WATCH, std::to_string(WATCH_WINDOW_MOST), "paused", "w1");
    ASSERT_TRUE(s.answer_for("w1"));
    s.send(CMD_INPUT, "stty -opost; B=BEG; E=EN; echo ${B}IN; seq 1 400000; echo ${E}D; stty opost\r", "paused", "i1");
    ASSERT_TRUE(s.stream_until("BEGIN\n"));
    // Three times what an answer may wait, reading nothing.
    EXPECT_FALSE(syslog_lines().wait_for(
        "sending answer has failed, connection closed", 3 * milliseconds(ANSWER_SEND_TIMEOUT_MS), daemon.log_start()));
    ASSERT_TRUE(s.stream_until("END\n"));
    const std::size_t begin = s.streamed.find("BEGIN\n");
    const std::string counted = s.streamed.substr(begin + 6, s.streamed.find("END\n") - begin - 6);
    EXPECT_EQ(sha256_of(counted), command_output("seq 1 400000 | sha256sum | cut -c1-64 | tr -d '\\n'"));
    s.send(CMD_INPUT, "echo still-$((6*7))\r", "paused", "i2");
    EXPECT_TRUE(s.stream_until("still-42"));
}

TEST_F(Stream, FifteenFloodingWatchesStarveNoOtherSession)
{
    // The typing session takes the last slot, behind every flood.
    for (int i = 0; i < MAX_TERMINALS - 1; ++i) {
        const std::string session = "flood" + std::to_string(i);
        s.send(CMD_WATCH, "1000000", session, "w:" + session);
        s.send(CMD_INPUT, "yes\r", session, "i:" + session);
    }
    s.send(CMD_WATCH, "1000000", "typed", "w:typed");
    std::map<std::string, std::size_t> taken;
    std::string typed;
    int grants = 0;
    // Takes answers, granting each flood back what it took, until the
    // typed session has shown text.
    const auto take_until = [&](const std::string &text) {
        const auto deadline = clock_type::now() + PATIENCE;
        while (typed.find(text) == std::string::npos && clock_type::now() < deadline) {
            const std::optional<vostrel::answer> a = s.next();
            if (!a)
                return false;
            if (a->tag == "w:typed") {
                typed += a->output;
            } else if (a->tag.rfind("w:", 0) == 0 && (taken[a->tag] += a->output.size()) >= 65536) {
                s.send(CMD_GRANT, std::to_string(taken[a->tag]), a->tag.substr(2), "g" + std::to_string(grants++));
                taken[a->tag] = 0;
            }
        }
        return typed.find(text) != std::string::npos;
    };
    for (int key = 0; key < 5; ++key) {
        const std::string line = "echo ty''ped" + std::to_string(key) + "\r";
        s.send(CMD_INPUT, line, "typed", "t" + std::to_string(key));
        EXPECT_TRUE(take_until("typed" + std::to_string(key) + "\r\n")) << "the floods starved the typed session";
    }
    EXPECT_GT(grants, 0) << "the floods printed nothing";
}

TEST_F(Stream, WatchEndsWithItsShellOrItsConnectionAndKeepsItsSessionFromIdling)
{
    // Started together: the unwatched one times out, the watched one not.
    const pid_t shell = start_shell(daemon.pid(), c, "watched");
    start_shell(daemon.pid(), c, "unwatched");
    s.send(CMD_WATCH, "1000000", "watched", "w");
    ASSERT_TRUE(s.answer_for("w"));
    ASSERT_TRUE(syslog_lines().wait_for("session unwatched timed out", PATIENCE, daemon.log_start()));
    EXPECT_FALSE(syslog_lines().wait_for("session watched timed out", 0ms, daemon.log_start()));
    s.send(CMD_INPUT, "echo st''ill\r", "watched", "i1");
    EXPECT_TRUE(s.stream_until("still"));
    EXPECT_TRUE(running(shell));

    // The connection goes: the watch with it, and the idle time starts.
    const std::size_t mark = syslog_lines().size();
    c.close();
    EXPECT_TRUE(syslog_lines().wait_for("session watched timed out", PATIENCE, mark));
    EXPECT_TRUE(eventually([&] { return !running(shell); }));

    // The shell ends: so does the stream, and no request starts another.
    client again {PATIENCE};
    stream_client t {again};
    t.send(CMD_WATCH, "1000000", "ending", "w");
    ASSERT_TRUE(t.answer_for("w"));
    t.send(CMD_INPUT, "exit\r", "ending", "i");
    ASSERT_TRUE(t.answer_for("i"));
    t.stream_until("never printed");
    EXPECT_TRUE(t.ended);
    t.send(CMD_INPUT, "x", "ending", "after");
    EXPECT_EQ(t.answer_for("after")->error, REFUSED_NOT_WATCHED);
}

// A raw watch, as vostrel-web asks for one: every byte value the shell
// prints comes in frames, NULs included, in order across a small window's
// splits and grants, and its stream ends as an answer's does. A watch asked
// for as before, on the same connection, still drops NULs in its answers.
TEST_F(Stream, ARawWatchCarriesEveryByteValueAcrossSplitsAndEndsAsAnAnswer)
{
    std::string every_byte;
    std::string format;
    for (int byte = 0; byte < 256; ++byte) {
        every_byte += static_cast<char>(byte);
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", byte);
        format += octal;
    }
    s.send(CMD_WATCH, "4096 raw", "raw", "w1");
    ASSERT_EQ(s.answer_for("w1")->error, "");
    s.send(CMD_INPUT,
        "stty raw -echo; B=BEG; E=EN; echo ${B}IN; for i in $(seq 300); do printf '" + format +
            "'; done; echo ${E}D; exit\r",
        "raw", "i1");
    std::size_t taken = 0;
    int grants = 0;
    const std::size_t steps[] = {1, 3000, 4000, 17};  // a cut character may hold back 3 bytes
    while (!s.ended) {
        const std::optional<vostrel::answer> a = s.next();
        ASSERT_TRUE(a) << "the stream stopped after " << s.streamed.size() << " bytes";
        if (a->tag != "w1")
            continue;
        s.streamed += a->output;
        s.ended = a->ended;
        taken += a->output.size();
        ASSERT_LE(taken, 4096u) << "more output than the window allows";
        if (taken >= steps[grants % 4]) {
            s.send(CMD_GRANT, std::to_string(taken), "raw", "g" + std::to_string(grants++));
            taken = 0;
        }
    }
    const std::size_t begin = s.streamed.find("BEGIN\n");
    const std::size_t end = s.streamed.rfind("END\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += every_byte;
    EXPECT_TRUE(s.streamed.substr(begin + 6, end - begin - 6) == expected) << "bytes lost, added or reordered";

    s.streamed.clear();
    s.ended = false;
    s.send(CMD_WATCH, "100000", "plain", "w2");
    ASSERT_EQ(s.answer_for("w2")->error, "");
    s.send(CMD_INPUT, "printf 'a\\000b\\n'\r", "plain", "i2");
    EXPECT_TRUE(s.stream_until("ab\r\n")) << s.streamed;
}

// Bytes that are no text, as a file transfer sends them, end with what
// reads as a cut character: a program that then waits for its peer gets
// them all the same, not when it next prints.
TEST_F(Stream, OutputEndingInACutCharacterComesWhileTheProgramWaits)
{
    s.send(CMD_WATCH, "1000000", "bytes", "w");
    ASSERT_TRUE(s.answer_for("w"));
    s.send(CMD_INPUT, "printf 'ready\\342\\200'; sleep 30\r", "bytes", "i");
    ASSERT_TRUE(s.answer_for("i"));
    EXPECT_TRUE(s.stream_until("ready\xe2\x80", 10s)) << s.streamed;
}

TEST_F(Stream, RefusalsAreAnsweredAndLoggedAndTheConnectionGoesOn)
{
    s.send(CMD_WATCH, "1000", "mine", "w");
    ASSERT_EQ(s.answer_for("w")->error, "");
    const std::string too_much = std::to_string(WATCH_WINDOW_MOST);
    struct refused {
        const char *cmd;
        std::string data;
        const char *session;
        const char *user;
        const char *error;
        const char *line;
    };
    const refused cases[] = {
        {CMD_GRANT, "10", "unwatched", "vtalice", REFUSED_NOT_WATCHED, "ERR session unwatched is not watched"},
        {CMD_INPUT, "ls\r", "unwatched", "vtalice", REFUSED_NOT_WATCHED, "ERR session unwatched is not watched"},
        {CMD_WATCH, "-1", "w2", "vtalice", REFUSED_INVALID_WINDOW, "ERR session w2: invalid window -1"},
        {CMD_WATCH, "ten", "w2", "vtalice", REFUSED_INVALID_WINDOW, "ERR session w2: invalid window ten"},
        {CMD_WATCH, "16777217", "w2", "vtalice", REFUSED_INVALID_WINDOW, "ERR session w2: invalid window 16777217"},
        {CMD_GRANT, too_much, "mine", "vtalice", REFUSED_INVALID_WINDOW, nullptr},
        {CMD_GRANT, "", "mine", "vtalice", REFUSED_INVALID_WINDOW, nullptr},
        {CMD_WATCH, "1000", "mine", "vtbob", REFUSED_OTHER_ACCOUNT,
            "ERR session mine runs as another account than vtbob"},
        {CMD_INPUT, "x", "mine", "vtbob", REFUSED_OTHER_ACCOUNT, "ERR session mine runs as another account than vtbob"},
        {CMD_CLOSE, "", "mine", "vtbob", REFUSED_OTHER_ACCOUNT, "ERR session mine runs as another account than vtbob"},
        {"relay", "ls\r", "mine", "vtalice", REFUSED_WATCHED, "ERR session mine is watched"},
        {CMD_WATCH, "1000", "mine", "nobody-here", REFUSED_UNKNOWN_ACCOUNT, "ERR user nobody-here was not found"},
    };
    int n = 0;
    for (const refused &r : cases) {
        SCOPED_TRACE(std::string(r.cmd) + " " + r.data + " " + r.session + " " + r.user);
        const std::size_t mark = syslog_lines().size();
        const std::string tag = "r" + std::to_string(n++);
        s.send(r.cmd, r.data, r.session, tag, r.user);
        const std::optional<vostrel::answer> a = s.answer_for(tag);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->error, r.error);
        if (r.line != nullptr) {
            syslog_lines().sync();
            const std::vector<std::string> lines = log_texts(mark);
            EXPECT_NE(std::find(lines.begin(), lines.end(), r.line), lines.end());
        }
    }
    // Untagged, the new names are commands like any unknown one.
    c.send(vostrel::request_text(CMD_WATCH, "1000", "untagged", "vtalice"));
    EXPECT_TRUE(syslog_lines().wait_for("received unknown cmd watch", PATIENCE, daemon.log_start()));
    // A close of a session with no terminal ends nothing and starts nothing.
    s.send(CMD_CLOSE, "", "none", "c");
    EXPECT_EQ(s.answer_for("c")->error, "");
    // And the watch still streams.
    s.send(CMD_INPUT, "echo go''on\r", "mine", "i");
    EXPECT_TRUE(s.stream_until("goon"));
}

}  // namespace
