#include "web/server/shared/web_log.h"

#include "src/core/log.h"

namespace vostrel::web {

std::string log_shown(const std::string &raw)
{
    return log_text(raw.c_str()).text;
}

}  // namespace vostrel::web
