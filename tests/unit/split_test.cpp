// Where one answer's chunk of held output ends, and what stays for the next.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "include/terminal_context.h"
#include "src/terminal/relay.h"

namespace {

struct split_case {
    const char *name;
    std::size_t held;  // output_len when the collection ended
    std::size_t fill_to;  // bytes of the buffer written, >= held
    std::vector<std::pair<std::size_t, std::string>> bytes;  // placed at these indices
    std::size_t chunk;  // expected length of this answer's chunk
};

// Names the case in test listings.
void PrintTo(const split_case &test, std::ostream *out)
{
    *out << test.name;
}

class SplitOutput : public testing::TestWithParam<split_case> { };

TEST_P(SplitOutput, ChunkAndKeptTail)
{
    const split_case &test = GetParam();
    auto terminal = std::make_unique<terminal_context>();
    std::string held(test.fill_to, 'a');
    for (const auto &[index, text] : test.bytes)
        held.replace(index, text.size(), text);
    held.copy(terminal->output, held.size());
    terminal->output_len = static_cast<std::uint32_t>(test.held);
    terminal->output[test.held] = '\0';
    held.resize(test.held);

    auto buffer = std::make_unique<char[]>(REQUEST_BUFFER_SIZE + 1);
    split_output(terminal.get(), buffer.get());
    EXPECT_EQ(std::string(buffer.get()), held.substr(0, test.chunk));
    const std::string tail = held.substr(test.chunk);
    ASSERT_EQ(terminal->output_len, tail.size());
    EXPECT_EQ(std::string(terminal->output, tail.size()), tail);

    // The kept tail leads the next answer, even when nothing more arrives.
    terminal->output[terminal->output_len] = '\0';
    split_output(terminal.get(), buffer.get());
    EXPECT_EQ(std::string(buffer.get()), tail);
    EXPECT_EQ(terminal->output_len, 0u);
}

const std::string esc = "\x1b[0m";
const std::string cjk = "\xe4\xb8\xad";  // U+4E2D
const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600
const std::string box = "\xe2\x94\x80";  // U+2500
const std::string accent = "\xc3\xa9";  // U+00E9

INSTANTIATE_TEST_SUITE_P(Cases, SplitOutput,
    testing::Values(split_case {"below_scan_start_whole", 32757, 32757, {{32750, esc}}, 32757},
        split_case {"full_without_split_byte_whole", 32767, 32767, {{32757, "\x1b"}}, 32767},
        split_case {"escape_at_32760", 32767, 32767, {{32760, esc}, {32764, esc}}, 32760},
        split_case {"quiet_end_searches_only_held", 32760, 32767, {{32760, esc}}, 32760},
        split_case {"quiet_end_split_at_32759", 32760, 32760, {{32759, "\x1b"}}, 32759},
        split_case {"split_at_first_scanned_index", 32767, 32767, {{32758, esc}}, 32758},
        split_case {"cjk_kept_whole", 32767, 32767, {{32759, cjk}}, 32759},
        split_case {"emoji_kept_whole", 32767, 32767, {{32763, emoji}}, 32763},
        split_case {"box_drawing_kept_whole", 32767, 32767, {{32765, box}}, 32765},
        split_case {"accent_kept_whole", 32767, 32767, {{32765, accent}}, 32765},
        split_case {"character_begun_before_the_range", 32767, 32767, {{32756, emoji}}, 32767}),
    [](const testing::TestParamInfo<split_case> &test_info) { return std::string(test_info.param.name); });

}  // namespace
