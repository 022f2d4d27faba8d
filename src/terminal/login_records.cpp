#include "src/terminal/login_records.h"

#include <fcntl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/constants.h"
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

// The same, for a field that keeps its terminating NUL.
template <std::size_t size> void set_field_terminated(char (&field)[size], const char *text)
{
    const std::size_t length = strnlen(text, size - 1);
    memset(field, 0, size);
    memcpy(field, text, length);
}

// The records open now, as OPEN_LOGINS_PATH lists them.
struct open_login {
    pid_t pid = 0;  // 0: a free place
    char line[sizeof utmpx {}.ut_line + 1] = {};
};
open_login open_logins[MAX_TERMINALS];

// OPEN_LOGINS_PATH written anew from open_logins, whole or not at all.
void write_open_logins()
{
    char temporary[sizeof OPEN_LOGINS_PATH + 4];
    snprintf(temporary, sizeof temporary, "%s.new", OPEN_LOGINS_PATH);
    FILE *file = fopen(temporary, "we");
    if (file == nullptr) {
        syslog(LOG_ERR, "writing the open login records' list has failed: %m");
        return;
    }
    for (const open_login &open : open_logins) {
        if (open.pid != 0)
            fprintf(file, "%d %s\n", static_cast<int>(open.pid), open.line);
    }
    if (fclose(file) != 0 || rename(temporary, OPEN_LOGINS_PATH) != 0) {
        syslog(LOG_ERR, "writing the open login records' list has failed: %m");
        unlink(temporary);
    }
}

// Marks pid's record on line open (or closed), and says so in the list.
void mark_open(pid_t pid, const char *line, bool open)
{
    for (open_login &entry : open_logins) {
        if (open ? entry.pid == 0 : entry.pid == pid) {
            entry.pid = open ? pid : 0;
            set_field_terminated(entry.line, open ? line : "");
            break;
        }
    }
    write_open_logins();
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
    mark_open(terminal->pid, terminal->tty_line, true);
}

void record_logout(const terminal_context &terminal)
{
    utmpx record {};
    record.ut_type = DEAD_PROCESS;
    write_record(record, "logout", terminal);
    mark_open(terminal.pid, terminal.tty_line, false);
}

void close_orphaned_logins()
{
    FILE *file = fopen(OPEN_LOGINS_PATH, "re");
    if (file == nullptr) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "reading the open login records' list has failed: %m");
        return;
    }
    char entry[64];
    while (fgets(entry, sizeof entry, file) != nullptr) {
        char *after = nullptr;
        const long number = strtol(entry, &after, 10);
        if (after == entry || *after != ' ' || number <= 0 || number > INT_MAX)
            continue;  // not a line this daemon wrote
        const auto pid = static_cast<pid_t>(number);
        char line[sizeof utmpx {}.ut_line + 1] = {};
        set_field_terminated(line, after + 1);
        line[strcspn(line, "\n")] = '\0';
        if (kill(pid, 0) == 0 || errno != ESRCH)
            continue;  // its process is still there: a holder that outlived its daemon
        utmpx wanted {};
        set_field(wanted.ut_line, line);
        setutxent();
        const utmpx *found = getutxline(&wanted);
        const bool open = found != nullptr && found->ut_pid == pid && found->ut_type == USER_PROCESS;
        endutxent();
        if (!open)
            continue;  // closed since, or the line taken by another login
        terminal_context gone {};
        gone.pid = pid;
        set_field_terminated(gone.tty_line, line);
        utmpx record {};
        record.ut_type = DEAD_PROCESS;
        write_record(record, "logout", gone);
        syslog(LOG_NOTICE, "the login record on %s of process %d, whose daemon was killed, is closed", line, pid);
    }
    fclose(file);
    write_open_logins();
}
