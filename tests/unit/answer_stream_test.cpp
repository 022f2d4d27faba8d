// The daemon's answers and raw frames as a front end reads them: written by
// the daemon's own outbox, taken whole, however the socket cuts them.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/connection.h"
#include "include/protocol.h"
#include "src/request/outbox.h"

namespace {

// Yields the 256 values 0 to 255 in order. Zero bytes, quotes, braces and the frame mark are among
// them, so a reader that looked for a delimiter instead of counting bytes would cut this payload
// short. The counter is an int because a char could not reach 256 to end the loop.
std::string every_byte_value()
{
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}

// What the outbox sends for an answer, a frame of every byte value and a
// stream's end.
std::string queued_stream()
{
    const std::string bytes = every_byte_value();
    queue_answer("", 0, {"w1", 2, nullptr, false});
    queue_frame(bytes.data(), bytes.size(), "w1", 2);
    queue_frame("", 0, "w1", 2);
    queue_answer("", 0, {"w1", 2, nullptr, true});
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    send_queued(pair[0]);
    // The outbox outlives this call, so anything left in it would turn up in the next stream taken
    // from it.
    EXPECT_FALSE(answers_queued());
    std::string sent(4096, '\0');
    sent.resize(static_cast<std::size_t>(read(pair[1], sent.data(), sent.size())));
    close(pair[0]);
    close(pair[1]);
    return sent;
}

}  // namespace

TEST(AnswerStream, FramesCarryEveryByteValueWhereverTheStreamIsCut)
{
    const std::string sent = queued_stream();
    // The first answer's JSON ends with a quote, a space and a brace, hence the 3; the frame's
    // mark, tag length 2 and tag must follow with no byte between.
    ASSERT_EQ(sent.find(std::string(1, RAW_FRAME_MARK) + "\x02w1"), sent.find("\" }") + 3);
    // Pieces of 1 byte cut the stream at every possible place, 7 cuts inside headers and payload
    // alike, and the full size delivers everything at once.
    for (const std::size_t piece : {std::size_t {1}, std::size_t {7}, sent.size()}) {
        std::string received;
        std::vector<vostrel::answer> taken;
        for (std::size_t at = 0; at < sent.size(); at += piece) {
            received += sent.substr(at, piece);
            vostrel::answer a;
            std::string error;
            vostrel::answer_status status;
            // One piece can complete several items: with the whole stream in a single piece, all
            // four are taken in this loop before it reports incomplete.
            while ((status = vostrel::take_answer(received, a, error)) == vostrel::answer_status::taken)
                taken.push_back(a);
            ASSERT_EQ(status, vostrel::answer_status::incomplete) << error;
        }
        ASSERT_EQ(taken.size(), 4u) << "in pieces of " << piece;
        EXPECT_EQ(taken[1].output, every_byte_value());
        EXPECT_EQ(taken[2].output, "");
        for (const vostrel::answer &a : taken)
            EXPECT_EQ(a.tag, "w1");
        EXPECT_FALSE(taken[1].ended);
        EXPECT_TRUE(taken[3].ended);
        EXPECT_TRUE(received.empty());
    }
}

TEST(AnswerStream, AFrameOutsideItsBoundsIsBad)
{
    // Builds a header with no payload: mark, one byte of tag length, the tag, then the length in
    // four bytes, highest first, so 1 becomes 00 00 00 01.
    const auto frame = [](std::size_t tag_len, std::size_t length) {
        std::string text {RAW_FRAME_MARK, static_cast<char>(tag_len)};
        text += std::string(tag_len, 't');
        for (int shift = 24; shift >= 0; shift -= 8)
            text += static_cast<char>(length >> shift);
        return text;
    };
    // An empty tag, then a tag and a length each one over its limit. As no payload follows, the
    // verdict has to come from the header alone.
    for (const std::string &bad : {frame(0, 1), frame(TAG_MAX_SIZE + 1, 1), frame(2, RAW_FRAME_MOST + 1)}) {
        std::string received = bad;
        vostrel::answer a;
        std::string error;
        EXPECT_EQ(vostrel::take_answer(received, a, error), vostrel::answer_status::bad);
        EXPECT_NE(error, "");
    }
}
