#include "src/terminal/reap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "include/constants.h"
#include "src/core/clock.h"

namespace {

// A holder of a shell's session, on its way out: first its shell has
// SHELL_HANGUP_WAIT_MS to end on its hang-up, then SIGTERM has the holder
// kill the shell and close the session, which it has SESSION_CLOSE_WAIT_MS
// for; then SIGKILL.
struct listed_shell {
    pid_t pid;  // the holder
    long next_at;  // monotonic milliseconds of the next signal; 0 once killed
    bool terminated;  // SIGTERM has been sent
};

// Room for every shell of four full tables at once.
constexpr int LISTED_CAPACITY = 4 * MAX_TERMINALS;
listed_shell listed[LISTED_CAPACITY];
int listed_count = 0;

// True once pid has been collected, or can never be.
bool collected(pid_t pid)
{
    const pid_t reported = waitpid(pid, nullptr, WNOHANG);
    return reported == pid || (reported < 0 && errno != EINTR);
}

void pause_briefly()
{
    const timespec millisecond {0, 1000000};
    nanosleep(&millisecond, nullptr);
}

// A process's group when it is of the session sid, from /proc/PID/stat
// ("pid (comm) state ppid pgrp session ..."); 0 when not, or gone.
pid_t group_in_session(const char *pid, pid_t sid)
{
    char path[64];
    if (snprintf(path, sizeof path, "/proc/%s/stat", pid) >= static_cast<int>(sizeof path))
        return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char stat[512];
    const ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0)
        return 0;
    stat[got] = '\0';
    const char *at = strrchr(stat, ')');  // the name may hold anything
    if (at == nullptr || at[1] != ' ' || at[2] == '\0')
        return 0;
    at += 3;  // past the state
    long fields[3] = {};  // ppid, pgrp, session
    for (long &field : fields) {
        char *end = nullptr;
        field = strtol(at, &end, 10);
        if (end == at)
            return 0;
        at = end;
    }
    return fields[2] == sid && fields[1] > 0 ? static_cast<pid_t>(fields[1]) : 0;
}

// SIGHUP, then SIGCONT, to each process group of the session sid, as the
// kernel gives a hung-up terminal's foreground group: the shell's jobs in
// the background get it too, however soon the shell is killed. False when
// /proc cannot be read (no descriptor to spare).
bool hang_up_session(pid_t sid)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        syslog(LOG_ERR, "finding the jobs of shell %d: %m", static_cast<int>(sid));
        return false;
    }
    constexpr int GROUPS_KEPT = 64;  // beyond, a group may be signalled twice
    pid_t signalled[GROUPS_KEPT];
    int count = 0;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const pid_t group = group_in_session(entry->d_name, sid);
        if (group == 0 || std::find(signalled, signalled + count, group) != signalled + count)
            continue;
        kill(-group, SIGHUP);
        kill(-group, SIGCONT);
        if (count < GROUPS_KEPT)
            signalled[count++] = group;
    }
    closedir(proc);
    return true;
}

}  // namespace

void hang_up_shell(pid_t holder, pid_t session, pid_t foreground)
{
    const long now = monotonic_milliseconds();
    listed_shell shell {holder, now + SHELL_HANGUP_WAIT_MS, false};
    if (session <= 0) {
        // No shell on the terminal: PAM's modules still at work, or the
        // shell gone and its session closing.
        kill(holder, SIGTERM);
        shell = {holder, now + SESSION_CLOSE_WAIT_MS, true};
    } else if (!hang_up_session(session)) {
        if (foreground > 0 && foreground != session)
            kill(-foreground, SIGHUP);
        kill(session, SIGHUP);
    }
    if (listed_count == LISTED_CAPACITY) {
        kill(holder, SIGTERM);  // it kills the shell; left to whoever collects it
        return;
    }
    listed[listed_count++] = shell;
}

void collect_listed_shells(long wait_ms)
{
    if (listed_count == 0)
        return;  // the loop's every pass, nearly always
    const long deadline = monotonic_milliseconds() + wait_ms;
    for (;;) {
        const long now = monotonic_milliseconds();
        int kept = 0;
        for (int i = 0; i < listed_count; ++i) {
            listed_shell shell = listed[i];
            if (collected(shell.pid))
                continue;
            if (shell.next_at != 0 && now >= shell.next_at) {
                kill(shell.pid, shell.terminated ? SIGKILL : SIGTERM);
                shell.next_at = shell.terminated ? 0 : now + SESSION_CLOSE_WAIT_MS;
                shell.terminated = true;
            }
            listed[kept++] = shell;
        }
        listed_count = kept;
        if (listed_count == 0 || monotonic_milliseconds() >= deadline)
            return;
        pause_briefly();
    }
}

long next_shell_kill()
{
    long next = -1;
    for (int i = 0; i < listed_count; ++i) {
        if (listed[i].next_at != 0 && (next < 0 || listed[i].next_at < next))
            next = listed[i].next_at;
    }
    return next;
}
