// The escapes that vostrel-attach --send takes.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/attach/escapes.h"

namespace {

// Runs a table of escaped texts through decode_escapes and compares each result with the expected
// bytes, or with nullopt where the whole text is refused.
TEST(DecodeEscapes, TakesTheCStyleEscapesAndRefusesOthers)
{
    // \x takes one or two hex digits: \x0gx gives NUL, g, x, hence the explicit length 3.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"ls\\r", "ls\r"},
        {"a\\tb\\nc", "a\tb\nc"},
        {"\\e[0m", "\x1b[0m"},
        {"\\x41\\x4a\\x7", "AJ\x07"},
        {"\\x0gx", std::string("\0gx", 3)},
        {"back\\\\slash", "back\\slash"},
        {"plain", "plain"},
        {"\\q", std::nullopt},
        {"\\xg", std::nullopt},
        {"ends\\", std::nullopt},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(decode_escapes(text), expected) << text;
}

}  // namespace
