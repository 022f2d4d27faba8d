#include "src/terminal/session_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

}  // namespace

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
