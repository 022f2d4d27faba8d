/*
 * Turns backslash escapes into the bytes they name, in one pass from left to right. A malformed
 * escape discards the whole result, so the caller never gets a partly decoded text.
 */
#include "tools/attach/escapes.h"

#include <cctype>

namespace {

int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    // The cast matters: tolower is undefined for a negative char other than EOF.
    const int lower = std::tolower(static_cast<unsigned char>(digit));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

}  // namespace

std::optional<std::string> decode_escapes(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'e':
            out += '\x1b';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            int value = 0;
            int digits = 0;
            // Stops after two digits, leaving i on the last one for the outer ++i to pass: \x414
            // gives 4 * 16 + 1 = 65, 'A', then a plain '4'.
            for (; digits < 2 && i + 1 < text.size() && hex_value(text[i + 1]) >= 0; ++digits)
                value = value * 16 + hex_value(text[++i]);
            if (digits == 0)
                return std::nullopt;
            out += static_cast<char>(value);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}
