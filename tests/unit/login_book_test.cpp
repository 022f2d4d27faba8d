// The monitor's logins: an account's cap, and which of its logins make
// room for a new one.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "web/server/monitor/login_book.h"

namespace {

using namespace vostrel::web;

TEST(LoginBook, PastItsCapAnAccountEndsItsOldestLoginThatNoPageShows)
{
    boost::asio::io_context io;
    options opts;
    opts.max_account_logins = 2;
    supervised network(io, "network process", [](int *, int *) { return -1; });  // never started here
    std::set<std::uint32_t> shown;
    std::vector<std::uint32_t> closed;
    login_book book(
        io, opts, network, [&shown](std::uint32_t id) { return shown.count(id) > 0; },
        [&closed](std::uint32_t id) { closed.push_back(id); });

    const std::uint32_t first = book.add("vtalice", -1, nullptr);
    const std::uint32_t bob = book.add("vtbob", -1, nullptr);
    EXPECT_TRUE(book.make_room("vtalice"));  // one of two
    const std::uint32_t second = book.add("vtalice", -1, nullptr);
    shown = {first};

    // At the cap: the oldest login that no page shows gives way, its
    // terminals with it; one a page shows stays.
    EXPECT_TRUE(book.make_room("vtalice"));
    EXPECT_EQ(closed, std::vector<std::uint32_t> {second});
    EXPECT_EQ(book.active(second), nullptr);
    ASSERT_NE(book.active(first), nullptr);
    EXPECT_EQ(book.active(first)->account, "vtalice");

    // Every login of the account has a page: no room, and nothing ends.
    const std::uint32_t third = book.add("vtalice", -1, nullptr);
    shown = {first, third};
    EXPECT_FALSE(book.make_room("vtalice"));
    EXPECT_EQ(closed.size(), 1U);
    EXPECT_EQ(book.active_count(), 3U);

    // Another account's cap is its own.
    EXPECT_TRUE(book.make_room("vtbob"));
    EXPECT_NE(book.active(bob), nullptr);
}

}  // namespace
