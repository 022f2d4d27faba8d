// vostrel-session: holds a shell's PAM session for the shell's life, as
// login(1) and sshd do. The daemon's child runs it afresh (nothing of the
// daemon's memory comes with it), as root, on the shell's terminal already:
//
//     vostrel-session ACCOUNT [HOST]
//
// with the login environment the daemon built. It starts PAM under the
// daemon's own service name ("vostreld"), checks the account, establishes
// its credentials and opens the session, then forks the shell (account,
// groups, the session's environment after the login list, a login shell
// of the account's) and waits for it; then it closes the session and
// deletes the credentials. Its exit status says why there is no shell:
// NOT_ALLOWED when PAM refused the account, 1 for anything else.
//
// PAM's conversation has no person to ask: a module that asks for input
// gets no answer; what a module tells (motd, mail, the last login) goes to
// the terminal before the shell starts, as at a console login.

#include <security/pam_appl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

constexpr int NOT_ALLOWED = 3;
char service[] = "vostreld";
char login_flag[] = "-l";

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
        const char *text = messages[i]->msg != nullptr ? messages[i]->msg : "";
        (void)!write(STDOUT_FILENO, text, strlen(text));
        (void)!write(STDOUT_FILENO, "\r\n", 2);
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// The login list first, then what the session's modules set that it lacks.
std::vector<std::string> session_environment(pam_handle_t *pam)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    char **added = pam_getenvlist(pam);
    for (char **entry = added; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('=') + 1);
        bool present = false;
        for (const std::string &kept : entries)
            present = present || kept.compare(0, name.size(), name) == 0;
        if (!present && name.size() > 1)
            entries.push_back(text);
        free(*entry);
    }
    free(static_cast<void *>(added));
    return entries;
}

[[noreturn]] void run_shell(const passwd *account, std::vector<std::string> &environment)
{
    if (chdir(account->pw_dir) != 0)
        syslog(LOG_ERR, "chdir: %m");
    if (setgid(account->pw_gid) != 0 || setuid(account->pw_uid) != 0) {
        syslog(LOG_ERR, "setting the account's ids has failed: %m");
        _exit(1);
    }
    std::vector<char *> entries;
    for (std::string &entry : environment)
        entries.push_back(entry.data());
    entries.push_back(nullptr);
    char *arguments[] = {account->pw_shell, login_flag, nullptr};
    execve(account->pw_shell, arguments, entries.data());
    syslog(LOG_ERR, "execve: %m");
    _exit(1);
}

// Waits for the shell, whatever signals the holder meanwhile: a hang-up
// reaches the shell itself.
int wait_for(pid_t shell)
{
    int status = 0;
    while (waitpid(shell, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    openlog("vostreld", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    if (argc < 2 || argc > 3) {
        syslog(LOG_ERR, "vostrel-session: usage: vostrel-session ACCOUNT [HOST]");
        return 1;
    }
    const passwd *account = getpwnam(argv[1]);
    if (account == nullptr) {
        syslog(LOG_ERR, "user %s was not found", argv[1]);
        return 1;
    }
    const pam_conv conversation {converse, nullptr};
    pam_handle_t *pam = nullptr;
    int result = pam_start(service, account->pw_name, &conversation, &pam);
    if (result != PAM_SUCCESS) {
        syslog(LOG_ERR, "pam_start: %s", pam_strerror(pam, result));
        return 1;
    }
    const char *tty = ttyname(STDIN_FILENO);
    if (tty != nullptr)
        pam_set_item(pam, PAM_TTY, tty);
    if (argc == 3)
        pam_set_item(pam, PAM_RHOST, argv[2]);
    result = pam_acct_mgmt(pam, 0);
    if (result != PAM_SUCCESS) {
        syslog(LOG_ERR, "account %s not allowed: %s", account->pw_name, pam_strerror(pam, result));
        pam_end(pam, result);
        return NOT_ALLOWED;
    }
    if (initgroups(account->pw_name, account->pw_gid) != 0) {
        syslog(LOG_ERR, "initgroups: %m");
        pam_end(pam, PAM_SYSTEM_ERR);
        return 1;
    }
    result = pam_setcred(pam, PAM_ESTABLISH_CRED);
    if (result == PAM_SUCCESS)
        result = pam_open_session(pam, 0);
    if (result != PAM_SUCCESS) {
        syslog(LOG_ERR, "opening the session of %s has failed: %s", account->pw_name, pam_strerror(pam, result));
        pam_setcred(pam, PAM_DELETE_CRED);
        pam_end(pam, result);
        return NOT_ALLOWED;
    }
    std::vector<std::string> environment = session_environment(pam);
    // The holder outlives the terminal's hang-up, to close the session.
    signal(SIGHUP, SIG_IGN);
    const pid_t shell = fork();
    if (shell == 0) {
        signal(SIGHUP, SIG_DFL);
        run_shell(account, environment);
    }
    const int status = shell > 0 ? wait_for(shell) : 0;
    if (shell < 0)
        syslog(LOG_ERR, "fork: %m");
    result = pam_close_session(pam, 0);
    pam_setcred(pam, PAM_DELETE_CRED);
    pam_end(pam, result);
    return shell > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
