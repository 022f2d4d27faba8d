#include "client/answer_reader.h"

#include <cstring>
#include <string>

#include "client/connection.h"

namespace vostrel {

namespace {

struct cursor {
    const char *at;
    const char *end;
    bool cut = false;  // the text ended while it still matched
};

// Takes literal when the text goes on with it; marks a cut when the text
// ends inside it.
bool take(cursor &c, const char *literal)
{
    const std::size_t n = strlen(literal);
    const auto left = static_cast<std::size_t>(c.end - c.at);
    if (memcmp(c.at, literal, n < left ? n : left) != 0)
        return false;
    if (left < n) {
        c.cut = true;
        return false;
    }
    c.at += n;
    return true;
}

int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

// A string's bytes up to its closing quotation mark, which is taken too.
// Escapes are the ones json-c writes, and \u00XX for bytes below 0x80; any
// other escape, and a raw control byte, leave it to the parser.
bool take_string(cursor &c, std::string &out)
{
    out.clear();
    const char *quote = nullptr;  // the next quotation mark at or after c.at, or c.end
    for (;;) {
        const auto left = static_cast<std::size_t>(c.end - c.at);
        if (quote == nullptr || quote < c.at) {
            quote = static_cast<const char *>(memchr(c.at, '"', left));
            if (quote == nullptr)
                quote = c.end;
        }
        const char *stop = quote;
        const auto *backslash = static_cast<const char *>(memchr(c.at, '\\', static_cast<std::size_t>(stop - c.at)));
        const char *run_end = backslash != nullptr ? backslash : stop;
        for (const char *p = c.at; p < run_end; ++p) {
            if (static_cast<unsigned char>(*p) < 0x20)
                return false;
        }
        out.append(c.at, run_end);
        c.at = run_end;
        if (backslash == nullptr) {
            if (quote == c.end) {
                c.cut = true;
                return false;
            }
            ++c.at;
            return true;
        }
        if (c.end - c.at < 2) {
            c.cut = true;
            return false;
        }
        static constexpr char named[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
        const char letter = c.at[1];
        const char *found = nullptr;
        for (std::size_t i = 0; i + 1 < sizeof named; i += 2) {
            if (named[i] == letter)
                found = named + i + 1;
        }
        if (found != nullptr) {
            out += *found;
            c.at += 2;
            continue;
        }
        if (letter != 'u')
            return false;
        // \u00XX with X a digit of 0 to 7, then any hex digit: the bytes there are.
        const auto left_now = static_cast<std::size_t>(c.end - c.at);
        for (std::size_t i = 2; i < 6 && i < left_now; ++i) {
            const int digit = hex_value(c.at[i]);
            if (digit < 0 || (i < 4 && digit != 0) || (i == 4 && digit > 7))
                return false;
        }
        if (left_now < 6) {
            c.cut = true;
            return false;
        }
        out += static_cast<char>(hex_value(c.at[4]) * 16 + hex_value(c.at[5]));
        c.at += 6;
    }
}

}  // namespace

plain_status read_plain_answer(const char *text, std::size_t len, answer &out, std::size_t *used)
{
    cursor c {text, text + len};
    const auto result = [&](bool matched) {
        if (matched) {
            *used = static_cast<std::size_t>(c.at - text);
            return plain_status::taken;
        }
        return c.cut ? plain_status::incomplete : plain_status::other;
    };
    out = {};
    if (!take(c, "{ \"answer\": \"") || !take_string(c, out.output))
        return result(false);
    if (take(c, " }"))
        return result(true);
    if (c.cut || !take(c, ", \"tag\": \"") || !take_string(c, out.tag))
        return result(false);
    if (take(c, ", \"error\": \"") && !take_string(c, out.error))
        return result(false);
    if (c.cut)
        return result(false);
    out.ended = take(c, ", \"ended\": true");
    if (c.cut)
        return result(false);
    return result(take(c, " }"));
}

}  // namespace vostrel
