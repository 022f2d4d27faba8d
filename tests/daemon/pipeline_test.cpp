// Front ends that pipeline: tagged requests, each answered once and in order
// with its tag and, when refused, its reason; relays for several sessions
// sent back to back, handled as one batch.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "include/protocol.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

// A request as request_text builds it, with a tag.
std::string tagged(const std::string &cmd, const std::string &data, const std::string &session,
    const std::string &user_name, const std::string &tag)
{
    std::string text = request_text(cmd, data, session, user_name);
    text.pop_back();
    return text + ",\"tag\":\"" + tag + "\"}";
}

std::string relay(const std::string &data, const std::string &session, const std::string &tag)
{
    return tagged("relay", data, session, "vtalice", tag);
}

// The text an answer with no output and the given tag and reason has.
std::string empty_answer(const std::string &tag, const std::string &reason = "")
{
    return R"({ "answer": "", "tag": ")" + tag + (reason.empty() ? "" : R"(", "error": ")" + reason) + "\" }";
}

class Pipeline : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c.fd(), -1); }

    // Relays to session until its shell has printed nothing for a while.
    void settle(const std::string &session) const { c.relay_until(session, "vtalice", "", "never printed", 200ms); }

    daemon_process daemon;
    client c {PATIENCE};
};

TEST_F(Pipeline, TaggedRequestsAreAnsweredOnceWithTheirTagOrReason)
{
    start_shell(daemon.pid(), c, "s1");
    settle("s1");
    c.send(relay("echo he''llo\r", "s1", "t1"));
    const strings relayed = c.receive_answers(1);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].rfind(R"({ "answer": "echo he''llo\r\nhello)", 0), 0u) << relayed[0];
    EXPECT_EQ(relayed[0].substr(relayed[0].size() - 16), R"(", "tag": "t1" })") << relayed[0];

    const std::string other_session = "o1";
    start_shell(daemon.pid(), c, other_session);
    struct tagged_case {
        const char *name;
        std::string request;
        std::string answer;
    };
    const tagged_case cases[] = {
        {"wsize", tagged("wsize", "100,30", "s1", "vtalice", "w"), empty_answer("w")},
        {"unknown command", tagged("noop", "", "s1", "vtalice", "u"), empty_answer("u")},
        {"unknown account", tagged("relay", "", "s1", "vtnosuch", "a"), empty_answer("a", REFUSED_UNKNOWN_ACCOUNT)},
        {"empty session id", tagged("relay", "", "", "vtalice", "e"), empty_answer("e", REFUSED_EMPTY_SESSION)},
        {"session id too long", tagged("relay", "", std::string(32, 'x'), "vtalice", "l"),
            empty_answer("l", REFUSED_LONG_SESSION)},
        {"another account's session", tagged("relay", "", other_session, "vtbob", "b"),
            empty_answer("b", REFUSED_OTHER_ACCOUNT)},
        {"missing user", R"({"cmd":"relay","data":"","session_id":"s1","tag":"m"})",
            empty_answer("m", REFUSED_MISSING_USER)},
        {"NUL in session id", R"({"cmd":"relay","data":"","session_id":"s\u0000","user":"vtalice","tag":"n"})",
            empty_answer("n", REFUSED_INVALID_SESSION)},
        {"escaped tag", tagged("wsize", "1,1", "s1", "vtalice", R"(a\"\/\u001b)"),
            R"({ "answer": "", "tag": "a\"\/\u001b" })"},
    };
    for (const tagged_case &test : cases) {
        SCOPED_TRACE(test.name);
        c.send(test.request);
        EXPECT_EQ(c.receive_answers(1), strings {test.answer});
        EXPECT_FALSE(c.receive_answer(300ms).has_value()) << "answered once";
    }

    // A tag that cannot be answered with makes the request malformed.
    const std::size_t from = syslog_lines().size();
    const std::string bad_tag = R"({"cmd":"relay","data":"","session_id":"s1","user":"vtalice","tag":5})";
    c.send(bad_tag);
    const std::string general = "parsing request has failed(request: " + std::to_string(bad_tag.size()) + " bytes)";
    ASSERT_TRUE(syslog_lines().wait_for(general, PATIENCE, from));
    EXPECT_EQ(log_texts(from), (strings {"ERR parse request: getting tag has failed", "ERR " + general}));
    EXPECT_FALSE(c.receive_answer(200ms).has_value());
}

TEST_F(Pipeline, AnswerThatFindsTheShellGoneSaysSo)
{
    start_shell(daemon.pid(), c, "s1");
    settle("s1");
    c.send(relay("exit\r", "s1", "x"));
    strings answers = c.receive_answers(1);
    for (int i = 0; i < 50 && !answers.empty() && answers.back().find("\"ended\": true") == std::string::npos; ++i) {
        c.send(relay("", "s1", "p" + std::to_string(i)));
        answers = c.receive_answers(1);
    }
    ASSERT_FALSE(answers.empty());
    const std::string &last = answers.back();
    const std::string tail = R"(", "ended": true })";
    ASSERT_GE(last.size(), tail.size());
    EXPECT_EQ(last.substr(last.size() - tail.size()), tail) << last;
    // The next request starts a new shell, whose answers say nothing of it.
    c.send(relay("", "s1", "n"));
    const strings next = c.receive_answers(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].find("ended"), std::string::npos) << next[0];
}

TEST_F(Pipeline, TerminalThatCannotBeOpenedIsRefusedWithItsReason)
{
    // The sandbox's own /dev, without the pseudo-terminal multiplexer for a
    // moment.
    ASSERT_EQ(rename("/dev/ptmx", "/dev/ptmx.away"), 0);
    const std::size_t from = syslog_lines().size();
    c.send(tagged("relay", "", "s1", "vtalice", "n"));
    const strings answers = c.receive_answers(1);
    rename("/dev/ptmx.away", "/dev/ptmx");
    EXPECT_EQ(answers, strings {empty_answer("n", REFUSED_NOT_STARTED)});
    syslog_lines().sync();
    EXPECT_EQ(log_texts(from),
        (strings {"ERR getting pty has failed: No such file or directory", "ERR get_terminal_context has failed"}));
}

// A daemon out of descriptors cannot read the account database: that is no
// unknown account, and a front end that is told so may try again.
TEST(AccountLookup, FailureIsToldApartFromAnUnknownAccount)
{
    daemon_process daemon;
    client c {PATIENCE};
    ASSERT_NE(c.fd(), -1);
    const std::size_t from = syslog_lines().size();
    c.send(tagged("noop", "", "s1", "vtalice", "n"));  // answered once the connection is taken
    ASSERT_EQ(c.receive_answers(1), strings {empty_answer("n")});
    // Every descriptor the daemon may open from now on is taken.
    take_free_descriptors(daemon.pid());
    c.send(tagged("relay", "", "s1", "vtalice", "a"));
    EXPECT_EQ(c.receive_answers(1), strings {empty_answer("a", REFUSED_LOOKUP_FAILED)});
    ASSERT_TRUE(syslog_lines().wait_for("get_terminal_context has failed", PATIENCE, from));
    EXPECT_EQ(log_texts(from),
        (strings {"ERR received unknown cmd noop", "ERR getpwnam: Too many open files",
            "ERR get_terminal_context has failed"}));
}

TEST_F(Pipeline, SeventeenthTerminalIsRefusedWithItsReason)
{
    for (int i = 0; i < 16; ++i)
        ASSERT_NE(start_shell(daemon.pid(), c, "s" + std::to_string(i)), -1) << i;
    c.send(tagged("relay", "", "s16", "vtalice", "full"));
    EXPECT_EQ(c.receive_answers(1), strings {empty_answer("full", REFUSED_NO_FREE_TERMINAL)});
}

// The rest of session's output until its prompt comes back.
std::string rest_until_prompt(const client &c, const std::string &session, const std::string &so_far)
{
    if (so_far.size() >= 2 && so_far.compare(so_far.size() - 2, 2, "$ ") == 0)
        return so_far;
    return so_far + c.relay_until(session, "vtalice", "", "$ ");
}

TEST_F(Pipeline, BatchOfThreeSessionsIsAnsweredInOrderWithWhatEachPrinted)
{
    const strings sessions = {"a", "b", "c"};
    std::string requests;
    for (const std::string &session : sessions) {
        start_shell(daemon.pid(), c, session);
        settle(session);
        requests += relay("echo out-''" + session + "\r", session, "t" + session);
    }
    c.send(requests);
    const strings answers = c.receive_answers(3);
    ASSERT_EQ(answers.size(), 3u);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const std::string &session = sessions[i];
        SCOPED_TRACE(session);
        EXPECT_NE(answers[i].find("\"tag\": \"t" + session + "\""), std::string::npos) << answers[i];
        const std::string printed = rest_until_prompt(c, session, answer_text(answers[i]).value_or(""));
        EXPECT_EQ(printed, "echo out-''" + session + "\r\nout-" + session + "\r\n$ ");
    }
}

TEST_F(Pipeline, SameSessionAgainOrAWsizeEndsTheBatchAndAllIsHandledInOrder)
{
    for (const char *session : {"a", "b"}) {
        start_shell(daemon.pid(), c, session);
        settle(session);
    }
    c.send(request_text("wsize", "80,24", "a", "vtalice"));
    c.send(relay("echo fir''st\r", "a", "1") + relay("echo oth''er\r", "b", "2") + relay("stty size\r", "a", "3") +
        tagged("wsize", "100,30", "b", "vtalice", "4") + relay("stty size\r", "b", "5"));
    const strings answers = c.receive_answers(5);
    ASSERT_EQ(answers.size(), 5u);
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_NE(answers[i].find("\"tag\": \"" + std::to_string(i + 1) + "\""), std::string::npos) << answers[i];
    EXPECT_EQ(answers[3], empty_answer("4"));
    // a's two relays came one after the other, so the first one's output
    // is all in the first answer or continues in the next.
    const std::string a_out = answer_text(answers[0]).value_or("") + answer_text(answers[2]).value_or("");
    EXPECT_NE(a_out.find("echo fir''st\r\nfirst\r\n"), std::string::npos) << a_out;
    EXPECT_NE(rest_until_prompt(c, "a", a_out).find("24 80\r\n"), std::string::npos) << a_out;
    const std::string b_size = rest_until_prompt(c, "b", answer_text(answers[4]).value_or(""));
    EXPECT_NE(b_size.find("30 100\r\n"), std::string::npos) << b_size;
}

TEST_F(Pipeline, KeystrokesOfABatchTakeOneSecondInAll)
{
    const strings sessions = {"a", "b", "c"};
    for (const std::string &session : sessions) {
        start_shell(daemon.pid(), c, session);
        c.relay(session, "vtalice", "sleep 60\r");
    }
    // More than a terminal takes while nothing reads it, and all three
    // within one read of the daemon's.
    const std::string paste(21000, 'x');
    std::string requests;
    for (const std::string &session : sessions)
        requests += relay(paste, session, session);
    ASSERT_LT(requests.size(), 65536u);
    const auto start = std::chrono::steady_clock::now();
    c.send(requests);
    EXPECT_EQ(c.receive_answers(3).size(), 3u);
    // One after the other they would take a full second each, never less,
    // however idle the machine: what a loaded one adds stays below that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
