#include "src/request/answer.h"

#include <cstdint>
#include <cstring>

namespace {

// How json-c writes each byte of a string: 0 unchanged, a letter after a
// backslash, or 'u' for \u00XX.
constexpr auto escapes = [] {
    struct table {
        char of[256];
    } t {};
    for (int byte = 0; byte < 0x20; ++byte)
        t.of[byte] = 'u';
    const char named[][2] = {
        {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}, {'"', '"'}, {'\\', '\\'}, {'/', '/'}};
    for (const auto &[byte, letter] : named)
        t.of[static_cast<unsigned char>(byte)] = letter;
    return t;
}();

char *append(char *out, const char *text, std::size_t len)
{
    memcpy(out, text, len);
    return out + len;
}

// Whether any of the eight bytes of word is one that json-c escapes: below
// 0x20, a quotation mark, a backslash or a slash (exact tests of the
// "has a byte less than n" and "has a zero byte" kind).
bool word_needs_escape(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return ((word - ones * 0x20) & ~word & highs) != 0 || has_zero(word ^ (ones * '"')) ||
        has_zero(word ^ (ones * '\\')) || has_zero(word ^ (ones * '/'));
}

}  // namespace

// The string between its quotation marks, escaped; runs of bytes that stay
// as they are go out in one copy, found eight bytes at a time.
char *append_json_escaped(char *out, const char *text, std::size_t len)
{
    static constexpr char hex[] = "0123456789abcdef";
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text);
    std::size_t run = 0;
    for (std::size_t i = 0; i < len; ++i) {
        std::uint64_t word = 0;
        while (i + sizeof word <= len && (memcpy(&word, bytes + i, sizeof word), !word_needs_escape(word)))
            i += sizeof word;
        if (i == len)
            break;
        const char escape = escapes.of[bytes[i]];
        if (escape == 0)
            continue;
        out = append(out, text + run, i - run);
        run = i + 1;
        *out++ = '\\';
        *out++ = escape;
        if (escape == 'u') {
            *out++ = '0';
            *out++ = '0';
            *out++ = hex[bytes[i] >> 4];
            *out++ = hex[bytes[i] & 0xF];
        }
    }
    return append(out, text + run, len - run);
}

namespace {

template <std::size_t N> char *append_literal(char *out, const char (&text)[N])
{
    return append(out, text, N - 1);
}

}  // namespace

std::size_t write_answer(char *out, const char *chunk, std::size_t chunk_len, const answer_extras &extras)
{
    char *end = append_literal(out, "{ \"answer\": \"");
    end = append_json_escaped(end, chunk, chunk_len);
    if (extras.tag != nullptr) {
        end = append_literal(end, "\", \"tag\": \"");
        end = append_json_escaped(end, extras.tag, extras.tag_len);
        if (extras.error != nullptr) {
            end = append_literal(end, "\", \"error\": \"");
            end = append_json_escaped(end, extras.error, strlen(extras.error));
        }
        if (extras.ended)
            return static_cast<std::size_t>(append_literal(end, "\", \"ended\": true }") - out);
    }
    end = append_literal(end, "\" }");
    return static_cast<std::size_t>(end - out);
}
