#pragma once

#include <cstdio>
#include <string>

namespace vostrel::web {

// One line on standard error, which journald keeps under the unit.
inline void log_line(const std::string &text)
{
    fprintf(stderr, "vostrel-web: %s\n", text.c_str());
}

// Text from outside (an account name as typed) as it may go into the log:
// its first 64 bytes, control bytes and backslashes escaped.
inline std::string printable(const std::string &text)
{
    constexpr std::size_t most = 64;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            char escaped[8];
            snprintf(escaped, sizeof escaped, byte == '\\' ? "\\\\" : "\\x%02X", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (text.size() > most)
        out += "...";
    return out;
}

}  // namespace vostrel::web
