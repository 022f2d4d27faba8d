#include "src/terminal/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "include/constants.h"
#include "include/unique_fd.h"
#include "src/core/log.h"
#include "src/core/signals.h"
#include "src/terminal/environment.h"

namespace {

// What the child needs that it cannot look up itself between fork and exec.
struct shell_setup {
    const passwd *account;
    int slave;  // opened by the daemon, which closes it once the child has it
    char *arguments[4];  // the holder, the account, the host where known
    shell_environment environment;
    gid_t terminal_group;  // the "tty" group, else the account's own
    mode_t terminal_mode;  // 0620 with a "tty" group, else 0600
    char loginuid[16];  // the account's uid, as /proc/self/loginuid takes it
};

// The audit system's login id is the account's, as a login sets it: left
// unset, the shell could set any id once, root's included. A PAM stack
// with pam_loginuid sets it again, to the same.
void set_loginuid(const shell_setup &setup)
{
    const int fd = open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    const auto length = static_cast<ssize_t>(strlen(setup.loginuid));
    if (fd < 0 || write(fd, setup.loginuid, static_cast<std::size_t>(length)) != length)
        syslog(LOG_WARNING, "setting loginuid has failed: %m");
    if (fd >= 0)
        close(fd);
}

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

// The child's side of a spawn: becomes the holder of the shell's session,
// on the terminal, in a session of its own; or ends with status 1.
[[noreturn]] void run_holder(const shell_setup &setup)
{
    reset_signals();  // the holder starts with nothing ignored, caught or blocked
    setsid();  // out of the daemon's process group, with no terminal yet: the shell takes it

    // Onto descriptors that exist or are below any limit: no new one is taken.
    dup2(setup.slave, STDIN_FILENO);
    dup2(setup.slave, STDOUT_FILENO);
    dup2(setup.slave, STDERR_FILENO);
    close_inherited_descriptors();
    reopen_log();
    give_terminal(setup);
    set_loginuid(setup);
    execve(setup.arguments[0], setup.arguments, setup.environment.entries);
    syslog(LOG_ERR, "execve %s: %m", setup.arguments[0]);
    _exit(1);
}

// The holder's path: beside the daemon's own program. Null after logging
// why there is none.
const char *holder_path()
{
    static char path[PATH_MAX];
    if (path[0] != '\0')
        return path;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        syslog(LOG_ERR, "finding the daemon's own program: %m");
        return nullptr;
    }
    self[length] = '\0';
    char *slash = strrchr(self, '/');
    if (slash == nullptr) {
        syslog(LOG_ERR, "finding the daemon's own program: %s has no directory", self);
        return nullptr;
    }
    *slash = '\0';
    if (snprintf(path, sizeof path, "%s/%s", self, SESSION_PROGRAM) >= static_cast<int>(sizeof path)) {
        syslog(LOG_ERR, "the session holder's path is too long");
        path[0] = '\0';
        return nullptr;
    }
    return path;
}

// Canonical input, as a login terminal has it, that knows UTF-8 (an erase
// takes a whole character), with echo and CR read as NL; NL written as CR
// NL and tabs expanded; no start/stop flow control on input.
void set_terminal_attributes(int master_fd)
{
    termios attributes {};
    if (tcgetattr(master_fd, &attributes) != 0) {
        syslog(LOG_ERR, "tcgetattr %m");
        return;
    }
    attributes.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
    attributes.c_iflag |= ICRNL | IUTF8;
    attributes.c_oflag |= ONLCR | TAB3;
    attributes.c_lflag |= ICANON | ECHO | ECHOE;
    if (tcsetattr(master_fd, TCSANOW, &attributes) != 0)
        syslog(LOG_ERR, "tcsetattr %m");
}

// Keeps errno across the logging of the step that set it: a failed spawn
// returns with errno its cause.
struct errno_kept {
    int value = errno;
    errno_kept() = default;
    errno_kept(const errno_kept &) = delete;
    errno_kept &operator=(const errno_kept &) = delete;
    ~errno_kept() { errno = value; }
};

}  // namespace

int spawn_terminal(const passwd *account, const char *host, pid_t *pid, char *slave, std::size_t slave_size)
{
    const char *holder = holder_path();
    if (holder == nullptr) {
        errno = 0;
        return -1;
    }
    unique_fd master(getpt());
    if (master.get() < 0) {
        const errno_kept cause;
        syslog(LOG_ERR, "getting pty has failed: %m");
        return -1;
    }
    const char *slave_path = ptsname(master.get());
    if (slave_path == nullptr) {
        const errno_kept cause;
        syslog(LOG_ERR, "getting slave pseudoterminal name has failed: %m");
        return -1;
    }
    if (grantpt(master.get()) != 0) {
        const errno_kept cause;
        syslog(LOG_NOTICE, "cannot not grant access to the slave pseudo-tty");
        return -1;
    }
    if (unlockpt(master.get()) != 0) {
        const errno_kept cause;
        syslog(LOG_NOTICE, "cannot not unlock pseudotty master/slave pair");
        return -1;
    }
    // Opened here, not in the child: a daemon out of descriptors then
    // refuses the terminal, where a child could only end at once, as if its
    // shell had.
    const unique_fd slave_fd(open(slave_path, O_RDWR | O_NOCTTY));
    if (slave_fd.get() < 0) {
        const errno_kept cause;
        syslog(LOG_ERR, "openning tty has failed: %m");
        return -1;
    }

    static shell_setup setup;  // large: out of the stack, and touched only as far as filled
    setup.account = account;
    setup.slave = slave_fd.get();
    setup.arguments[0] = const_cast<char *>(holder);
    setup.arguments[1] = account->pw_name;
    setup.arguments[2] = host != nullptr && host[0] != '\0' ? const_cast<char *>(host) : nullptr;
    setup.arguments[3] = nullptr;
    setup.terminal_group = account->pw_gid;
    setup.terminal_mode = 0600;
    snprintf(setup.loginuid, sizeof setup.loginuid, "%u", static_cast<unsigned>(account->pw_uid));
    if (build_environment(account, &setup.environment) != 0) {
        errno = 0;
        return -1;
    }
    if (const group *tty = getgrnam("tty"); tty != nullptr) {
        setup.terminal_group = tty->gr_gid;
        setup.terminal_mode = 0620;
    }

    // Before the holder runs: what PAM's modules tell is written as the
    // shell's output will be.
    set_terminal_attributes(master.get());
    const pid_t child = fork();
    if (child < 0) {
        const errno_kept cause;
        syslog(LOG_ERR, "fork: %m");
        return -1;
    }
    if (child == 0)
        run_holder(setup);

    // Keystroke writes must never block the daemon; reads come only once the
    // master is readable.
    fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    *pid = child;
    snprintf(slave, slave_size, "%s", slave_path);
    return master.release();
}
