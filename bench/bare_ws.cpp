// The benchmark's bare WebSocket terminal, the peer vostrel-web is measured
// against: each WebSocket connection gets a login shell of one account on a
// pseudo-terminal of its own, its output sent as binary messages as it
// comes, every message received written to the terminal as keys. Nothing
// kept, no screen, no login, no PAM: what a terminal in a browser costs at
// the least. Not for use anywhere but the benchmark's sandbox.
//
// bare_ws PORT ACCOUNT: listens on 127.0.0.1:PORT (0: any free port, which
// it prints as "port N"), as root.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// The account's login shell on a new terminal; its master, or -1.
int start_shell(const passwd &account, pid_t &pid)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    const std::string slave = ptsname(master);
    const std::string shell = std::string("-") + (strrchr(account.pw_shell, '/') + 1);
    pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0U, 0);
        if (initgroups(account.pw_name, account.pw_gid) != 0 || setgid(account.pw_gid) != 0 ||
            setuid(account.pw_uid) != 0 || chdir(account.pw_dir) != 0)
            _exit(126);
        setenv("HOME", account.pw_dir, 1);
        setenv("USER", account.pw_name, 1);
        setenv("SHELL", account.pw_shell, 1);
        setenv("TERM", "xterm-256color", 1);
        execl(account.pw_shell, shell.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return master;
}

class terminal : public std::enable_shared_from_this<terminal> {
public:
    terminal(tcp::socket socket, const passwd &account) : ws_(std::move(socket)), pty_(ws_.get_executor())
    {
        pid_t pid = 0;
        const int master = start_shell(account, pid);
        if (master >= 0)
            pty_.assign(master);
        pid_ = pid;
    }

    ~terminal()
    {
        if (pid_ > 0)
            kill(pid_, SIGHUP);
    }

    void start()
    {
        ws_.binary(true);
        ws_.async_accept([self = shared_from_this()](error_code ec) {
            if (ec || !self->pty_.is_open())
                return;
            self->read_keys();
            self->read_output();
        });
    }

private:
    void read_output()
    {
        pty_.async_read_some(asio::buffer(output_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) {
                self->ws_.async_close(websocket::close_code::normal, [self](error_code) {});
                return;
            }
            self->ws_.async_write(asio::buffer(self->output_, n), [self](error_code written, std::size_t) {
                if (!written)
                    self->read_output();
            });
        });
    }

    void read_keys()
    {
        ws_.async_read(keys_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                error_code ignored;
                self->pty_.close(ignored);
                return;
            }
            asio::async_write(self->pty_, self->keys_.data(), [self](error_code written, std::size_t n) {
                self->keys_.consume(n);
                if (!written)
                    self->read_keys();
            });
        });
    }

    websocket::stream<tcp::socket> ws_;
    asio::posix::stream_descriptor pty_;
    pid_t pid_ = -1;
    char output_[65536];
    boost::beast::flat_buffer keys_;
};

void accept(tcp::acceptor &acceptor, const passwd &account)
{
    acceptor.async_accept([&acceptor, &account](error_code ec, tcp::socket socket) {
        if (!ec)
            std::make_shared<terminal>(std::move(socket), account)->start();
        accept(acceptor, account);
    });
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bare_ws PORT ACCOUNT\n");
        return 2;
    }
    const passwd *found = getpwnam(argv[2]);
    if (found == nullptr) {
        fprintf(stderr, "bare_ws: no account %s\n", argv[2]);
        return 1;
    }
    passwd account = *found;
    const std::string name = account.pw_name, dir = account.pw_dir, shell = account.pw_shell;
    account.pw_name = const_cast<char *>(name.c_str());
    account.pw_dir = const_cast<char *>(dir.c_str());
    account.pw_shell = const_cast<char *>(shell.c_str());
    signal(SIGCHLD, SIG_IGN);  // the shells are reaped by the kernel
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(atoi(argv[1]))});
    printf("port %u\n", acceptor.local_endpoint().port());
    fflush(stdout);
    accept(acceptor, account);
    io.run();
    return 0;
}
