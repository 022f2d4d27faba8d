/*
 * Connects to the system log and turns request text into a bounded, escaped copy for log lines.
 */
#include "src/core/log.h"

#include <syslog.h>

void open_log()
{
    openlog(LOG_IDENTITY, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void reopen_log()
{
    closelog();
    open_log();
}

log_text::log_text(const char *raw)
{
    static constexpr char hex[] = "0123456789abcdef";
    char *out = text;
    std::size_t taken = 0;
    for (; raw[taken] != '\0' && taken < LOG_TEXT_LIMIT; ++taken) {
        const auto byte = static_cast<unsigned char>(raw[taken]);
        // Newline becomes \x0a; bytes from 0x80 up pass unchanged.
        if (byte < 0x20 || byte == 0x7F) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[byte >> 4];
            *out++ = hex[byte & 0xF];
        } else {
            if (byte == '\\')
                *out++ = '\\';
            *out++ = static_cast<char>(byte);
        }
    }
    // Only the limit leaves a byte here, so exactly 64 bytes get no dots. At worst, 64 * 4 escaped
    // bytes, three dots and the NUL fill all 260.
    if (raw[taken] != '\0') {
        for (const char *dots = "..."; *dots != '\0'; ++dots)
            *out++ = *dots;
    }
    *out = '\0';
}
