// Terminal clients' requests on attach.socket, read as the monitor reads
// them: one after another, tagged, within the daemon's limits.

#include <gtest/gtest.h>

#include "web/server/monitor/client_request.h"

namespace {

using vostrel::web::client_request;
using vostrel::web::request_status;
using vostrel::web::take_client_request;

TEST(ClientRequests, TakenOneAfterAnotherWithWhatEachNames)
{
    std::string received = " {\"cmd\":\"input\",\"data\":\"ls\\r\\u00e9\",\"session_id\":\"work\",\"user\":\"vtalice\","
                           "\"tag\":\"1\"}\r\n{\"cmd\":\"close\",\"tag\":\"2\"}{\"cmd\":\"wsize\",";
    client_request r;
    std::string why;
    ASSERT_EQ(take_client_request(received, r, why), request_status::taken);
    EXPECT_EQ(r.cmd, "input");
    EXPECT_EQ(r.data, "ls\r\xc3\xa9");
    EXPECT_EQ(r.session, "work");
    EXPECT_EQ(r.user, "vtalice");
    EXPECT_EQ(r.tag, "1");
    EXPECT_TRUE(r.has_cmd && r.has_data && r.has_session && r.has_user);
    // The same r is used again, so the flags checked below also show that nothing of the first
    // request stays in it.
    ASSERT_EQ(take_client_request(received, r, why), request_status::taken);
    EXPECT_EQ(r.cmd, "close");
    EXPECT_FALSE(r.has_data || r.has_session || r.has_user);  // answered as missing, not dropped
    EXPECT_EQ(take_client_request(received, r, why), request_status::incomplete);
    EXPECT_EQ(received, "{\"cmd\":\"wsize\",");  // kept for the rest to come
    // Blanks alone are no request yet, but they are consumed, unlike the cut-off request above,
    // which stays in the buffer.
    std::string spaces = " \r\n\t";
    EXPECT_EQ(take_client_request(spaces, r, why), request_status::incomplete);
    EXPECT_TRUE(spaces.empty());
}

TEST(ClientRequests, WhatIsNoTaggedRequestOrTooLargeIsBad)
{
    const std::string keys(vostrel::web::KEYS_MOST + 1, 'k');
    // Each text is paired with the exact reason expected. A missing, empty or 65-character tag,
    // and a user or cmd that is not a string, count as untagged requests. Keys one byte over
    // KEYS_MOST and a wsize of 17 digits share the size reason. The last text never closes its
    // string, yet must be refused instead of reported incomplete, or a client could make the
    // buffer grow without end.
    const struct {
        std::string text;
        const char *why;
    } cases[] = {
        {"[1]", "sent what is not a tagged request"},
        {"garbage", "sent what is not a tagged request"},
        {"{\"cmd\":\"input\",\"data\":\"x\"}", "sent what is not a tagged request"},
        {"{\"cmd\":\"input\",\"tag\":\"\"}", "sent what is not a tagged request"},
        {"{\"cmd\":\"input\",\"tag\":\"" + std::string(65, 't') + "\"}", "sent what is not a tagged request"},
        {"{\"cmd\":\"input\",\"user\":7,\"tag\":\"a\"}", "sent what is not a tagged request"},
        {"{\"cmd\":null,\"tag\":\"a\"}", "sent what is not a tagged request"},
        {"{\"cmd\":\"input\",\"data\":\"" + keys + "\",\"tag\":\"a\"}",
            "sent a request or keystrokes over the size limit"},
        {"{\"cmd\":\"wsize\",\"data\":\"" + std::string(17, '9') + "\",\"tag\":\"a\"}",
            "sent a request or keystrokes over the size limit"},
        {"{\"cmd\":\"input\",\"data\":\"" + std::string(vostrel::web::REQUEST_MOST, 'k'),
            "sent a request over 65536 bytes"},
    };
    for (const auto &c : cases) {
        // Taking a request changes the buffer it reads, so each case works on a copy of its
        // constant text.
        std::string received = c.text;
        client_request r;
        std::string why;
        // Some texts run to thousands of bytes, so a failure shows only the first 60.
        EXPECT_EQ(take_client_request(received, r, why), request_status::bad) << c.text.substr(0, 60);
        EXPECT_EQ(why, c.why) << c.text.substr(0, 60);
    }
}

}  // namespace
