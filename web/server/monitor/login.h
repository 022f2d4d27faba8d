#pragma once

// One login checked with PAM, in a process of its own started by the
// monitor: PAM's modules may take their time, hash slowly or ask for a
// delay, and none of that reaches the monitor's loop, which only waits for
// the process's report. A login that succeeds keeps its process, which
// holds the PAM session open until the monitor closes its end.

#include <sys/types.h>

#include <string>

#include "web/server/frames/privsep.h"

namespace vostrel::web {

inline constexpr char LOGIN_SERVICE[] = "vostrel-web";

struct login_policy {
    bool allow_root = false;
    std::string allow_group;  // empty: any group
};

// Why the account may not log in here (no passwd entry, a nologin or false
// shell, root without allow_root, outside allow_group), for the log; empty
// when it may.
std::string policy_refusal(const char *name, const login_policy &policy);

// What a login process reports (its frame's fields): the account PAM names
// is empty unless the status is "ok".
using login_report = login_report_fields;

// Forks the login process for account and password from address; wipes
// password. Returns its pid and sets *fd to the monitor's end of its
// socket, or returns -1 after logging. Without authenticate (an account the
// trusted proxy has authenticated) the password is not asked: PAM's account
// check and session alone.
pid_t start_login(const std::string &account, std::string &password, const std::string &address,
    const login_policy &policy, int *fd, bool authenticate = true);

// Takes the report a login process wrote off received, a frame as the
// table of frames has it: taken, incomplete, or bad (not a report).
frame_status take_login_report(std::string &received, login_report &out);

}  // namespace vostrel::web
