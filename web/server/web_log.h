#pragma once

#include <cstdio>
#include <string>

namespace vostrel::web {

// One line on standard error, which journald keeps under the unit.
inline void log_line(const std::string &text)
{
    fprintf(stderr, "vostrel-web: %s\n", text.c_str());
}

}  // namespace vostrel::web
