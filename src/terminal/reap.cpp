#include "src/terminal/reap.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "include/constants.h"
#include "src/core/clock.h"
#include "src/terminal/session_groups.h"

namespace {

// A holder of a shell's session, on its way out: first its shell has
// SHELL_HANGUP_WAIT_MS to end on its hang-up, then SIGTERM has the holder
// kill the shell and close the session, which it has SESSION_CLOSE_WAIT_MS
// for; then SIGKILL.
struct listed_shell {
    long next_at;  // monotonic milliseconds of the next signal; 0 once killed
    pid_t pid;  // the holder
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

}  // namespace

void hang_up_shell(pid_t holder, pid_t session, pid_t foreground)
{
    const long now = monotonic_milliseconds();
    listed_shell shell {now + SHELL_HANGUP_WAIT_MS, holder, false};
    if (session <= 0) {
        // No shell on the terminal: PAM's modules still at work, or the
        // shell gone and its session closing.
        kill(holder, SIGTERM);
        shell = {now + SESSION_CLOSE_WAIT_MS, holder, true};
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
        pause_a_millisecond();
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
