// Reading the window-size argument "columns,rows".

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "src/request/wsize.h"

namespace {

TEST(WindowSizeArgument, ReadsAsPercentDCommaPercentD)
{
    // Blanks and a sign may precede either number and text after the second is ignored, but a
    // blank before the comma fails, as in "120 ,40". Both ends of int's range are read, while one
    // step past either is refused, not wrapped. Size plays no part: 70000 and -1 pass.
    const std::pair<const char *, std::optional<std::pair<int, int>>> cases[] = {
        {"120,40", std::pair {120, 40}},
        {" 120, 40", std::pair {120, 40}},
        {"+5,-6", std::pair {5, -6}},
        {"120,40,7", std::pair {120, 40}},
        {"120,40x", std::pair {120, 40}},
        {"70000,-1", std::pair {70000, -1}},
        {"2147483647,-2147483648", std::pair {2147483647, -2147483648}},
        {"", std::nullopt},
        {"120", std::nullopt},
        {"120 ,40", std::nullopt},
        {"120,", std::nullopt},
        {"a,b", std::nullopt},
        {",40", std::nullopt},
        {"2147483648,1", std::nullopt},
        {"1,-2147483649", std::nullopt},
        {"99999999999999999999,1", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
        int columns = 0;
        int rows = 0;
        const bool read = parse_window_size(text, &columns, &rows);
        EXPECT_EQ(read, expected.has_value()) << '"' << text << '"';
        // EXPECT_EQ lets the loop go on after a mismatch, so an empty expected must not be
        // dereferenced here.
        if (read && expected) {
            EXPECT_EQ(columns, expected->first) << text;
            EXPECT_EQ(rows, expected->second) << text;
        }
    }
}

}  // namespace
