// Request parsing and answer building on their own, with their log lines.

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "src/request/messages.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

// Gives texts to parse_request and chunks to prepare_answer, and compares both the results and
// what was logged. The two parsing suites are driven by tables: a case holds the text and what to
// expect, and its name becomes the test's name. Each parsing test notes the log's length before
// its call, so that only later lines count. Answers are written into one end of a socket pair and
// collected from the other.
struct parsed_case {
    const char *name;
    std::string text;
    std::string cmd, data, session_id, user;
};

// Names the case in test listings.
void PrintTo(const parsed_case &test, std::ostream *out)
{
    *out << test.name;
}

class ParseRequest : public testing::TestWithParam<parsed_case> { };

TEST_P(ParseRequest, TakesTheFourMembers)
{
    const parsed_case &test = GetParam();
    const std::size_t from = syslog_lines().size();
    request req {};
    ASSERT_EQ(parse_request(test.text.c_str(), &req), 0);
    EXPECT_EQ(req.cmd, test.cmd);
    // data may contain NUL bytes, so it is compared by its length; the other three members are
    // plain C strings.
    EXPECT_EQ(std::string(req.data, req.data_len), test.data);
    // A NUL follows the data without being counted in data_len.
    EXPECT_EQ(req.data[req.data_len], '\0');
    EXPECT_EQ(req.session_id, test.session_id);
    EXPECT_EQ(req.user, test.user);
    free_request(&req);
    EXPECT_TRUE(log_texts(from).empty());
}

// The members stand in an unusual order and x is unknown. The raw string keeps \r as two
// characters, for the JSON parser to decode.
const char spec_order[] = R"({"user":"guest","session_id":"s1","data":"ls\r","cmd":"relay","x":1})";

// Parsing stops after the first complete object, so a second request behind it has no effect.
// Values that are not strings are taken as their JSON text: true gives "true" and 42 gives "42".
// The names may hold only letters, digits and underscores, and have to differ, because GoogleTest
// builds test names from them.
INSTANTIATE_TEST_SUITE_P(Cases, ParseRequest,
    testing::Values(parsed_case {"any_order_extra_member", spec_order, "relay", "ls\r", "s1", "guest"},
        parsed_case {"second_request_ignored",
            std::string(spec_order) + R"( {"cmd":"wsize","data":"1,1","session_id":"s2","user":"x"})", "relay", "ls\r",
            "s1", "guest"},
        parsed_case {"last_duplicate_counts",
            R"({"cmd":"wsize","cmd":"relay","data":"","session_id":"a","session_id":"b","user":"u"})", "relay", "", "b",
            "u"},
        parsed_case {"number_and_boolean_as_text", R"({"cmd":"relay","data":true,"session_id":42,"user":"u"})", "relay",
            "true", "42", "u"},
        parsed_case {"object_and_array_spaced", R"({"cmd":"relay","data":{"a":[1,2.5]},"session_id":"s","user":"u"})",
            "relay", R"({ "a": [ 1, 2.5 ] })", "s", "u"},
        parsed_case {"nul_in_data_kept", R"({"cmd":"relay","data":"a\u0000b\u0000","session_id":"s","user":"u"})",
            "relay", std::string("a\0b\0", 4), "s", "u"},
        parsed_case {"unicode_escape_to_utf8", R"({"cmd":"relay","data":"\u00e9\u4e2d","session_id":"s","user":"u"})",
            "relay", "\xc3\xa9\xe4\xb8\xad", "s", "u"}),
    [](const testing::TestParamInfo<parsed_case> &test_info) { return std::string(test_info.param.name); });

// One text that parse_request turns down. Its length is needed as well, for the general line.
struct refused_case {
    const char *name;
    std::string text;
    std::string own_line;  // empty: the general line alone
};

// Names the case in test listings.
void PrintTo(const refused_case &test, std::ostream *out)
{
    *out << test.name;
}

class RefusedRequest : public testing::TestWithParam<refused_case> { };

TEST_P(RefusedRequest, LogsTheMembersLineThenTheGeneralLine)
{
    const refused_case &test = GetParam();
    const std::size_t from = syslog_lines().size();
    request req {};
    ASSERT_EQ(parse_request(test.text.c_str(), &req), -1);
    // After a refusal all four pointers are null, so there is nothing to free and the test does
    // not call free_request.
    EXPECT_EQ(req.cmd, nullptr);
    EXPECT_EQ(req.data, nullptr);
    EXPECT_EQ(req.session_id, nullptr);
    EXPECT_EQ(req.user, nullptr);
    // The log gets the request's size and not its content: the text null is reported as 4 bytes.
    const std::string general = "parsing request has failed(request: " + std::to_string(test.text.size()) + " bytes)";
    // Log lines may arrive after the call has returned. The general line is the last one, so once
    // it is there the member's own line is too.
    ASSERT_TRUE(syslog_lines().wait_for(general, 5s, from));
    strings expected;
    if (!test.own_line.empty())
        expected.push_back("ERR " + test.own_line);
    expected.push_back("ERR " + general);
    EXPECT_EQ(log_texts(from), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRequest,
    testing::Values(refused_case {"null_text", "null", "json_tokener_parse_verbose has failed(success)"},
        refused_case {"empty_text", "", "json_tokener_parse_verbose has failed(unexpected end of data)"},
        refused_case {"too_deep", std::string(40, '[') + std::string(40, ']'),
            "json_tokener_parse_verbose has failed(nesting too deep)"},
        refused_case {"array", "[1]", "parse request: getting cmd has failed"},
        refused_case {"number", "5", "parse request: getting cmd has failed"},
        refused_case {"cmd_null", R"({"cmd":null,"data":"","session_id":"s","user":"u"})",
            "parse request: getting cmd has failed"},
        refused_case {"data_null", R"({"cmd":"relay","data":null,"session_id":"s","user":"u"})", ""},
        refused_case {"data_missing", R"({"cmd":"relay","session_id":"s","user":"u"})", ""},
        refused_case {"session_null", R"({"cmd":"relay","data":"","session_id":null,"user":"u"})",
            "parse request: getting session_id has failed"},
        refused_case {
            "user_missing", R"({"cmd":"relay","data":"","session_id":"s"})", "parse request: getting user has failed"},
        refused_case {"nul_in_cmd", R"({"cmd":"re\u0000lay","data":"","session_id":"s","user":"u"})",
            "parse request: getting cmd has failed"},
        refused_case {"nul_in_session", R"({"cmd":"relay","data":"","session_id":"s\u0000","user":"u"})",
            "parse request: getting session_id has failed"},
        refused_case {"nul_in_user", R"({"cmd":"relay","data":"","session_id":"s","user":"root\u0000x"})",
            "parse request: getting user has failed"}),
    [](const testing::TestParamInfo<refused_case> &test_info) { return std::string(test_info.param.name); });

// What prepare_answer sends for chunk, read from the other end of a pair.
std::string answer_bytes(const std::string &chunk)
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string received;
    // Reading runs beside the writing, since an answer larger than the socket's buffer would
    // otherwise block prepare_answer for good.
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = read(pair[1], buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(prepare_answer(pair[0], chunk.c_str()), 0);
    // Closing this end makes read return 0 and ends the reader's loop; joining before that would
    // wait forever.
    close(pair[0]);
    reader.join();
    close(pair[1]);
    return received;
}

TEST(PrepareAnswer, EscapesEachByteAsJsonCDoes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", R"({ "answer": "" })"},
        {"\x1b[0m", R"({ "answer": "\u001b[0m" })"},
        {"\t\v\b\f\n\r", R"({ "answer": "\t\u000b\b\f\n\r" })"},
        {"\x01\x1f", R"({ "answer": "\u0001\u001f" })"},
        {"\"\\/", R"({ "answer": "\"\\\/" })"},
        {"\x7f\x80\xc3\xa9\xff", "{ \"answer\": \"\x7f\x80\xc3\xa9\xff\" }"},
        {"a\0b", R"({ "answer": "a" })"},
    };
    for (const auto &[chunk, expected] : cases)
        EXPECT_EQ(answer_bytes(chunk), expected) << testing::PrintToString(chunk);
}

TEST(PrepareAnswer, LongEscapedChunkStaysOneCompleteText)
{
    const std::string chunk(32767, '\x1b');
    const std::string sent = answer_bytes(chunk);
    EXPECT_EQ(sent.size(), 16 + 6 * chunk.size());
    json_object *root = json_tokener_parse(sent.c_str());
    ASSERT_NE(root, nullptr);
    json_object *answer = nullptr;
    // answer is borrowed from root, so only root is released, and only after the string has been
    // compared.
    ASSERT_TRUE(json_object_object_get_ex(root, "answer", &answer));
    EXPECT_EQ(std::string(json_object_get_string(answer)), chunk);
    json_object_put(root);
}

TEST(PrepareAnswer, ClosedPeerDoesNotStopTheCaller)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    // Writing to a closed peer raises SIGPIPE, which by default ends the whole test process; when
    // ignored, the write just fails.
    signal(SIGPIPE, SIG_IGN);
    // The failed write is not reported to the caller: the result is still 0.
    EXPECT_EQ(prepare_answer(pair[0], "late"), 0);
    close(pair[0]);
}

}  // namespace
