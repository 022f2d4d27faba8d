#include "src/terminal/login_records.h"

#include <sys/time.h>
#include <syslog.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>

#include "src/core/log.h"

namespace {

// Copies text into a record's fixed field, cut to it (the fields need no
// terminating NUL).
template <std::size_t size> void set_field(char (&field)[size], const char *text)
{
    const std::size_t length = strnlen(text, size);
    memset(field, 0, size);
    memcpy(field, text, length);
}

void write_record(utmpx &record, const char *what, const terminal_context &terminal)
{
    timeval now {};
    gettimeofday(&now, nullptr);
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
    record.ut_tv.tv_usec = static_cast<decltype(record.ut_tv.tv_usec)>(now.tv_usec);
    record.ut_pid = terminal.pid;
    set_field(record.ut_line, terminal.tty_line);
    // The line's last characters name the entry, as for a login on a pts.
    const std::size_t line = strnlen(terminal.tty_line, sizeof terminal.tty_line);
    set_field(record.ut_id, terminal.tty_line + (line > sizeof record.ut_id ? line - sizeof record.ut_id : 0));
    setutxent();
    errno = 0;
    if (pututxline(&record) == nullptr)
        syslog(LOG_ERR, "session %s: writing its %s to utmp has failed: %m", log_text(terminal.session_id).text, what);
    endutxent();
    updwtmpx(_PATH_WTMP, &record);
}

}  // namespace

void record_login(terminal_context *terminal, const char *slave, const char *account, const char *host)
{
    const char *line = strncmp(slave, "/dev/", 5) == 0 ? slave + 5 : slave;
    set_field(terminal->tty_line, line);
    utmpx record {};
    record.ut_type = USER_PROCESS;
    set_field(record.ut_user, account);
    set_field(record.ut_host, host);
    write_record(record, "login", *terminal);
}

void record_logout(const terminal_context &terminal)
{
    utmpx record {};
    record.ut_type = DEAD_PROCESS;
    write_record(record, "logout", terminal);
}
