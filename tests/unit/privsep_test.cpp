// The frames between vostrel-web's processes, and the counting of failed
// logins.

#include <gtest/gtest.h>

#include "web/server/frames/privsep.h"
#include "web/server/monitor/failure_count.h"
#include "web/server/shared/terminal_size.h"

namespace {

using vostrel::web::frame;
using vostrel::web::frame_kind;
using vostrel::web::frame_status;

// Follows frames through the steps a receiving process takes: put_frame appends one to a byte
// stream, take_frame removes the first whole one, and decode_frame checks it against the table and
// fills in its fields, numbers and sizes. The typed structs sit on both ends, building a body
// before sending and reading it back after decoding, so decoding has to come first. The failure
// counter is separate; it is handed the time with its calls, so lockouts of minutes are tested
// without waiting.
TEST(Frames, TakenWholeInOrderAndNotBefore)
{
    // The body is 7 + 1 + 2 + 1 + 3 = 14 bytes. The length is given because the literal would
    // otherwise end at its first NUL.
    std::string stream;
    vostrel::web::put_frame(stream, frame_kind::authenticate, 7, 0, std::string("vtalice\0pw\0::1", 14));
    vostrel::web::put_frame(stream, frame_kind::relay, 8, 3, "");
    const std::string whole = stream;
    frame f;
    // Every cut from nothing up to one byte short of the first frame has to read as incomplete.
    // Each turn works on its own copy, because take_frame changes the string it is given.
    for (std::size_t cut = 0; cut < vostrel::web::FRAME_HEADER_SIZE + 14; ++cut) {
        std::string part = whole.substr(0, cut);
        EXPECT_EQ(vostrel::web::take_frame(part, f), frame_status::incomplete) << cut;
    }
    ASSERT_EQ(vostrel::web::take_frame(stream, f), frame_status::taken);
    EXPECT_EQ(f.kind, frame_kind::authenticate);
    EXPECT_EQ(f.id, 7U);
    EXPECT_EQ(f.body, std::string("vtalice\0pw\0::1", 14));
    // The second frame was waiting directly behind the first, so taking one must leave the next
    // untouched.
    ASSERT_EQ(vostrel::web::take_frame(stream, f), frame_status::taken);
    EXPECT_EQ(f.kind, frame_kind::relay);
    EXPECT_EQ(f.subject, 3U);
    EXPECT_EQ(f.body, "");
    EXPECT_TRUE(stream.empty());
}

TEST(Frames, LengthsOutsideTheLimitsAreBad)
{
    // Two lengths are too short and two too long; the third is one more than nine bytes plus a
    // body of 64 KiB.
    for (const std::uint32_t length : {0U, 8U, 9U + 64U * 1024U + 1U, 0xffffffffU}) {
        std::string stream(reinterpret_cast<const char *>(&length), 4);
        // Sixteen bytes are far fewer than 0xffffffff announces, yet the answer has to be bad and
        // not incomplete, or the receiver would go on collecting bytes for a frame it can never
        // accept.
        stream += std::string(16, 'x');
        frame f;
        EXPECT_EQ(vostrel::web::take_frame(stream, f), frame_status::bad) << length;
    }
}

// Each frame is held to its row of the table: its sender, its id, its
// fields and their sizes.
TEST(Frames, DecodedAgainstTheTable)
{
    using vostrel::web::side;
    // fields is the number of fields expected after decoding and is compared only where fits is
    // true.
    struct decode_case {
        const char *name;
        frame_kind kind;
        std::uint32_t id;
        std::string body;
        side from;
        bool fits;
        std::size_t fields;
    };
    // A count of 0 in a fitting case means that the body is not split: keys may hold a NUL and
    // stay whole. The login's report has four fields because the NUL at its end opens an empty
    // last one. NULs before digits are added as separate characters, since inside a literal \02
    // would be read as one octal escape.
    const decode_case cases[] = {
        {"a login", frame_kind::authenticate, 1, std::string("vtalice\0pw\0::1", 14), side::network, true, 3},
        {"keys with a NUL are one field", frame_kind::relay, 2, std::string("a\0b", 3), side::network, true, 0},
        {"output the network process may not send", frame_kind::output, 0, "x", side::network, false, 0},
        {"a kind nobody sends", static_cast<frame_kind>(99), 1, "", side::network, false, 0},
        {"a request without its id", frame_kind::open, 0, "", side::network, false, 0},
        {"a notice with an id", frame_kind::consumed, 5, "10", side::network, false, 0},
        {"a login short of a field", frame_kind::authenticate, 1, std::string("vtalice\0pw", 10), side::network, false,
            0},
        {"an account over its limit", frame_kind::authenticate, 1, std::string(257, 'a') + '\0' + "pw" + '\0' + "::1",
            side::network, false, 0},
        {"keys over a piece", frame_kind::relay, 2, std::string(4097, 'k'), side::network, false, 0},
        {"a body where none goes", frame_kind::close, 3, "x", side::network, false, 0},
        {"a client's address over its limit", frame_kind::open, 3, std::string(65, '1'), side::network, false, 0},
        {"a title from the screen process", frame_kind::screen_title, 0, "vim", side::screen, true, 0},
        {"a refusal as a notice", frame_kind::refused, 0, "unknown account", side::monitor, true, 0},
        {"a refusal as a reply", frame_kind::refused, 4, "malformed", side::monitor, true, 0},
        {"a count that is no number", frame_kind::consumed, 0, "12x", side::network, false, 0},
        {"a count that is negative", frame_kind::consumed, 0, "-1", side::network, false, 0},
        {"a count that is empty", frame_kind::consumed, 0, "", side::network, false, 0},
        {"a count beyond 64 bits", frame_kind::consumed, 0, "18446744073709551616", side::network, false, 0},
        {"a size that is no size", frame_kind::resize, 7, "80x24", side::network, false, 0},
        {"a size of no rows", frame_kind::resize, 7, "80,0", side::network, false, 0},
        {"a screen's end that shows nothing", frame_kind::screen_end, 3, "", side::monitor, true, 0},
        {"a terminal whose login is no number", frame_kind::known_terminal, 0,
            std::string("one") + '\0' + "vtbob" + '\0' + "tok" + '\0' + "80,24" + '\0' + "0" + '\0' + "0",
            side::monitor, false, 0},
        {"a login's report", frame_kind::login_report, 0,
            std::string("ok") + '\0' + "vtalice" + '\0' + "2000000" + '\0', side::login, true, 4},
        {"a report from the network process", frame_kind::login_report, 0,
            std::string("ok") + '\0' + "vtalice" + '\0' + "0" + '\0', side::network, false, 0},
    };
    for (const decode_case &test : cases) {
        SCOPED_TRACE(test.name);
        // The list of fields starts empty; decode_frame fills it from the body.
        frame f {test.kind, test.id, 1, test.body, {}};
        std::string why;
        EXPECT_EQ(vostrel::web::decode_frame(f, test.from, why), test.fits) << why;
        // A reason is given exactly when the frame is refused.
        EXPECT_EQ(why.empty(), test.fits);
        if (test.fits) {
            EXPECT_EQ(f.fields.size(), test.fields);
        }
    }
    // Numbers and sizes are read once, as they are decoded.
    frame f {frame_kind::known_terminal, 0, 9,
        std::string("42") + '\0' + "vtbob" + '\0' + "tok" + '\0' + "1000,1000" + '\0' + "7" + '\0' + "12", {}};
    std::string why;
    ASSERT_TRUE(vostrel::web::decode_frame(f, side::monitor, why)) << why;
    // numbers is indexed by the field's place in the body, so the login is at 0 and the last two
    // counts are at 4 and 5. The size in between goes to cols and rows, with 1000 cut to the
    // limits.
    EXPECT_EQ(f.numbers[0], 42U);
    EXPECT_EQ(f.cols, vostrel::web::COLUMNS_MOST);
    EXPECT_EQ(f.rows, vostrel::web::ROWS_MOST);
    EXPECT_EQ(f.numbers[4], 7U);
    EXPECT_EQ(f.numbers[5], 12U);
    // 2^64 - 1 is the largest count that fits; the table above refuses the number after it.
    f = {frame_kind::consumed, 0, 9, "18446744073709551615", {}};
    ASSERT_TRUE(vostrel::web::decode_frame(f, side::network, why)) << why;
    EXPECT_EQ(f.numbers[0], UINT64_MAX);
}

// A typed body, sent and decoded as the receiving process does it, comes
// back field for field; a NUL inside a field would shift the others, and
// the table refuses it.
template <typename fields> fields sent_and_taken(frame_kind kind, const std::string &body, vostrel::web::side from)
{
    std::string stream;
    // The bodies sent here from the network process belong to requests, which need an id; those
    // from the other sides are notices, which go with id 0.
    vostrel::web::put_frame(stream, kind, from == vostrel::web::side::network ? 5 : 0, 3, body);
    frame f;
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_EQ(vostrel::web::take_frame(stream, f), frame_status::taken);
    std::string why;
    EXPECT_TRUE(vostrel::web::decode_frame(f, from, why)) << why;
    return fields::from(f);
}

TEST(Frames, TypedBodiesComeBackFieldForField)
{
    using namespace vostrel::web;
    // The password is held in a secret, and so is the body built from it, which is why both need
    // text() to be read.
    const authenticate_fields login {"vtalice", secret(std::string("p\xc3\xa4ss word")), "::1"};
    const auto a = sent_and_taken<authenticate_fields>(frame_kind::authenticate, login.body().text(), side::network);
    EXPECT_EQ(a.account, "vtalice");
    EXPECT_EQ(a.password.text(), "p\xc3\xa4ss word");
    EXPECT_EQ(a.address, "::1");

    const auto k = sent_and_taken<keep_login_fields>(
        frame_kind::keep_login, keep_login_fields {"c00k1e", "s3cret"}.body(), side::network);
    EXPECT_EQ(k.cookie, "c00k1e");
    EXPECT_EQ(k.page_secret, "s3cret");

    const auto r = sent_and_taken<login_report_fields>(frame_kind::login_report,
        login_report_fields {"failed", "vtbob", 2000000, std::string(REASON_MOST + 10, 'x')}.body(), side::login);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.account, "vtbob");
    EXPECT_EQ(r.delay_us, 2000000U);
    EXPECT_EQ(r.why.size(), REASON_MOST);  // cut to fit, not refused

    // Both values are sent, so a flag that always came back the same would be noticed.
    for (const bool used : {false, true}) {
        const auto t = sent_and_taken<token_login_fields>(
            frame_kind::token_login, token_login_fields {"vtalice", "t0ken", used}.body(), side::monitor);
        EXPECT_EQ(t.account, "vtalice");
        EXPECT_EQ(t.token, "t0ken");
        EXPECT_EQ(t.used, used);
    }

    const auto l = sent_and_taken<known_login_fields>(
        frame_kind::known_login, known_login_fields {"vtbob", "c00k1e", 0, "s3cret"}.body(), side::monitor);
    EXPECT_EQ(l.account, "vtbob");
    EXPECT_EQ(l.cookie, "c00k1e");
    EXPECT_EQ(l.age_seconds, 0U);
    EXPECT_EQ(l.page_secret, "s3cret");

    const auto n = sent_and_taken<known_terminal_fields>(frame_kind::known_terminal,
        known_terminal_fields {4, "vtbob", "r3attach", 132, 43, UINT64_MAX, 17}.body(), side::monitor);
    EXPECT_EQ(n.login, 4U);
    EXPECT_EQ(n.account, "vtbob");
    EXPECT_EQ(n.reattach, "r3attach");
    EXPECT_EQ(n.cols, 132);
    EXPECT_EQ(n.rows, 43);
    // The largest 64-bit value shows that the position is not narrowed on its way through the
    // body's text.
    EXPECT_EQ(n.drawn, UINT64_MAX);
    EXPECT_EQ(n.keys_relayed, 17U);

    // The NUL splits the cookie, so the body reads as c, k and s: three fields where the table has
    // two. The frame is built directly because sent_and_taken expects decoding to succeed.
    frame shifted {frame_kind::keep_login, 1, 3, keep_login_fields {std::string("c\0k", 3), "s"}.body(), {}};
    std::string why;
    EXPECT_FALSE(decode_frame(shifted, side::network, why));
    // The text contains the kind's numeric value, so renumbering frame_kind changes it.
    EXPECT_EQ(why, "a frame of kind 7 with 3 fields, not 2");
}

TEST(Frames, PiecesOfOutputAreWholeAndInOrder)
{
    std::string sent;
    std::size_t pieces = 0;
    // Two full pieces and one byte over: three calls are the fewest that can carry it.
    const std::string text(2 * vostrel::web::OUTPUT_PIECE + 1, 'x');
    vostrel::web::send_in_pieces(text, [&](const std::string &piece) {
        EXPECT_LE(piece.size(), vostrel::web::OUTPUT_PIECE);
        sent += piece;
        ++pieces;
    });
    EXPECT_EQ(sent, text);
    EXPECT_EQ(pieces, 3U);
    // Empty text makes no call at all, so the count stays at 3.
    vostrel::web::send_in_pieces("", [&](const std::string &) { ++pieces; });
    EXPECT_EQ(pieces, 3U);
}

TEST(FailureCount, LocksAtTheLimitUntilTheLockoutHasPassed)
{
    using clock = vostrel::web::failure_count::clock;
    vostrel::web::failure_count count(3, std::chrono::minutes(5));
    // An arbitrary fixed moment; the later times are offsets from it.
    const clock::time_point start {};
    // The key is still free before each of the three attempts, and the third one locks it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(count.locked("vtbob", start));
        count.attempt("vtbob", start);
    }
    EXPECT_TRUE(count.locked("vtbob", start + std::chrono::minutes(4)));
    EXPECT_FALSE(count.locked("vtalice", start));
    // The lockout ends at exactly five minutes, not after them.
    EXPECT_FALSE(count.locked("vtbob", start + std::chrono::minutes(5)));
    count.attempt("vtbob", start + std::chrono::minutes(5));
    EXPECT_FALSE(count.locked("vtbob", start + std::chrono::minutes(5)));  // afresh: one counted

    // Two attempts, less the one taken back, plus one more make 2, below the limit of 3. Without
    // take_back the address would be locked here.
    count.attempt("10.0.0.1", start);
    count.attempt("10.0.0.1", start);
    count.take_back("10.0.0.1");
    count.attempt("10.0.0.1", start);
    EXPECT_FALSE(count.locked("10.0.0.1", start));
    count.forget("vtbob");
    EXPECT_FALSE(count.locked("vtbob", start));
}

TEST(FailureCount, MadeUpKeysDoNotPileUp)
{
    using clock = vostrel::web::failure_count::clock;
    vostrel::web::failure_count count(5, std::chrono::minutes(5));
    const clock::time_point start {};
    // The attempts are a second apart and the lockout lasts 300 seconds, so by the end all but
    // about the last 300 keys are out of date and can be dropped.
    for (int i = 0; i < 5000; ++i)
        count.attempt("guess" + std::to_string(i), start + std::chrono::seconds(i));
    EXPECT_LE(count.keys(), 1024U);
}

}  // namespace
