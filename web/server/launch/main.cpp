// vostrel-web: a reference web front end for vostreld. Started as root, it
// opens its listening socket, then splits in three: the network process,
// which parses HTTP and WebSocket traffic as an account of its own with no
// privilege left, the screen process, which keeps the terminals' screens as
// another, and the monitor, which stays root for PAM and the daemon.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/server/monitor/tls_files.h"
#include "web/server/shared/processes.h"
#include "web/server/shared/web_log.h"

namespace {

// A line on standard error where nothing but write(2) may run (between fork
// and exec); nothing is to be done if it fails.
template <std::size_t N> void say(const char (&line)[N])
{
    const ssize_t written = write(STDERR_FILENO, line, N - 1);
    (void)written;
}

const char usage[] =
    "usage: vostrel-web [--listen ADDR:PORT|unix:PATH] [--listen-mode MODE] [--listen-group NAME]\n"
    "                   [--account NAME] [--allow-host NAME]... [--base-path PATH]\n"
    "                   [--data-dir DIR] [--socket PATH] [--attach-socket PATH] [--grace SECONDS]\n"
    "                   [--user NAME] [--screen-user NAME] [--allow-root] [--allow-group NAME]\n"
    "                   [--trust-proxy ADDR] [--record-dir DIR]\n"
    "                   [--tls-cert FILE --tls-key FILE] [--insecure-http] [--trust-proxy-user HEADER]\n"
    "                   [--max-logins N] [--max-account-logins N] [--max-terminals N]\n"
    "                   [--max-account-terminals N] [--max-connections N]\n"
    "                   [--max-connections-per-address N] [--login-idle SECONDS] [--login-max SECONDS]\n";

constexpr int CHANNEL_FD = 3;  // an unprivileged process's end of the pair
constexpr int LISTENER_FD = 4;  // the network process's
constexpr int REPORT_FD = 4;  // the screen process's, in the listener's place
// The first argument of an unprivileged process: not for people to give.
char network_flag[] = "--network-process";
char screen_flag[] = "--screen-process";

// A socket's path as a sockaddr_un holds it, with its closing NUL.
bool fits_socket_path(const std::string &path)
{
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

bool parse_listen(const std::string &text, vostrel::web::options &opts)
{
    if (text.rfind("unix:", 0) == 0) {
        opts.listen_unix = text.substr(5);
        return fits_socket_path(opts.listen_unix) && opts.listen_unix.front() == '/';
    }
    opts.listen_unix.clear();
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    char *end = nullptr;
    const long port = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535)
        return false;
    opts.listen_host = text.substr(0, colon);
    opts.port = static_cast<unsigned short>(port);
    return true;
}

bool positive(const std::string &value, int &out)
{
    char *end = nullptr;
    const long number = strtol(value.c_str(), &end, 10);
    if (*end != '\0' || number <= 0 || number > 1000000000)
        return false;
    out = static_cast<int>(number);
    return true;
}

bool file_mode(const std::string &value, unsigned &out)
{
    char *end = nullptr;
    const unsigned long mode = strtoul(value.c_str(), &end, 8);
    if (value.empty() || *end != '\0' || mode > 0777)
        return false;
    out = static_cast<unsigned>(mode);
    return true;
}

bool numeric_address(const std::string &text)
{
    in6_addr address {};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// An HTTP header's name: a token of letters, digits and dashes.
bool header_name(const std::string &text)
{
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

// An address of this machine's loopback alone: 127.0.0.0/8 or ::1 (also
// as an IPv4-mapped address).
bool loopback(const std::string &text)
{
    in_addr v4 {};
    in6_addr v6 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6))
        return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
}

// Parses the options; returns -1 to go on, or the exit status.
int parse_options(int argc, char **argv, vostrel::web::options &opts)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("vostrel-web %s\n", VOSTREL_VERSION);
            return 0;
        }
        if (arg == "--allow-root" || arg == "--insecure-http") {
            (arg == "--allow-root" ? opts.allow_root : opts.insecure_http) = true;
            continue;
        }
        if (i + 1 == argc) {
            fprintf(stderr, "vostrel-web: %s needs a value\n%s", arg.c_str(), usage);
            return 2;
        }
        const std::string value = argv[++i];
        bool ok = true;
        if (arg == "--listen")
            ok = parse_listen(value, opts);
        else if (arg == "--account")
            ok = !(opts.account = value).empty();
        else if (arg == "--allow-host")
            opts.allowed_hosts.push_back(value);
        else if (arg == "--base-path")
            opts.base_path = value;
        else if (arg == "--data-dir")
            opts.data_dir = value;
        else if (arg == "--listen-mode")
            ok = file_mode(value, opts.listen_mode);
        else if (arg == "--listen-group")
            ok = getgrnam((opts.listen_group = value).c_str()) != nullptr;
        else if (arg == "--socket")
            ok = fits_socket_path(opts.socket = value);
        else if (arg == "--attach-socket")
            ok = fits_socket_path(opts.attach_socket = value) && value.front() == '/';
        else if (arg == "--grace")
            ok = positive(value, opts.grace_seconds);
        else if (arg == "--user")
            opts.user = value;
        else if (arg == "--screen-user")
            opts.screen_user = value;
        else if (arg == "--allow-group")
            ok = getgrnam((opts.allow_group = value).c_str()) != nullptr;
        else if (arg == "--record-dir")
            ok = !(opts.record_dir = value).empty() && value.front() == '/';
        else if (arg == "--tls-cert")
            ok = !(opts.tls_cert = value).empty();
        else if (arg == "--tls-key")
            ok = !(opts.tls_key = value).empty();
        else if (arg == "--trust-proxy")
            ok = numeric_address(opts.trust_proxy = value);
        else if (arg == "--trust-proxy-user")
            ok = header_name(opts.trust_proxy_user = value);
        else if (arg == "--max-logins")
            ok = positive(value, opts.max_logins);
        else if (arg == "--max-account-logins")
            ok = positive(value, opts.max_account_logins);
        else if (arg == "--max-terminals")
            ok = positive(value, opts.max_terminals);
        else if (arg == "--max-account-terminals")
            ok = positive(value, opts.max_account_terminals);
        else if (arg == "--max-connections")
            ok = positive(value, opts.max_connections);
        else if (arg == "--max-connections-per-address")
            ok = positive(value, opts.max_address_connections);
        else if (arg == "--login-idle")
            ok = positive(value, opts.login_idle_seconds);
        else if (arg == "--login-max")
            ok = positive(value, opts.login_max_seconds);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "vostrel-web: bad option %s %s\n%s", arg.c_str(), value.c_str(), usage);
            return 2;
        }
    }
    if (opts.base_path.empty() || opts.base_path.front() != '/')
        opts.base_path.insert(0, "/");
    if (opts.base_path.back() != '/')
        opts.base_path += '/';
    if (opts.tls_cert.empty() != opts.tls_key.empty()) {
        fprintf(stderr, "vostrel-web: --tls-cert and --tls-key go together: the certificate and its key\n");
        return 2;
    }
    if (!opts.tls_cert.empty() && !opts.listen_unix.empty()) {
        fprintf(stderr, "vostrel-web: --tls-cert is for an address; on a UNIX socket the proxy serves HTTPS\n");
        return 2;
    }
    if (opts.tls_cert.empty() && opts.listen_unix.empty() && !opts.insecure_http && !loopback(opts.listen_host)) {
        fprintf(stderr,
            "vostrel-web: listening on %s without TLS is refused: a browser on another machine would send its "
            "passwords and keystrokes in the clear, and would not count the page a secure context (no clipboard, "
            "no notifications). Give --tls-cert and --tls-key, put an HTTPS proxy in front (--listen unix:PATH), "
            "or say --insecure-http on a network you trust\n",
            opts.listen_host.c_str());
        return 2;
    }
    if (!opts.trust_proxy_user.empty() && (opts.listen_unix.empty() || !opts.account.empty())) {
        fprintf(stderr,
            "vostrel-web: --trust-proxy-user is for logins over the proxy's UNIX socket alone "
            "(--listen unix:PATH, without --account): on a TCP port anyone could send the header\n");
        return 2;
    }
    if (!opts.account.empty() && getpwnam(opts.account.c_str()) == nullptr) {
        fprintf(stderr, "vostrel-web: there is no account %s on this host\n", opts.account.c_str());
        return 2;
    }
    return -1;
}

// A UNIX socket for the proxy, with the mode and group asked for. A socket
// left at the path by an earlier run goes; anything else there stays, and
// the bind fails.
int listen_unix(const vostrel::web::options &opts)
{
    const std::string &path = opts.listen_unix;
    // Its folder, made when missing (run by hand, before any unit has made
    // /run/vostrel-web), is root's alone to write.
    const std::string folder = path.substr(0, path.rfind('/'));
    const bool made = !folder.empty() && mkdir(folder.c_str(), 0755) == 0;
    if ((!made && !folder.empty() && errno != EEXIST) || (made && chmod(folder.c_str(), 0755) < 0)) {
        vostrel::web::log_line("cannot listen on unix:" + path + ": " + folder + ": " + strerror(errno));
        return -1;
    }
    struct stat existing { };
    if (lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode))
        unlink(path.c_str());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const group *owner = opts.listen_group.empty() ? nullptr : getgrnam(opts.listen_group.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nobody but root may connect before its mode and group are set.
    const mode_t mask = umask(0177);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || chown(path.c_str(), 0, owner != nullptr ? owner->gr_gid : 0) < 0 ||
        chmod(path.c_str(), opts.listen_mode) < 0 || listen(fd, SOMAXCONN) < 0) {
        vostrel::web::log_line("cannot listen on unix:" + path + ": " + strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The socket systemd passed (socket activation, vostrel-web.socket): fd
// 3, named by LISTEN_PID and LISTEN_FDS. -2 when none was passed; -1 after
// saying why when it is not the UNIX socket --listen names, listening.
int passed_socket(const vostrel::web::options &opts)
{
    const char *pid = getenv("LISTEN_PID");
    const char *count = getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || strtol(pid, nullptr, 10) != getpid())
        return -2;
    const std::string fds = count;  // kept past unsetenv
    const int fd = 3;  // SD_LISTEN_FDS_START
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    sockaddr_un address {};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (fds != "1" || opts.listen_unix.empty() ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0 || address.sun_family != AF_UNIX ||
        length <= offsetof(sockaddr_un, sun_path) || opts.listen_unix != address.sun_path ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) < 0 || listening == 0) {
        vostrel::web::log_line(std::string("the sockets systemd passed (") + fds +
            ") are not the one listening UNIX socket --listen unix:PATH names");
        return -1;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    vostrel::web::log_line("listening on unix:" + opts.listen_unix + ", the socket systemd passed");
    return fd;
}

// The listening socket, opened while still root so that any port will do.
int listen_on(const vostrel::web::options &opts)
{
    if (const int passed = passed_socket(opts); passed != -2)
        return passed;
    if (!opts.listen_unix.empty())
        return listen_unix(opts);
    addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(opts.port);
    const int status = getaddrinfo(opts.listen_host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        vostrel::web::log_line("cannot listen on " + opts.listen_host + ": " + gai_strerror(status));
        return -1;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) < 0 || listen(fd, SOMAXCONN) < 0) {
        vostrel::web::log_line("cannot listen on " + opts.listen_host + ":" + port + ": " + strerror(errno));
        freeaddrinfo(found);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    freeaddrinfo(found);
    return fd;
}

// Leaves the network process with the account's ids alone: no groups, no
// capabilities in any set, and no way back through set-id programs. Runs
// between fork and exec: system calls only, and a fixed word on failure.
bool drop_privileges(uid_t uid, gid_t gid)
{
    for (int cap = 0; prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0; ++cap) { }
    if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
        static const char failed[] = "vostrel-web: dropping privileges has failed\n";
        say(failed);
        return false;
    }
    if (setuid(0) == 0) {
        static const char reachable[] = "vostrel-web: dropping privileges: root is still within reach\n";
        say(reachable);
        return false;
    }
    return true;
}

// Starts an unprivileged process, the first and any that replace it: each
// a fresh program (this one, run again with flag) that holds nothing of the
// monitor's memory, with the channel as its descriptor 3 (and as 4 the
// listening socket, if it has one, or the write end of a report pipe made
// for each start, if it reports), and the account's ids.
class process_launcher {
public:
    process_launcher(int argc, char **argv, char *flag, uid_t uid, gid_t gid, int listener, bool reports)
        : uid_(uid), gid_(gid), listener_(listener), reports_(reports)
    {
        arguments_.push_back(argv[0]);
        arguments_.push_back(flag);
        for (int i = 1; i < argc; ++i)
            arguments_.push_back(argv[i]);
        arguments_.push_back(nullptr);
    }

    // The new process's pid, its channel's other end in *channel and its
    // report pipe's read end in *report (-1 for none); -1 on failure.
    pid_t start(int *channel, int *report)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
            vostrel::web::log_line(std::string("socketpair: ") + strerror(errno));
            return -1;
        }
        int pipe_ends[2] = {-1, -1};
        if (reports_ && pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) < 0) {
            vostrel::web::log_line(std::string("pipe: ") + strerror(errno));
            close(pair[0]);
            close(pair[1]);
            return -1;
        }
        const pid_t monitor = getpid();
        const pid_t child = fork();
        if (child < 0) {
            vostrel::web::log_line(std::string("fork: ") + strerror(errno));
            for (const int fd : {pair[0], pair[1], pipe_ends[0], pipe_ends[1]}) {
                if (fd >= 0)
                    close(fd);
            }
            return -1;
        }
        if (child == 0)
            become(pair[1], reports_ ? pipe_ends[1] : listener_, monitor);
        close(pair[1]);
        if (reports_)
            close(pipe_ends[1]);
        *channel = pair[0];
        *report = pipe_ends[0];
        return child;
    }

private:
    // fourth: the listener or the report pipe's write end, or -1.
    [[noreturn]] void become(int channel, int fourth, pid_t monitor)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != monitor)
            _exit(1);
        // Above the fixed numbers first, so that neither lands on the other.
        const int moved_channel = fcntl(channel, F_DUPFD, LISTENER_FD + 1);
        const int moved_fourth = fourth < 0 ? -1 : fcntl(fourth, F_DUPFD, LISTENER_FD + 1);
        if (moved_channel < 0 || (fourth >= 0 && moved_fourth < 0) || dup2(moved_channel, CHANNEL_FD) < 0 ||
            (fourth >= 0 && dup2(moved_fourth, LISTENER_FD) < 0))
            _exit(1);
        close_range(fourth < 0 ? CHANNEL_FD + 1 : LISTENER_FD + 1, ~0U, 0);
        if (!drop_privileges(uid_, gid_))
            _exit(1);
        // The change of ids cleared the parent-death signal: set it again.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != monitor)
            _exit(1);
        execv("/proc/self/exe", arguments_.data());
        static const char failed[] = "vostrel-web: an unprivileged process could not be run\n";
        say(failed);
        _exit(127);
    }

    uid_t uid_;
    gid_t gid_;
    int listener_;
    bool reports_;
    std::vector<char *> arguments_;
};

// An unprivileged process, as process_launcher runs it (flag first, which
// main has taken): never as root. run is given the options.
int unprivileged_main(int argc, char **argv, const char *flag, int (*run)(const vostrel::web::options &))
{
    // Before anything of a login is in memory: not to be traced, dumped or
    // read through /proc by any other process of the account.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    vostrel::web::options opts;
    opts.data_dir = VOSTREL_WEB_DATA_DIR;
    const int parsed = parse_options(argc, argv, opts);
    if (parsed >= 0)
        return parsed;
    if (geteuid() == 0 || getuid() == 0) {
        fprintf(stderr, "vostrel-web: %s is for the monitor to start, never as root\n", flag);
        return 2;
    }
    // _exit: nothing of the process is to be run down; the monitor sees it end.
    _exit(run(opts));
}

// Each process shows its part in ps and top, not the "exe" of its execv.
int run_network(const vostrel::web::options &opts)
{
    prctl(PR_SET_NAME, "vostrel-network");
    vostrel::web::log_line("the network process runs as " + opts.user + " (pid " + std::to_string(getpid()) + ")");
    return vostrel::web::run_network(opts, LISTENER_FD, CHANNEL_FD);
}

int run_screen(const vostrel::web::options &opts)
{
    prctl(PR_SET_NAME, "vostrel-screen");
    vostrel::web::log_line(
        "the screen process runs as " + opts.screen_user + " (pid " + std::to_string(getpid()) + ")");
    return vostrel::web::run_screen(CHANNEL_FD, REPORT_FD);
}

// The ids of an unprivileged process's account (what names it: the
// option), or nothing after saying why not.
std::optional<std::pair<uid_t, gid_t>> unprivileged(const std::string &name, const char *option, const char *made)
{
    const passwd *found = getpwnam(name.c_str());
    if (found == nullptr || found->pw_uid == 0 || found->pw_gid == 0) {
        fprintf(stderr, "vostrel-web: the account %s of %s %s\n", name.c_str(), option,
            found == nullptr ? made : "must not be root's or have root's group");
        return std::nullopt;
    }
    return std::make_pair(found->pw_uid, found->pw_gid);
}

// The folder every terminal is recorded in: made when it is missing, and
// root's alone (no group or other may read, write or enter it): the
// recordings hold all that every terminal showed, what was typed in it as
// its shell echoed it.
bool recording_folder(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) {
        fprintf(stderr, "vostrel-web: --record-dir %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat info { };
    if (lstat(path.c_str(), &info) < 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 077) != 0) {
        fprintf(stderr,
            "vostrel-web: --record-dir %s is not a folder that root alone may use (chown root %s; chmod 700 %s)\n",
            path.c_str(), path.c_str(), path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], network_flag) == 0)
        return unprivileged_main(argc - 1, argv + 1, network_flag, run_network);
    if (argc > 1 && strcmp(argv[1], screen_flag) == 0)
        return unprivileged_main(argc - 1, argv + 1, screen_flag, run_screen);
    vostrel::web::options opts;
    opts.data_dir = VOSTREL_WEB_DATA_DIR;
    const int parsed = parse_options(argc, argv, opts);
    if (parsed >= 0)
        return parsed;
    if (geteuid() != 0) {
        fprintf(stderr,
            "vostrel-web: start it as root: it checks logins and speaks to the daemon as root, "
            "and runs its network side as --user\n");
        return 2;
    }
    const auto network =
        unprivileged(opts.user, "--user", "does not exist (the package creates it; or name one with --user)");
    const auto screen = unprivileged(
        opts.screen_user, "--screen-user", "does not exist (the package creates it; or name one with --screen-user)");
    if (!network || !screen)
        return 2;
    if (network->first == screen->first) {
        fprintf(stderr,
            "vostrel-web: --user and --screen-user are one account (uid %u): each needs its own, or the "
            "network process could read and stop the screen process, and the other way round\n",
            static_cast<unsigned>(network->first));
        return 2;
    }
    if (!opts.record_dir.empty() && !recording_folder(opts.record_dir))
        return 2;
    if (!opts.tls_cert.empty()) {
        std::string why;
        if (!vostrel::web::read_tls_files(opts, why)) {
            fprintf(stderr, "vostrel-web: HTTPS cannot be served: %s\n", why.c_str());
            return 2;
        }
    }
    vostrel::web::log_line("starting, version " VOSTREL_VERSION);
    const int listener = listen_on(opts);
    if (listener < 0)
        return 1;
    process_launcher network_launcher(argc, argv, network_flag, network->first, network->second, listener, false);
    process_launcher screen_launcher(argc, argv, screen_flag, screen->first, screen->second, -1, true);
    return vostrel::web::run_monitor(
        opts, listener,
        [&network_launcher](int *channel, int *report) { return network_launcher.start(channel, report); },
        [&screen_launcher](int *channel, int *report) { return screen_launcher.start(channel, report); });
}
