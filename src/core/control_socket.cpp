#include "src/core/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "include/constants.h"

namespace {

// Sets the file-creation mask for one scope and restores the previous one on
// every way out of it.
class umask_scope {
public:
    explicit umask_scope(mode_t mask) : previous_(umask(mask)) { }
    umask_scope(const umask_scope &) = delete;
    umask_scope &operator=(const umask_scope &) = delete;
    ~umask_scope() { umask(previous_); }

private:
    mode_t previous_;
};

// Whether a daemon already serves the socket at address: a stale file that
// nothing listens on refuses the connection. Never waits, even when the
// other daemon's backlog is full.
bool socket_in_use(const sockaddr_un &address)
{
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    const bool in_use =
        connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 || errno == EAGAIN;
    close(probe);
    return in_use;
}

}  // namespace

int open_unix_socket(const char *path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "create socket error: %s", strerror(errno));
        return -1;
    }

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, strnlen(path, sizeof address.sun_path - 1));

    if (socket_in_use(address)) {
        syslog(LOG_ERR, "bind socket error: %s", strerror(EADDRINUSE));
        close(fd);
        return -1;
    }
    unlink(address.sun_path);

    int rc = 0;
    {
        const umask_scope owner_only(0177);
        rc = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (rc != 0) {
        syslog(LOG_ERR, "bind socket error: %s", strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        syslog(LOG_ERR, "listen on socket error: %s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void close_socket(int fd)
{
    if (close(fd) != 0)
        syslog(LOG_ERR, "close socket error: %s", strerror(errno));
}
