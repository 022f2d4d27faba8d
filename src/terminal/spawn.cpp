#include "src/terminal/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "include/unique_fd.h"
#include "src/core/log.h"
#include "src/core/signals.h"

namespace {

char login_flag[] = "-l";
char term_entry[] = "TERM=xterm-256color";
char colorterm_entry[] = "COLORTERM=vostrel";
constexpr char home_prefix[] = "HOME=";

// What the child needs that it cannot look up itself between fork and exec.
struct shell_setup {
    const passwd *account;
    const char *slave_path;
    char *environment[4];  // TERM, COLORTERM, HOME and the terminating null
    gid_t terminal_group;  // the "tty" group, else the account's own
    mode_t terminal_mode;  // 0620 with a "tty" group, else 0600
};

// The slave belongs to the account, as at a console login, so that the
// shell and what it runs can open their terminal by its name.
void give_terminal(const shell_setup &setup)
{
    if (fchown(STDIN_FILENO, setup.account->pw_uid, setup.terminal_group) != 0)
        syslog(LOG_ERR, "chown tty: %m");
    if (fchmod(STDIN_FILENO, setup.terminal_mode) != 0)
        syslog(LOG_ERR, "chmod tty: %m");
}

void close_inherited_descriptors()
{
    if (close_range(3, UINT_MAX, 0) == 0)
        return;
    const int size = getdtablesize();
    for (int fd = 3; fd < size; ++fd)
        close(fd);
}

// The child's side of a spawn: becomes the shell, or ends with status 1.
[[noreturn]] void run_shell(const shell_setup &setup)
{
    const passwd *account = setup.account;
    reset_signals();  // the shell starts with nothing ignored, caught or blocked

    const int slave = open(setup.slave_path, O_RDWR);
    if (slave < 0) {
        syslog(LOG_ERR, "openning tty has failed: %m");
        _exit(1);
    }
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) {
        syslog(LOG_ERR, "setting new tty has failed: %m");
        _exit(1);
    }
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close_inherited_descriptors();
    reopen_log();
    give_terminal(setup);

    if (chdir(account->pw_dir) != 0)
        syslog(LOG_ERR, "chdir: %m");
    if (initgroups(account->pw_name, account->pw_gid) != 0) {
        syslog(LOG_ERR, "initgroups: %m");
        _exit(1);
    }
    if (setgid(account->pw_gid) != 0) {
        syslog(LOG_ERR, "setgid: %m");
        _exit(1);
    }
    if (setuid(account->pw_uid) != 0) {
        syslog(LOG_ERR, "setuid: %m");
        _exit(1);
    }
    char *arguments[] = {account->pw_shell, login_flag, nullptr};
    execve(account->pw_shell, arguments, setup.environment);
    syslog(LOG_ERR, "execve: %m");
    _exit(1);
}

// Non-canonical input with echo and CR read as NL; NL written as CR NL and
// tabs expanded; no start/stop flow control on input.
void set_terminal_attributes(int master_fd)
{
    termios attributes {};
    if (tcgetattr(master_fd, &attributes) != 0) {
        syslog(LOG_ERR, "tcgetattr %m");
        return;
    }
    attributes.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    attributes.c_iflag |= ICRNL;
    attributes.c_oflag |= ONLCR | TAB3;
    attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    attributes.c_lflag |= ECHO | ECHOE;
    if (tcsetattr(master_fd, TCSANOW, &attributes) != 0)
        syslog(LOG_ERR, "tcsetattr %m");
}

}  // namespace

int spawn_terminal(const passwd *account, pid_t *pid)
{
    unique_fd master(getpt());
    if (master.get() < 0) {
        syslog(LOG_ERR, "getting pty has failed: %m");
        return -1;
    }
    const char *slave_path = ptsname(master.get());
    if (slave_path == nullptr) {
        syslog(LOG_ERR, "getting slave pseudoterminal name has failed: %m");
        return -1;
    }
    if (grantpt(master.get()) != 0) {
        syslog(LOG_NOTICE, "cannot not grant access to the slave pseudo-tty");
        return -1;
    }
    if (unlockpt(master.get()) != 0) {
        syslog(LOG_NOTICE, "cannot not unlock pseudotty master/slave pair");
        return -1;
    }

    // HOME is the account's own, as a login gives it: a shared directory
    // would have every login shell read start-up files anyone can plant.
    char home_entry[sizeof home_prefix + PATH_MAX];
    if (snprintf(home_entry, sizeof home_entry, "%s%s", home_prefix, account->pw_dir) >=
        static_cast<int>(sizeof home_entry)) {
        syslog(LOG_ERR, "home directory of %s is too long", log_text(account->pw_name).text);
        return -1;
    }
    shell_setup setup {account, slave_path, {term_entry, colorterm_entry, home_entry, nullptr}, account->pw_gid, 0600};
    if (const group *tty = getgrnam("tty"); tty != nullptr) {
        setup.terminal_group = tty->gr_gid;
        setup.terminal_mode = 0620;
    }

    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        run_shell(setup);

    set_terminal_attributes(master.get());
    // Keystroke writes must never block the daemon; reads come only once the
    // master is readable.
    fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    *pid = child;
    return master.release();
}
