#pragma once

#include <cstdio>
#include <string>

namespace vostrel::web {

// One line on standard error, which journald keeps under the unit.
inline void log_line(const std::string &text)
{
    fprintf(stderr, "vostrel-web: %s\n", text.c_str());
}

// A line of who reached whose terminal (sharing), for the host's
// authorization log (syslog's authpriv) as well as the unit's.
void audit_line(const std::string &text);

// Text from outside (an account name as typed) as a log line may hold it:
// control and non-ASCII bytes escaped, and cut at the daemon's length.
std::string log_shown(const std::string &raw);

}  // namespace vostrel::web
