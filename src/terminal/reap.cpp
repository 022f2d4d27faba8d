#include "src/terminal/reap.h"

#include <sys/wait.h>

#include <cerrno>
#include <ctime>

#include "include/constants.h"
#include "src/core/clock.h"

namespace {

// Room for every shell of four full tables at once; a shell that finds the
// list full stays uncollected until the daemon ends, but is never signalled.
constexpr int LISTED_CAPACITY = 4 * MAX_TERMINALS;
pid_t listed[LISTED_CAPACITY];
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

}  // namespace

int collect_killed_shell(pid_t pid)
{
    const long deadline = monotonic_milliseconds() + KILLED_SHELL_WAIT_MS;
    for (;;) {
        const pid_t reported = waitpid(pid, nullptr, WNOHANG);
        if (reported == pid)
            return 0;
        if (reported < 0 && errno != EINTR)
            return -1;
        if (monotonic_milliseconds() >= deadline)
            break;
        pause_briefly();
    }
    leave_to_collect(pid);
    return 0;
}

void leave_to_collect(pid_t pid)
{
    if (listed_count < LISTED_CAPACITY)
        listed[listed_count++] = pid;
}

void collect_listed_shells(long wait_ms)
{
    if (listed_count == 0)
        return;  // the loop's every pass, nearly always
    const long deadline = monotonic_milliseconds() + wait_ms;
    for (;;) {
        int kept = 0;
        for (int i = 0; i < listed_count; ++i) {
            if (!collected(listed[i]))
                listed[kept++] = listed[i];
        }
        listed_count = kept;
        if (listed_count == 0 || monotonic_milliseconds() >= deadline)
            return;
        pause_briefly();
    }
}
