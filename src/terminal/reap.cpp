#include "src/terminal/reap.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "include/constants.h"
#include "src/core/clock.h"

namespace {

struct listed_shell {
    pid_t pid;
    long kill_at;  // monotonic milliseconds; 0 once killed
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

}  // namespace

void hang_up_shell(pid_t pid)
{
    kill(pid, SIGHUP);
    if (listed_count == LISTED_CAPACITY) {
        kill(pid, SIGKILL);
        return;
    }
    listed[listed_count++] = {pid, monotonic_milliseconds() + SHELL_HANGUP_WAIT_MS};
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
            if (shell.kill_at != 0 && now >= shell.kill_at) {
                kill(shell.pid, SIGKILL);
                shell.kill_at = 0;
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
        if (listed[i].kill_at != 0 && (next < 0 || listed[i].kill_at < next))
            next = listed[i].kill_at;
    }
    return next;
}
