#include "src/terminal/table.h"

#include <pwd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "include/protocol.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/terminal/input.h"
#include "src/terminal/login_records.h"
#include "src/terminal/reap.h"
#include "src/terminal/spawn.h"

terminal_context terminal_table[MAX_TERMINALS];

namespace {

// An empty id would match a free slot's stale fields; a longer one could
// never be found again once cut to fit.
bool session_id_fits(const char *session_id, const char **refusal)
{
    const std::size_t length = strnlen(session_id, SESSION_ID_SIZE);
    if (length == 0) {
        syslog(LOG_ERR, "session id is empty");
        *refusal = REFUSED_EMPTY_SESSION;
        return false;
    }
    if (length == SESSION_ID_SIZE) {
        *refusal = REFUSED_LONG_SESSION;
        syslog(LOG_ERR, "session id %s is longer than %zu bytes", log_text(session_id).text, SESSION_ID_SIZE - 1);
        return false;
    }
    return true;
}

// The account named by a request; null after logging why, with the reason.
const passwd *look_up(const char *user, const char **reason)
{
    errno = 0;
    const passwd *account = getpwnam(user);
    if (account == nullptr && errno != 0 && errno != ENOENT) {
        // Out of descriptors or memory, a directory service down: the
        // account may well exist, so the front end may try again.
        syslog(LOG_ERR, "getpwnam: %m");
        *reason = REFUSED_LOOKUP_FAILED;
    } else if (account == nullptr) {
        syslog(LOG_ERR, "user %s was not found", log_text(user).text);
        *reason = REFUSED_UNKNOWN_ACCOUNT;
    }
    return account;
}

bool is_of_account(
    const terminal_context &terminal, const char *session_id, uid_t uid, const char *name, const char **refusal)
{
    if (terminal.uid == uid)
        return true;
    // The request names an account: never hand it another's shell.
    syslog(LOG_ERR, "session %s runs as another account than %s", log_text(session_id).text, log_text(name).text);
    *refusal = REFUSED_OTHER_ACCOUNT;
    return false;
}

// Why a spawn failed, as a front end can tell the person.
const char *not_started(int cause)
{
    switch (cause) {
    case EMFILE:
    case ENFILE:
        return REFUSED_NO_DESCRIPTORS;
    case EAGAIN:
    case ENOMEM:
        return REFUSED_NO_PROCESSES;
    case ENOSPC:  // kernel.pty.max reached
        return REFUSED_NO_TERMINALS;
    default:
        return REFUSED_NOT_STARTED;
    }
}

terminal_context *find_or_start(const char *session_id, const passwd *account, const char **refusal, const char *host)
{
    close_idle_terminals();
    const std::time_t now = monotonic_seconds();
    int free_index = -1;
    for (int i = 0; i < MAX_TERMINALS; ++i) {
        terminal_context &terminal = terminal_table[i];
        if (strcmp(session_id, terminal.session_id) == 0) {
            if (!is_of_account(terminal, session_id, account->pw_uid, account->pw_name, refusal))
                return nullptr;
            terminal.last_active = now;
            return &terminal;
        }
        if (free_index == -1 && !in_use(terminal))
            free_index = i;
    }
    if (free_index == -1) {
        *refusal = REFUSED_NO_FREE_TERMINAL;
        return nullptr;
    }

    pid_t pid = 0;
    char slave[64];
    const int master_fd = spawn_terminal(account, host, &pid, slave, sizeof slave);
    if (master_fd < 0) {
        *refusal = not_started(errno);
        return nullptr;
    }

    terminal_context &terminal = terminal_table[free_index];
    terminal.master_fd = master_fd;
    terminal.pid = pid;
    snprintf(terminal.session_id, sizeof terminal.session_id, "%s", session_id);
    terminal.last_active = now;
    terminal.uid = account->pw_uid;
    terminal.reaped = false;
    terminal.refused = false;
    terminal.output_len = 0;  // nothing of the slot's last session carries over
    terminal.output_spread = true;  // whatever it left resident goes at the first quiet answer
    clear_input(&terminal);
    terminal.watched = false;
    terminal.watch_raw = false;
    record_login(&terminal, slave, account->pw_name, host);
    return &terminal;
}

}  // namespace

void clear_terminal_table()
{
    // The output buffers are left as static storage holds them, zero: their
    // bytes mean nothing until output_len counts them, and writing 512 KiB of
    // zeros would only make it resident.
    for (terminal_context &terminal : terminal_table) {
        memset(terminal.session_id, 0, sizeof terminal.session_id);
        terminal.output_len = 0;
        terminal.pid = 0;
        terminal.master_fd = 0;
        terminal.last_active = 0;
        terminal.uid = 0;
        terminal.reaped = false;
        terminal.refused = false;
        terminal.output_spread = false;
        clear_input(&terminal);
        terminal.watched = false;
        terminal.watch_raw = false;
    }
}

terminal_context *get_terminal_context(const char *session_id, const char *user, const char **refusal, const char *host)
{
    const char *reason = nullptr;
    terminal_context *terminal = nullptr;
    if (session_id_fits(session_id, &reason)) {
        if (const passwd *account = look_up(user, &reason))
            terminal = find_or_start(session_id, account, &reason, host);
    }
    if (refusal != nullptr)
        *refusal = reason;
    if (terminal == nullptr)
        syslog(LOG_ERR, "get_terminal_context has failed");
    return terminal;
}

terminal_context *find_terminal(const char *session_id, const char *user, const char **refusal)
{
    *refusal = nullptr;
    if (!session_id_fits(session_id, refusal))
        return nullptr;
    for (terminal_context &terminal : terminal_table) {
        if (strcmp(session_id, terminal.session_id) != 0)
            continue;
        // The account its watch named, by the same name, needs no lookup:
        // keystrokes come one a request.
        if (terminal.watched && terminal.watch_user[0] != '\0' && strcmp(user, terminal.watch_user) == 0)
            return &terminal;
        const passwd *account = look_up(user, refusal);
        if (account == nullptr || !is_of_account(terminal, session_id, account->pw_uid, account->pw_name, refusal))
            return nullptr;
        return &terminal;
    }
    return nullptr;
}

namespace {

// Hangs up the slot's shell unless it has been collected already, closes
// its master and frees the slot.
void end_slot(terminal_context *terminal)
{
    // A collected process id may already belong to another process.
    if (!terminal->reaped) {
        hang_up_shell(terminal->pid, tcgetsid(terminal->master_fd), tcgetpgrp(terminal->master_fd));
    }
    record_logout(*terminal);
    close(terminal->master_fd);
    terminal->session_id[0] = '\0';
}

}  // namespace

pid_t collect_holder(terminal_context *terminal, int *status)
{
    if (terminal->reaped)
        return -1;
    const pid_t reported = waitpid(terminal->pid, status, WNOHANG);
    if (reported == terminal->pid) {
        terminal->reaped = true;
        terminal->refused = WIFEXITED(*status) && WEXITSTATUS(*status) == SESSION_REFUSED;
    }
    return reported;
}

void close_term(terminal_context *terminal)
{
    end_slot(terminal);
}

void close_idle_terminals()
{
    // Idle time passes on the monotonic clock: a step of the wall clock
    // (a board without a real-time clock syncing at boot) closes nothing.
    const std::time_t now = monotonic_seconds();
    for (terminal_context &terminal : terminal_table) {
        if (in_use(terminal) && !terminal.watched && now - terminal.last_active > IDLE_TIMEOUT) {
            syslog(LOG_NOTICE, "session %s timed out", log_text(terminal.session_id).text);
            close_term(&terminal);
        }
    }
}

long next_idle_timeout()
{
    long next = -1;
    for (const terminal_context &terminal : terminal_table) {
        if (!in_use(terminal) || terminal.watched)
            continue;
        // Closed in the first pass whose whole second is past the limit.
        const long due = (terminal.last_active + IDLE_TIMEOUT + 1) * 1000;
        next = next < 0 ? due : std::min(next, due);
    }
    return next;
}

void close_all_terminals()
{
    // All are hung up first, then collected together, within one bound.
    for (terminal_context &terminal : terminal_table) {
        if (in_use(terminal))
            end_slot(&terminal);
    }
    collect_listed_shells(STOP_COLLECT_WAIT_MS);
}
