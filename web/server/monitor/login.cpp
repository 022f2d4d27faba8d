/*
 * Runs a login through PAM in a forked child, which reports the outcome over a socket pair. In
 * run_login the password, policy_refusal, PAM's account check, the credentials and the session
 * come in that order, and the first failure is reported and ends the child. After an "ok" the
 * child waits on the same socket and closes the session once the wait ends. The parent reads the
 * report with take_login_report.
 */
#include "web/server/monitor/login.h"

#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "web/server/frames/privsep.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

// The first number after the standard descriptors, so that start_login can close everything above
// it with one range.
constexpr int REPORT_FD = 3;

// password points into the string run_login holds, so it is of use only until that is wiped after
// authentication.
struct conversation_data {
    const char *password;
    bool given;
};

// Answers the password prompt once; any further prompt for a secret (a
// second factor, a new password) fails, since the page asks for one only.
int converse(int count, const pam_message **messages, pam_response **responses, void *appdata)
{
    auto *data = static_cast<conversation_data *>(appdata);
    // Zeroed, so that a message skipped below has a null reply, which the cleanup also tests for.
    // PAM frees the array and its strings with free, so both must come from malloc's family.
    auto *replies = static_cast<pam_response *>(calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (replies == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF)
            continue;  // information and error texts need no answer; the account is set
        if (data->given) {
            // PAM takes no replies from a conversation that fails, so the password's copies made
            // in this call are wiped and freed here.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp != nullptr) {
                    explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                    free(replies[j].resp);
                }
            }
            free(replies);
            return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(data->password);
        data->given = true;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// In microseconds; stays 0 when PAM names no delay, and goes out with the report.
long asked_delay_us = 0;

// PAM calls this in place of sleeping itself, so that a failure is reported at once and the delay
// is left to the reader of the report.
void note_delay(int, unsigned usec, void *)
{
    asked_delay_us = static_cast<long>(usec);
}

void on_stop(int)
{
    // Interrupts the wait for the monitor, so that the session is closed.
}

// Goes by the last part of the path: /usr/sbin/nologin and /bin/false are both refused, while an
// empty shell is not.
bool shell_refused(const char *shell)
{
    const char *base = strrchr(shell, '/');
    base = base == nullptr ? shell : base + 1;
    return strcmp(base, "nologin") == 0 || strcmp(base, "false") == 0;
}

bool in_group(const passwd *account, const std::string &group_name)
{
    const group *wanted = getgrnam(group_name.c_str());
    if (wanted == nullptr)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, the call fails and sets count to the number needed: an account
    // in 70 groups fails with 64 places and is asked again with 70. The primary group is passed
    // in, so it counts as well.
    if (getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[static_cast<std::size_t>(i)] == wanted->gr_gid)
            return true;
    }
    return false;
}

// The one frame this process sends, as the table of frames has it.
void report(const char *status, const std::string &account, const std::string &why)
{
    std::string text;
    put_frame(text, frame_kind::login_report, 0, 0,
        login_report_fields {status, account, static_cast<std::uint64_t>(asked_delay_us), why}.body());
    // _exit, here and in run_login, skips the exit handlers and buffered output that the child has
    // copied from the monitor.
    if (write(REPORT_FD, text.data(), text.size()) < 0)
        _exit(1);
}

}  // namespace

std::string policy_refusal(const char *name, const login_policy &policy)
{
    const passwd *account = getpwnam(name);
    if (account == nullptr)
        return "the account is not in the password database";
    // Goes by uid, so another account name with uid 0 is held to this too.
    if (account->pw_uid == 0 && !policy.allow_root)
        return "root logs in only with --allow-root";
    if (shell_refused(account->pw_shell))
        return std::string("the account's shell is ") + account->pw_shell;
    if (!policy.allow_group.empty() && !in_group(account, policy.allow_group))
        return "the account is not a member of " + policy.allow_group;
    return "";
}

namespace {

// Runs in the child alone and ends it on every path. Without authenticate, PAM's password step
// counts as passed, but the policy and the account check still apply.
[[noreturn]] void run_login(const std::string &typed, std::string &password, const std::string &address,
    const login_policy &policy, bool authenticate)
{
    conversation_data data {password.c_str(), false};
    const pam_conv conversation {converse, &data};
    pam_handle_t *pam = nullptr;
    int status = pam_start(LOGIN_SERVICE, typed.c_str(), &conversation, &pam);
    if (status != PAM_SUCCESS) {
        report("failed", "", std::string("pam_start: ") + pam_strerror(pam, status));
        _exit(1);
    }
    pam_set_item(pam, PAM_RHOST, address.c_str());
    pam_set_item(pam, PAM_FAIL_DELAY, reinterpret_cast<const void *>(note_delay));
    status = authenticate ? pam_authenticate(pam, PAM_DISALLOW_NULL_AUTHTOK) : PAM_SUCCESS;
    wipe(password);
    // A module may have changed the user's name, so the policy and the "ok" report go by the name
    // PAM holds now, not by the one typed. It is copied, since PAM's own string goes with pam_end.
    const void *item = nullptr;
    const std::string name =
        pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item != nullptr ? static_cast<const char *>(item) : "";
    if (status != PAM_SUCCESS) {
        report("failed", "", pam_strerror(pam, status));
        pam_end(pam, status);
        _exit(0);
    }
    // Checked after the password, so that a wrong password fails alike whether or not the policy
    // would admit the account.
    const std::string refusal = policy_refusal(name.c_str(), policy);
    if (!refusal.empty()) {
        report("failed", "", refusal);
        pam_end(pam, PAM_PERM_DENIED);
        _exit(0);
    }
    status = pam_acct_mgmt(pam, PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
        // Said as PAM's account modules say it (Debian's common-account ends
        // an expired or locked account with pam_deny's "Authentication
        // failure"; pam_unix's own words go to syslog).
        report(status == PAM_NEW_AUTHTOK_REQD ? "expired" : "failed", "",
            std::string("PAM's account check: ") + pam_strerror(pam, status));
        pam_end(pam, status);
        _exit(0);
    }
    // The credentials come first, as session modules may rely on them; when they fail, no session
    // is opened. status keeps the result of whichever call failed.
    if ((status = pam_setcred(pam, PAM_ESTABLISH_CRED)) != PAM_SUCCESS ||
        (status = pam_open_session(pam, 0)) != PAM_SUCCESS) {
        report("failed", "", std::string("the PAM session could not be opened: ") + pam_strerror(pam, status));
        pam_end(pam, status);
        _exit(0);
    }
    report("ok", name, "");
    // The session lasts until the monitor closes its end, or it is stopped.
    char byte = 0;
    // Bytes that arrive are thrown away. The loop ends on 0, when the monitor has closed its end,
    // or on -1, when a signal interrupts the read; the steps after it undo the session and then
    // the credentials.
    while (read(REPORT_FD, &byte, 1) > 0) { }
    pam_close_session(pam, 0);
    pam_setcred(pam, PAM_DELETE_CRED);
    pam_end(pam, PAM_SUCCESS);
    _exit(0);
}

}  // namespace

// The parent's password is wiped on each way out, and the child works on the copy it got from
// fork. *fd is set only on success, and the caller then owns it.
pid_t start_login(const std::string &account, std::string &password, const std::string &address,
    const login_policy &policy, int *fd, bool authenticate)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        log_line(std::string("socketpair for a login: ") + strerror(errno));
        wipe(password);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        log_line(std::string("fork for a login: ") + strerror(errno));
        close(ends[0]);
        close(ends[1]);
        wipe(password);
        return -1;
    }
    if (pid == 0) {
        // Nothing of the monitor's but the report's socket and the standard
        // descriptors: not the daemon's connection, not the network's.
        if (dup2(ends[1], REPORT_FD) < 0)
            _exit(1);
        // This closes the child's copy of the monitor's end too. Were it kept open, the read in
        // run_login would not see the end of the stream when the monitor closes its own.
        close_range(REPORT_FD + 1, ~0U, 0);
        // The flags stay zero, without SA_RESTART, so that a signal makes the waiting read return
        // instead of resuming it.
        struct sigaction action { };
        action.sa_handler = on_stop;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        // Handlers and the signal mask come over with fork. SIGCHLD goes back to its default so
        // that a PAM module can wait for a helper it starts, and the mask is emptied so that
        // SIGTERM gets through.
        signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        run_login(account, password, address, policy, authenticate);
    }
    wipe(password);
    // With only the child holding this end, its exit shows as the end of the stream on ends[0],
    // even when it sent no report.
    close(ends[1]);
    *fd = ends[0];
    return pid;
}

// Accepts only a login_report frame with one of the three statuses run_login sends. out is filled
// before the status is checked, so its content counts only when the result is taken.
frame_status take_login_report(std::string &received, login_report &out)
{
    frame f;
    const frame_status status = take_frame(received, f);
    if (status != frame_status::taken)
        return status;
    std::string why;
    if (!decode_frame(f, side::login, why) || f.kind != frame_kind::login_report)
        return frame_status::bad;
    out = login_report::from(f);
    if (out.status != "ok" && out.status != "failed" && out.status != "expired")
        return frame_status::bad;
    return frame_status::taken;
}

}  // namespace vostrel::web
