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
