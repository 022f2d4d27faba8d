/*
 * Sends audit lines to standard error and syslog unescaped; log_shown separately makes outside
 * text printable.
 */
#include "web/server/shared/web_log.h"

#include <syslog.h>

#include "src/core/log.h"

namespace vostrel::web {

std::string log_shown(const std::string &raw)
{
    return log_text(raw.c_str()).text;
}

void audit_line(const std::string &text)
{
    log_line(text);
    // Runs once, on the first audit line, even with several threads.
    static const bool opened = [] {
        openlog("vostrel-web", LOG_PID, LOG_AUTHPRIV);
        return true;
    }();
    (void)opened;
    // Through "%s", a percent sign in text stays literal.
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", text.c_str());
}

}  // namespace vostrel::web
