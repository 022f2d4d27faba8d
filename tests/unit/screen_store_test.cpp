// What the monitor hands a screen process that follows another: each
// screen's size, its last checkpoint and the output after it, and nothing
// the checkpoint already shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/server/monitor/screen_store.h"

namespace {

using vostrel::web::screen_store;

struct sent {
    std::uint32_t screen;
    bool is_size;
    std::string body;
};

std::vector<sent> replayed(screen_store &store)
{
    std::vector<sent> out;
    store.replay_all(false, [&out](std::uint32_t screen, bool is_size, const std::string &body) {
        if (!out.empty() && !is_size && !out.back().is_size && out.back().screen == screen)
            out.back().body += body;  // pieces of one stream, together
        else
            out.push_back({screen, is_size, body});
    });
    return out;
}

TEST(ScreenStore, ANewScreenProcessGetsTheCheckpointAndWhatCameAfter)
{
    screen_store store;
    store.size(7, "100,30");
    store.output(7, "first ");
    store.output(7, "second ");
    store.checkpoint_piece(7, "<snap");
    store.checkpoint_piece(7, "shot>");
    store.checkpoint_end(7, 6);  // it shows "first "
    store.output(7, "third");
    std::vector<sent> got = replayed(store);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_TRUE(got[0].is_size);
    EXPECT_EQ(got[0].body, "100,30");
    EXPECT_EQ(got[1].body, "<snapshot>second third");

    // Counted afresh as the new process's stream: a checkpoint there at the
    // end of "second " takes the place of the old one.
    store.checkpoint_piece(7, "<again>");
    store.checkpoint_end(7, std::string("<snapshot>second ").size());
    got = replayed(store);
    EXPECT_EQ(got[1].body, "<again>third");
}

TEST(ScreenStore, CheckpointsThatCannotBeTrustedAreNotKept)
{
    screen_store store;
    store.output(1, "abc");
    store.checkpoint_piece(1, "<beyond>");
    store.checkpoint_end(1, 4);  // past what was sent
    EXPECT_EQ(replayed(store)[0].body, "abc");

    store.stale(1);
    store.output(1, "def");
    store.checkpoint_piece(1, "<while stale>");
    store.checkpoint_end(1, 3);
    EXPECT_EQ(store.stale_screens(), std::vector<std::uint32_t> {1});
    EXPECT_EQ(replayed(store)[0].body, "abcdef");
    EXPECT_TRUE(store.stale_screens().empty());

    store.gone(1);
    EXPECT_TRUE(replayed(store).empty());
}

TEST(ScreenStore, TooMuchAfterTheCheckpointLeavesTheTailFromALineStart)
{
    screen_store store;
    store.output(2, "x");
    store.checkpoint_piece(2, "<old>");
    store.checkpoint_end(2, 1);
    std::string lines;
    for (int i = 0; lines.size() <= vostrel::web::AFTER_CHECKPOINT_MOST; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    store.output(2, lines);
    const std::string body = replayed(store)[0].body;
    EXPECT_EQ(body.find("<old>"), std::string::npos);
    EXPECT_LE(body.size(), vostrel::web::AFTER_CHECKPOINT_KEPT);
    EXPECT_EQ(body.rfind("line ", 0), 0U);
    EXPECT_EQ(body, lines.substr(lines.size() - body.size()));
}

}  // namespace

namespace {

// A screen whose output held a screen process for good: none of it reaches
// the next one, nor any later output, and it stays stale (its clients are
// shown its last output, from a line's start) while the others are
// replayed as before.
TEST(ScreenStore, ALostScreenIsNeverHandedOnAgain)
{
    screen_store store;
    store.size(1, "80,24");
    store.output(1, "fine");
    store.size(2, "80,24");
    store.output(2, "\x1b#8 held it");
    EXPECT_TRUE(store.lose(2));
    EXPECT_FALSE(store.lose(3));
    store.output(2, "more");
    EXPECT_TRUE(store.is_lost(2));
    EXPECT_EQ(store.lost_output(2), "\x1b#8 held itmore");
    EXPECT_EQ(store.lost_output(1), "");
    store.output(2, "\n" + std::string(vostrel::web::LOST_KEPT, 'x') + "\nlast");
    EXPECT_EQ(store.lost_output(2), "last");
    EXPECT_TRUE(store.is_stale(2));
    EXPECT_TRUE(store.stale_screens().empty());
    const std::vector<sent> out = replayed(store);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[0].screen, 1U);
    EXPECT_EQ(out[1].body, "fine");
    store.gone(2);
    EXPECT_FALSE(store.is_lost(2));
}

}  // namespace
