// What vostrel-web's network process reads out of requests and pages'
// messages, as plain strings.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "web/server/network/http_text.h"
#include "web/server/network/page_protocol.h"
#include "web/server/shared/terminal_size.h"

namespace {

using namespace vostrel::web;

// Calls the parsers on literal strings and compares what they return, so no socket or running
// server is needed. The first tests take form bodies, header fields, hosts and numbers; the next
// give read_page_message whole JSON texts and look at the fields it fills. The last reads the
// page's JavaScript source with regular expressions and turns it into the same kind of map as the
// server's row arrays, so that one comparison shows a difference on either side.
TEST(RequestText, FormValuesAreDecodedAndOnlyTheNamedOne)
{
    // Pairs are split at & and = before their values are decoded, so %26 and %3D end up inside the
    // password: a+b%26c%3D%25 becomes "a b&c=%".
    const std::string body = "account=vt%C3%A9l%C3%A8ve&password=a+b%26c%3D%25&passwordx=no&empty=&bad=%zz%4";
    EXPECT_EQ(form_value(body, "account"), "vt\xc3\xa9l\xc3\xa8ve");
    EXPECT_EQ(form_value(body, "password"), "a b&c=%");
    EXPECT_EQ(form_value(body, "empty"), "");
    EXPECT_EQ(form_value(body, "bad"), "%zz%4");  // kept as written where it is no escape
    // A name has to match whole: pass only begins password and passwordx. A missing name reads as
    // "", just as an empty value does.
    EXPECT_EQ(form_value(body, "pass"), "");
    EXPECT_EQ(form_value("secret=%00x", "secret"), std::string("\0x", 2));  // a NUL is the caller's to refuse
    EXPECT_EQ(query_value("reattach=ab&fresh=1&cols=80", "fresh"), "1");
    EXPECT_EQ(query_value("freshness=1", "fresh"), "");
}

TEST(RequestText, CookiesOfThisServerInEveryField)
{
    // Each string is one header field. The matches of all fields come back in order, with or
    // without a space around the semicolon.
    EXPECT_EQ(cookie_values({"a=1; vostrel_web=one", " vostrel_web=two;other=3"}, "vostrel_web"),
        (std::vector<std::string> {"one", "two"}));
    EXPECT_TRUE(cookie_values({"xvostrel_web=no; vostrel_webx=no"}, "vostrel_web").empty());
    // A cookie with an empty value is still found, as one empty string; a missing cookie gives an
    // empty vector.
    EXPECT_EQ(cookie_values({"vostrel_web="}, "vostrel_web"), (std::vector<std::string> {""}));
}

TEST(RequestText, FieldsAndFraming)
{
    // The trailing comma leaves an empty last item, which is kept.
    EXPECT_EQ(field_items(" vostrel.ab ,x, "), (std::vector<std::string> {"vostrel.ab", "x", ""}));
    EXPECT_EQ(last_forwarded("10.0.0.1, 10.0.0.2 "), "10.0.0.2");
    EXPECT_EQ(last_forwarded("::1"), "::1");
    // Exactly one host is accepted. Chunked alone passes in any letter case, but not together with
    // a length, since the two would disagree on where the body ends.
    const struct {
        std::size_t hosts;
        std::vector<std::string> codings;
        bool length;
        bool refused;
    } cases[] = {
        {1, {}, true, false},
        {1, {"Chunked"}, false, false},
        {0, {}, false, true},
        {2, {}, false, true},
        {1, {"chunked"}, true, true},
        {1, {"gzip"}, false, true},
        {1, {"gzip, chunked"}, false, true},
        {1, {"chunked", "chunked"}, false, true},
    };
    // framing_fault answers with a text, and an empty one means the framing is accepted.
    for (const auto &c : cases)
        EXPECT_EQ(!framing_fault(c.hosts, c.codings, c.length).empty(), c.refused) << c.hosts << " " << c.length;
}

TEST(RequestText, HostsOverTcpAndThroughTheProxy)
{
    options tcp;
    tcp.port = 8022;
    tcp.allowed_hosts = {"term.example"};
    EXPECT_TRUE(host_allowed(tcp, "127.0.0.1:8022"));
    EXPECT_TRUE(host_allowed(tcp, "term.example:8022"));
    EXPECT_TRUE(host_allowed(tcp, "term.example"));
    // Over TCP the loopback address needs its port, while the configured name passes with or
    // without it.
    EXPECT_FALSE(host_allowed(tcp, "127.0.0.1"));
    EXPECT_FALSE(host_allowed(tcp, "evil.example:8022"));
    options proxied = tcp;
    // Setting the Unix socket is the only change: port is still 8022 in the copy, yet now just the
    // bare configured name passes.
    proxied.listen_unix = "/run/vostrel-web/http.socket";
    EXPECT_TRUE(host_allowed(proxied, "term.example"));
    EXPECT_FALSE(host_allowed(proxied, "term.example:8022"));
    EXPECT_FALSE(host_allowed(proxied, "127.0.0.1:8022"));
}

TEST(RequestText, ForgettingACookieAtEveryPathThatCouldHaveSentIt)
{
    // A browser replaces a cookie only when the path is the same too, so each path that covers
    // /a/b gets its own expired cookie, with /a and /a/ counted as two.
    EXPECT_EQ(forgetting_cookies("/a/b", "c"),
        (std::vector<std::string> {
            "c=; Path=/; Max-Age=0", "c=; Path=/a/; Max-Age=0", "c=; Path=/a; Max-Age=0", "c=; Path=/a/b; Max-Age=0"}));
    EXPECT_EQ(forgetting_cookies("/", "c"), (std::vector<std::string> {"c=; Path=/; Max-Age=0"}));
}

TEST(RequestText, SecretsAndSizes)
{
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    // Two empty secrets do not match, so an empty guess cannot equal a secret that was left empty.
    EXPECT_FALSE(same_secret("", ""));
    EXPECT_EQ(size_of("80", "24"), std::make_pair(80U, 24U));
    // Sizes that are too large are cut to the limits; zero and trailing characters refuse the
    // whole size.
    EXPECT_EQ(size_of("100000", "100000"), std::make_pair(unsigned(COLUMNS_MOST), unsigned(ROWS_MOST)));
    EXPECT_EQ(size_of("0", "24"), std::nullopt);
    EXPECT_EQ(size_of("80x", ""), std::nullopt);
    EXPECT_EQ(position_of("1048576"), 1048576U);
    EXPECT_EQ(position_of("0"), 0U);
    // The last text is above 18446744073709551615, the most that 64 bits hold, and is refused
    // instead of wrapping round.
    for (const char *text : {"", "-1", "12a", "1e9", "99999999999999999999"})
        EXPECT_EQ(position_of(text), std::nullopt) << text;
}

TEST(PageMessages, ReadAsThePageWritesThem)
{
    using kind = page_message::kind;
    page_message m = read_page_message(R"({"type":"input","data":"ls\r\u00e9"})");
    EXPECT_EQ(m.type, kind::input);
    EXPECT_EQ(m.keys, "ls\r\xc3\xa9");
    m = read_page_message(R"({"type":"input","data":"a\u0000b"})");
    EXPECT_EQ(m.keys, std::string("a\0b", 3));
    m = read_page_message(R"({"type":"resize","cols":132,"rows":43})");
    EXPECT_EQ(m.type, kind::resize);
    EXPECT_EQ(m.size, std::make_pair(132U, 43U));
    m = read_page_message(R"({"type":"ack","bytes":65536})");
    EXPECT_EQ(m.type, kind::ack);
    EXPECT_EQ(m.bytes, 65536U);
    m = read_page_message(R"({"type":"attach","reattach":"0f3a"})");
    EXPECT_EQ(m.type, kind::attach);
    EXPECT_EQ(m.reattach, "0f3a");
    EXPECT_EQ(read_page_message(R"({"type":"new"})").type, kind::new_terminal);
    EXPECT_EQ(read_page_message(R"({"type":"ping"})").type, kind::ping);
    // A file transfer's bytes, which are no text, come in base64.
    m = read_page_message(R"({"type":"input","bytes":"/4AAGA==","at":7})");
    EXPECT_EQ(m.type, kind::input);
    // /4AA decodes to ff 80 00, and GA== to the single byte 18.
    EXPECT_EQ(m.keys, std::string("\xff\x80\x00\x18", 4));
    EXPECT_EQ(m.at, 7U);
    EXPECT_EQ(read_page_message(R"({"type":"input","bytes":"YWI="})").keys, "ab");
    EXPECT_EQ(read_page_message(R"({"type":"input","bytes":"YWJj"})").keys, "abc");
    EXPECT_EQ(read_page_message(R"({"type":"input","bytes":""})").keys, "");
}

TEST(PageMessages, WhatNoPageSendsIsNothing)
{
    using kind = page_message::kind;
    EXPECT_EQ(read_page_message(R"({"type":"attach","reattach":null})").reattach, "");
    EXPECT_EQ(read_page_message(R"({"type":"resize","cols":null,"rows":"x"})").size, std::nullopt);
    // 1e300 fits no integer type, so it has to be limited before it is converted.
    EXPECT_EQ(read_page_message(R"({"type":"resize","cols":1e300,"rows":9})").size,
        std::make_pair(unsigned(COLUMNS_MOST), 9U));
    // A negative count becomes 0; converted directly it would turn into a huge unsigned number.
    EXPECT_EQ(read_page_message(R"({"type":"ack","bytes":-5})").bytes, 0U);
    // The base64 cases fail in different ways: a group of three characters, padding in the middle,
    // a character outside the alphabet, and data after padding.
    for (const char *text :
        {R"({"type":null})", R"({"type":7})", R"({"type":"input","data":null})", R"({"type":"input","data":7})",
            R"({"type":"ack"})", "[]", "null", "{", "", R"("input")", R"({"type":"input","bytes":"YWJ"})",
            R"({"type":"input","bytes":"Y=Jj"})", R"({"type":"input","bytes":"YW!j"})",
            R"({"type":"input","bytes":"YQ=a"})", R"({"type":"input","bytes":7})"})
        EXPECT_EQ(read_page_message(text).type, kind::other) << text;
}

// The page's table of messages (protocol.js) and the server's are one:
// each type both ways, with the same fields in the same order.
std::map<std::string, std::vector<std::string>> page_table(const std::string &source, const std::string &name)
{
    const std::size_t start = source.find("export const " + name + " = Object.freeze({");
    const std::size_t end = source.find("});", start);
    EXPECT_NE(start, std::string::npos) << name;
    std::map<std::string, std::vector<std::string>> table;
    const std::string block = source.substr(start, end - start);
    // A row is a line indented by exactly two spaces, a name and a bracketed list; a different
    // layout in protocol.js would not match.
    const std::regex row(R"(\n  (\w+): \[([^\]]*)\])");
    const std::regex field(R"('(\w+)')");
    for (std::sregex_iterator it(block.begin(), block.end(), row), last; it != last; ++it) {
        // Indexing creates the entry even when the list is empty, so a message without fields is
        // compared too.
        std::vector<std::string> &fields = table[(*it)[1]];
        // The iterator below points into this string, so it needs a named copy that outlives the
        // loop.
        const std::string list = (*it)[2];
        for (std::sregex_iterator f(list.begin(), list.end(), field); f != last; ++f)
            fields.push_back((*f)[1]);
    }
    return table;
}

template <std::size_t N>
std::map<std::string, std::vector<std::string>> server_table(const page_protocol::message_row (&rows)[N])
{
    std::map<std::string, std::vector<std::string>> table;
    for (const page_protocol::message_row &r : rows) {
        std::vector<std::string> &fields = table[r.type];
        for (const char *f : r.fields) {
            // Unused places in a row's fixed array of fields are null.
            if (f != nullptr)
                fields.emplace_back(f);
        }
    }
    return table;
}

TEST(PageProtocol, ThePagesTableIsTheServers)
{
    std::ifstream file(VOSTREL_SOURCE_DIR "/web/page/src/protocol.js");
    ASSERT_TRUE(file);
    std::stringstream source;
    source << file.rdbuf();
    EXPECT_EQ(page_table(source.str(), "TO_SERVER"), server_table(page_protocol::FROM_PAGE));
    EXPECT_EQ(page_table(source.str(), "FROM_SERVER"), server_table(page_protocol::TO_PAGE));
    // Fixes the number of types, so adding one to both tables also means changing this count.
    EXPECT_EQ(page_table(source.str(), "FROM_SERVER").size(), 11U);
}

}  // namespace
