/*
 * Runs a shell command on a new pseudo-terminal; the caller reads and writes through the master
 * descriptor, then hands the pair to stop_bare for release.
 */
#include "bench/bare_pty.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

bare_pty start_bare(const std::string &command)
{
    bare_pty pty;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return pty;
    termios attributes {};
    tcgetattr(master, &attributes);
    attributes.c_iflag = (attributes.c_iflag & ~static_cast<tcflag_t>(IXOFF)) | ICRNL;
    attributes.c_oflag |= ONLCR | TAB3;
    attributes.c_lflag = (attributes.c_lflag & ~static_cast<tcflag_t>(ICANON)) | ECHO | ECHOE;
    tcsetattr(master, TCSANOW, &attributes);
    const std::string slave = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only a session leader can take a controlling terminal, so this comes before TIOCSCTTY.
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0U, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pty.master_fd = master;
    pty.pid = pid;
    return pty;
}

std::size_t drain_bare(const bare_pty &pty)
{
    static char buffer[65536];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = read(pty.master_fd, buffer, sizeof buffer);
        // On Linux the read fails with EIO once the last slave descriptor is closed, so an error
        // is the usual end.
        if (n <= 0)
            return total;
        total += static_cast<std::size_t>(n);
    }
}

void stop_bare(bare_pty &pty)
{
    // A pid of -1 would make kill signal every process it may.
    if (pty.pid > 0) {
        kill(pty.pid, SIGKILL);
        waitpid(pty.pid, nullptr, 0);
    }
    if (pty.master_fd >= 0)
        close(pty.master_fd);
    // Back to -1 in both fields, so a second call does nothing.
    pty = {};
}
