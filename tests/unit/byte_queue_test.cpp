// The output a terminal keeps until its pages have drawn it.

#include <gtest/gtest.h>

#include <string>

#include "web/server/shared/byte_queue.h"

TEST(ByteQueue, DropsAcrossAndWithinPiecesAndKeepsWhatFollows)
{
    vostrel::web::byte_queue q;
    q.push("abcdef");
    q.push("");
    q.push("ghij");
    EXPECT_EQ(q.drop_front(2), 2u);  // within the first piece
    EXPECT_EQ(q.after(0), "cdefghij");
    EXPECT_EQ(q.after(5), "hij");
    EXPECT_EQ(q.drop_front(5), 5u);  // the rest of it, and into the next
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.after(0), "hij");
    q.push("kl");
    EXPECT_EQ(q.drop_front(100), 5u);
    EXPECT_EQ(q.size(), 0u);
    q.push("mnop");
    EXPECT_EQ(q.drop_front(1), 1u);
    EXPECT_EQ(q.take_all(), "nop");
    EXPECT_EQ(q.size(), 0u);
    q.push("q");
    EXPECT_EQ(q.after(0), "q");
}
