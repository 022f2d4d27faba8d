// vostrel-session: holds a shell's PAM session for the shell's life, as
// login(1) and sshd do. The daemon's child runs it afresh (nothing of the
// daemon's memory comes with it), as root, in a session of its own, with
// the shell's terminal as its standard input, output and error and the
// login environment the daemon built:
//
//     vostrel-session ACCOUNT [HOST]
//
// It starts PAM under the daemon's own service name ("vostreld"), checks
// the account, establishes its credentials and opens the session, then
// forks the shell (a session of its own on the terminal; the account's
// groups and ids; the session's environment after the login list) and
// waits for it; then it closes the session and deletes the credentials.
//
// PAM's conversation has no person to ask: a module that asks for input
// gets no answer; what a module tells (motd, mail, the last login) goes to
// the terminal before the shell starts, as at a console login.
//
// It exits SESSION_REFUSED when PAM refused the account, 0 once the shell
// has ended, and 1 when there was no shell for any other reason. A hang-up
// is the shell's, not the holder's; SIGTERM kills the shell, after which
// the holder still closes the session. When the shell ends, however it
// ends, what is left of its session (its jobs) is hung up.

#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "include/constants.h"
#include "src/terminal/session_groups.h"

namespace {

char service[] = "vostreld";
char login_flag[] = "-l";

// The shell, once forked: what SIGTERM kills. 0 before the fork, when
// SIGTERM ends the holder; -1 once the shell is collected.
volatile sig_atomic_t shell_pid = 0;

void on_terminate(int)
{
    if (shell_pid > 0)
        kill(shell_pid, SIGKILL);
    else if (shell_pid == 0)
        _exit(1);
}

// What a module tells goes to the terminal; what it asks gets no answer.
int converse(int count, const pam_message **messages, pam_response **responses, void *)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_TEXT_INFO && style != PAM_ERROR_MSG)
            return PAM_CONV_ERR;
    }
    auto *answers = static_cast<pam_response *>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        // A text the terminal does not take is lost, as on a console.
        const char *text = messages[i]->msg != nullptr ? messages[i]->msg : "";
        if (write(STDOUT_FILENO, text, strlen(text)) < 0 || write(STDOUT_FILENO, "\n", 1) < 0)
            break;  // the terminal writes NL as CR NL
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// True when entries[0, count) has an entry of the name that entry starts with.
bool has_name(char *const *entries, int count, const char *entry)
{
    const char *equals = strchr(entry, '=');
    if (equals == nullptr || equals == entry)
        return true;  // not an entry: taken as present, so never added
    const auto length = static_cast<std::size_t>(equals - entry + 1);
    for (int i = 0; i < count; ++i) {
        if (strncmp(entries[i], entry, length) == 0)
            return true;
    }
    return false;
}

// The login list first, then what the session's modules set that it
// lacks; null-terminated, in static storage.
char **session_environment(pam_handle_t *pam)
{
    constexpr int ENTRIES_MOST = 512;
    static char *entries[ENTRIES_MOST + 1];
    int count = 0;
    for (char **entry = environ; *entry != nullptr && count < ENTRIES_MOST; ++entry)
        entries[count++] = *entry;
    char **added = pam_getenvlist(pam);  // the shell inherits it: never freed
    for (char **entry = added; entry != nullptr && *entry != nullptr; ++entry) {
        if (count == ENTRIES_MOST) {
            syslog(LOG_ERR, "the session's environment has more than %d entries; the rest are left out", ENTRIES_MOST);
            break;
        }
        if (!has_name(entries, count, *entry))
            entries[count++] = *entry;
    }
    entries[count] = nullptr;
    return entries;
}

// The child's side: a session of its own with the terminal as its
// controlling one, then the account's ids and its login shell.
[[noreturn]] void run_shell(const passwd *account, char **environment)
{
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (setsid() < 0 || ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) {
        syslog(LOG_ERR, "setting new tty has failed: %m");
        _exit(1);
    }
    if (chdir(account->pw_dir) != 0)
        syslog(LOG_ERR, "chdir: %m");
    if (setgid(account->pw_gid) != 0) {
        syslog(LOG_ERR, "setgid: %m");
        _exit(1);
    }
    if (setuid(account->pw_uid) != 0) {
        syslog(LOG_ERR, "setuid: %m");
        _exit(1);
    }
    char *arguments[] = {account->pw_shell, login_flag, nullptr};
    execve(account->pw_shell, arguments, environment);
    syslog(LOG_ERR, "execve: %m");
    _exit(1);
}

// The terminal is the shell's alone once it runs: a holder that kept it
// open would keep the daemon from seeing the shell's end.
void let_go_of_terminal()
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (null >= 0)
            dup2(null, fd);
        else
            close(fd);
    }
    if (null > STDERR_FILENO)
        close(null);
}

// Waits for the shell to end, then hangs up what is left of its session
// (its jobs in the background) as the end of a login does, while the
// shell's pid, not yet collected, still names that session alone; then
// collects it.
void wait_for(pid_t shell)
{
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
    hang_up_session(shell);
    while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) { }
}

// Closes the session and deletes the credentials; the status to exit with.
int end_session(pam_handle_t *pam, int result, int status)
{
    if (result == PAM_SUCCESS)
        result = pam_close_session(pam, 0);
    pam_setcred(pam, PAM_DELETE_CRED);
    pam_end(pam, result);
    return status;
}

int hold_session(const passwd *account, const char *host)
{
    const pam_conv conversation {converse, nullptr};
    pam_handle_t *pam = nullptr;
    int result = pam_start(service, account->pw_name, &conversation, &pam);
    if (result != PAM_SUCCESS) {
        syslog(LOG_ERR, "pam_start: %s", pam_strerror(pam, result));
        return 1;
    }
    if (const char *tty = ttyname(STDIN_FILENO); tty != nullptr)
        pam_set_item(pam, PAM_TTY, tty);
    if (host != nullptr)
        pam_set_item(pam, PAM_RHOST, host);
    result = pam_acct_mgmt(pam, 0);
    if (result != PAM_SUCCESS) {
        syslog(LOG_ERR, "account %s not allowed: %s", account->pw_name, pam_strerror(pam, result));
        pam_end(pam, result);
        return SESSION_REFUSED;
    }
    // The account's groups before the credentials, which may add to them.
    if (initgroups(account->pw_name, account->pw_gid) != 0) {
        syslog(LOG_ERR, "initgroups: %m");
        pam_end(pam, PAM_SYSTEM_ERR);
        return 1;
    }
    result = pam_setcred(pam, PAM_ESTABLISH_CRED);
    if (result != PAM_SUCCESS) {
        syslog(
            LOG_ERR, "establishing the credentials of %s has failed: %s", account->pw_name, pam_strerror(pam, result));
        pam_end(pam, result);
        return 1;
    }
    result = pam_open_session(pam, 0);
    if (result != PAM_SUCCESS) {
        // A session module's refusal (pam_limits' maxlogins, say) is the
        // account's.
        syslog(LOG_ERR, "account %s not allowed: %s", account->pw_name, pam_strerror(pam, result));
        return end_session(pam, result, SESSION_REFUSED);
    }
    char **environment = session_environment(pam);
    const pid_t shell = fork();
    if (shell == 0)
        run_shell(account, environment);
    if (shell < 0) {
        syslog(LOG_ERR, "fork: %m");
        return end_session(pam, PAM_SUCCESS, 1);
    }
    shell_pid = shell;
    let_go_of_terminal();
    malloc_trim(0);  // what PAM's start left free goes back while the holder waits
    wait_for(shell);
    shell_pid = -1;
    return end_session(pam, PAM_SUCCESS, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    openlog("vostreld", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    // _exit throughout: nothing of the holder's is worth tidying at its end.
    if (argc < 2 || argc > 3) {
        syslog(LOG_ERR, "usage: vostrel-session ACCOUNT [HOST]");
        _exit(1);
    }
    const passwd *account = getpwnam(argv[1]);
    if (account == nullptr) {
        syslog(LOG_ERR, "user %s was not found", argv[1]);
        _exit(1);
    }
    // The hang-up of the terminal is the shell's; the holder outlives it to
    // close the session.
    signal(SIGHUP, SIG_IGN);
    struct sigaction terminate { };
    terminate.sa_handler = on_terminate;
    sigemptyset(&terminate.sa_mask);
    sigaction(SIGTERM, &terminate, nullptr);
    _exit(hold_session(account, argc == 3 ? argv[2] : nullptr));
}
