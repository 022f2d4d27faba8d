/*
 * Gives the tests a private mount namespace with its own /run, /tmp, /dev and /var/log and an
 * overlaid /etc, then starts the daemon in it and talks to it. enter() comes first: it lays out
 * the mounts and accounts and starts the thread that reads /dev/log into one shared store, which
 * system_log searches under the store's mutex. A daemon_process forks the daemon and waits for its
 * first log line; a client connects to the daemon's socket, sends JSON requests and gathers the
 * answers. Helpers over /proc find the daemon's holders and shells, and end_leftover_processes()
 * ends what a daemon leaves behind.
 */
#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char **environ;

namespace sandbox {

namespace {

constexpr const char stage[] = "/run/sandbox";
constexpr const char socket_path[] = "/run/vostrel.socket";
constexpr const char probe_shell[] = "/run/sandbox/bin/probe-shell";

// Prints the current errno, so nothing that may change it should run between the failed call and
// this one.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

void check(bool ok, const std::string &what)
{
    if (!ok)
        die(what);
}

// Each account's groups hold its own gid too; the other gids, such as 200100, become shared groups
// in add_accounts(). Homes below /run/sandbox/home/ are created there. Nothing creates the paths
// below /run/sandbox/no/, so vtnoshell's shell and vtnohome's home do not exist.
std::vector<account> &accounts()
{
    static std::vector<account> all = {
        {"vtalice", 200001, 200001, {200001, 200100, 200101}, "/run/sandbox/home/vtalice", "/bin/sh"},
        {"vtbob", 200002, 200002, {200002}, "/run/sandbox/home/vtbob", "/bin/sh"},
        {"vtnoshell", 200003, 200003, {200003}, "/run/sandbox/home/vtnoshell", "/run/sandbox/no/shell"},
        {"vtnohome", 200004, 200004, {200004}, "/run/sandbox/no/home", "/bin/sh"},
        {"vtprobe", 200006, 200006, {200006, 200100}, "/run/sandbox/home/vtprobe", probe_shell},
        {"vtbash", 200007, 200007, {200007}, "/run/sandbox/home/vtbash", "/bin/bash"},
        {"vtweb", 200008, 200008, {200008}, "/nonexistent", "/usr/sbin/nologin"},
        {"vtnologin", 200009, 200009, {200009, 200100}, "/run/sandbox/home/vtnologin", "/usr/sbin/nologin"},
        {"vtexpired", 200010, 200010, {200010}, "/run/sandbox/home/vtexpired", "/bin/sh"},
        {"vtscreen", 200011, 200011, {200011}, "/nonexistent", "/usr/sbin/nologin"},
    };
    return all;
}

// The lines of the sandbox's /dev/log, filled by a reader thread.
struct log_store {
    // Guards lines and synced, which the reader thread writes and the tests read.
    mutable std::mutex mutex;
    // Notified after each datagram, sync marks included, so sync() wakes as well as wait_for().
    mutable std::condition_variable arrived;
    std::vector<log_line> lines;
    unsigned long synced = 0;  // the last sync mark read
};

// A datagram of this process's own that marks how far the reader has got.
constexpr char sync_prefix[] = "\x01sync ";
// Hands out the store without locking it: whoever touches lines or synced takes the mutex first.
log_store &store()
{
    static log_store instance;
    return instance;
}

// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"
log_line parse_datagram(const std::string &datagram)
{
    // The line starts as unknown, with the whole datagram as its text, so one that does not parse
    // is still kept and can be found by its raw text.
    log_line line {-1, -1, "", -1, datagram};
    if (datagram.empty() || datagram[0] != '<')
        return line;
    const std::size_t close = datagram.find('>');
    // atoi stops at the '>'. "<30>" gives 30: facility 30 >> 3 = 3, level 30 & 7 = 6.
    const int priority = atoi(datagram.c_str() + 1);
    line.facility = priority >> 3;
    line.level = priority & 7;
    if (close == std::string::npos)
        return line;
    // The time and the space after it take 16 characters, as in "Jan 01 00:00:00 ". In a datagram
    // shorter than that the search below finds nothing, and the text stays whole.
    const std::size_t ident = close + 1 + 16;
    const std::size_t end = datagram.find(": ", ident);
    if (end == std::string::npos)
        return line;
    line.ident = datagram.substr(ident, end - ident);
    line.text = datagram.substr(end + 2);
    const std::size_t bracket = line.ident.find('[');
    // "vostreld[123]" becomes the ident "vostreld" and the pid 123; without a bracket the pid
    // stays -1.
    if (bracket != std::string::npos) {
        line.pid = atoi(line.ident.c_str() + bracket + 1);
        line.ident.resize(bracket);
    }
    return line;
}

// Runs on a detached thread until recv fails with something other than EINTR. With keep false the
// lines are not stored, but sync marks are still counted and the copy is still written.
void read_log(int fd, bool keep)
{
    // The lines also go to a file for tests in other languages, when asked
    // for (run_in_sandbox's commands), as the datagrams came, one a line.
    const char *copy_path = getenv("SANDBOX_SYSLOG_COPY");
    // Opened for appending and closed on exec, so the daemon and the commands started later do not
    // inherit it.
    FILE *copy = copy_path != nullptr ? fopen(copy_path, "ae") : nullptr;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const std::string datagram(buffer.data(), static_cast<std::size_t>(n));
        // Held until the datagram is both stored and copied, so whoever sees a line in the store
        // finds it in the file too.
        const std::lock_guard lock(store().mutex);
        // A mark is told by its prefix, whose first byte is a control character. sizeof counts the
        // closing NUL, hence the minus one to reach the number.
        if (datagram.rfind(sync_prefix, 0) == 0)
            store().synced = std::stoul(datagram.substr(sizeof sync_prefix - 1));
        else if (keep)
            store().lines.push_back(parse_datagram(datagram));
        if (copy != nullptr && datagram.rfind(sync_prefix, 0) != 0) {
            fprintf(copy, "%s\n", datagram.c_str());
            // Another process reads the file while this one still runs, so a line must not wait in
            // the buffer.
            fflush(copy);
        }
        store().arrived.notify_all();
    }
}

// Creates the file or replaces what it held; an empty text makes the mount points for bind_over().
// Once enter() has laid the overlay, writes below /etc land in its upper layer and leave the
// host's files as they were.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    check(static_cast<bool>(out), "write " + path);
}

// The target must exist already, a file for a file and a directory for a directory. The bind is
// not recursive: mounts below the source do not come along.
void bind_over(const std::string &source, const std::string &target)
{
    check(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + target);
}

// The trees the tests run from, as real paths: the sources, the build and
// the working directory.
std::vector<std::string> project_trees()
{
    // A path that does not resolve is left out. The same tree may come twice, or one tree inside
    // another; mount_fresh() sorts that out.
    std::vector<std::string> trees;
    for (const char *path : {VOSTREL_SOURCE_DIR, VOSTREL_BUILD_DIR, "."}) {
        char real[PATH_MAX];
        if (realpath(path, real) != nullptr)
            trees.emplace_back(real);
    }
    return trees;
}

bool inside(const std::string &path, const std::string &tree)
{
    // The character after the prefix must be a slash: "/tmp/a" is inside "/tmp", "/tmpfoo" is not.
    // The root needs its own case, as its name already ends in that slash.
    return path == tree || (path.rfind(tree, 0) == 0 && path[tree.size()] == '/') || tree == "/";
}

void make_directories(const std::string &path)
{
    // Starts past the leading slash of an absolute path: "/tmp/a/b" makes "/tmp", "/tmp/a" and
    // "/tmp/a/b". On the last round no slash is left, so the prefix is the whole path. Directories
    // that exist already are accepted.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        check(mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + prefix);
        if (slash == std::string::npos)
            return;
    }
}

// A fresh tmpfs over where. The project's trees under it (a checkout in
// /tmp, say) stay where they are: held open across the mount, then bound
// back at their paths in the fresh one.
void mount_fresh(const std::string &where, const char *options)
{
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string &tree : project_trees()) {
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const auto &k) { return inside(tree, k.first); });
        // Only trees that the new mount would hide need saving. One inside a tree already kept,
        // such as a build directory below the sources, gets no bind of its own.
        if (!inside(tree, where) || covered)
            continue;
        // Must be opened before the mount: the descriptor goes on naming the old directory once
        // the tmpfs hides its path, and /proc/self/fd leads back to it.
        const int fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        check(fd >= 0, "open " + tree);
        kept.emplace_back(tree, fd);
    }
    check(mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0, "tmpfs " + where);
    for (const auto &[tree, fd] : kept) {
        // The fresh tmpfs is empty, so the path has to be made again before something can be bound
        // there.
        make_directories(tree);
        bind_over("/proc/self/fd/" + std::to_string(fd), tree);
        close(fd);
    }
}

// Builds the new /dev at a path beside the real one, because its device nodes are bound from the
// host's /dev; enter() moves it into place afterwards.
void make_dev(const std::string &dev, bool keep_log)
{
    check(mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") == 0, "tmpfs " + dev);
    for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string path = dev + "/" + node;
        // A bind needs a target that exists, and an empty file serves for a device node.
        write_file(path, "");
        bind_over(std::string("/dev/") + node, path);
    }
    const std::pair<const char *, const char *> links[] = {{"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}, {"ptmx", "pts/ptmx"}};
    // The ptmx link is relative, so it leads to this /dev's own pts and not to the host's.
    for (const auto &[name, target] : links)
        check(symlink(target, (dev + "/" + name).c_str()) == 0, std::string("symlink ") + name);
    const std::string pts = dev + "/pts";
    check(mkdir(pts.c_str(), 0755) == 0, "mkdir pts");
    // A devpts instance of its own, so terminals opened in the sandbox do not show among the
    // host's. The ptmxmode lets accounts other than root open new ones.
    check(
        mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620,gid=5") == 0,
        "devpts");

    const int log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(log_fd >= 0, "log socket");
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s/log", dev.c_str());
    // Bound under the staging path; the socket is part of the tmpfs, so it answers at /dev/log
    // once that is moved.
    check(bind(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "bind log");
    // The mode bind gives depends on the umask, and processes running as the test accounts must be
    // able to log too.
    chmod(address.sun_path, 0666);
    const int size = 16 << 20;
    // Asks for 16 MiB, past the system's usual ceiling, so that a burst of lines fits while the
    // reader is behind. The result is not checked: if the kernel refuses, the buffer keeps its
    // default size.
    setsockopt(log_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    std::thread(read_log, log_fd, keep_log).detach();
}

// The passwords of the accounts that have one (the test's "NAME-secret",
// root's "root-secret"), as SHA-512 hashes; a last change of 0 makes the
// password one that must be changed first.
struct shadow_entry {
    const char *name;
    const char *hash;
    const char *last_change;
};
// An account that is not listed here keeps the "!" that add_passwords() gives it, which no
// password matches.
constexpr shadow_entry passwords[] = {
    {"root",
        "$6$vostreltestsalt$8hqh5Y9YnyRN.1NAE1WAxTipwns9owOGoA6MFhQEjKAk79GOztqK70oH7MPBc76OFsmdXCz2vTbIQjB.RBo.N1",
        "19000"},
    {"vtalice",
        "$6$vostreltestsalt$FZdJ0o8aoTkXHGDop17HhiXwSMEaPWmpwoy1wKY8irbRlVf.N.mVzrAO82X7sQrd3ta9BDRj6TEqt.kyB.HPg.",
        "19000"},
    {"vtbob",
        "$6$vostreltestsalt$L0A25b/GtH03NKbvVshCugEShR40zCHcIpY9a8wT6kVZZK7YMV6FG1HOEbEGP0rgleg2b1Dt/ovRAXlaNzaEx0",
        "19000"},
    {"vtbash",
        "$6$vostreltestsalt$w5jSzHZYWuo28iRYT0RStaZxMVeILaefBFrjn3U15XTtwr0wghS7qhkqNKMgUAdqk3stzq4hD8N1DYO5ycP3O1",
        "19000"},
    {"vtnologin",
        "$6$vostreltestsalt$rdPVGTBfHMsSxEzRX3/BjcFNNDhYr49UMia2/9G1UCe6d8rqCdlgILC11Un2hS59SM4AGDQSEVLIo0dQREeTg1",
        "19000"},
    {"vtexpired",
        "$6$vostreltestsalt$yYzuxCmP8GjLrGKeQOYrZTe.L.N70AC408Fv312e9T3j7puSBYIy4GuvwppOJT4JXZpyDB3OsJHZ2mmEB2Xbq1",
        "0"},
};

// The daemon's PAM stack in the sandbox: no credentials to establish, the
// account checked as Debian's common-account does, the limits and the
// environment of the sandbox's own files; nothing that prints (the host's
// motd) or needs the host's daemons.
constexpr char session_stack[] = "auth required pam_permit.so\n"
                                 "account required pam_unix.so\n"
                                 "session required pam_limits.so\n"
                                 "session required pam_env.so readenv=1\n";

// A copy of /etc/shadow with the test's passwords, root:shadow 0640 as
// pam_unix wants it, and PAM's configuration with vostrel-web's service
// file beside the host's own.
void add_passwords()
{
    std::string shadow;
    std::istringstream host(read_file("/etc/shadow"));
    for (std::string line; std::getline(host, line);) {
        // The host's root line is dropped, as the table brings its own and two lines for one name
        // would clash.
        if (line.rfind("root:", 0) != 0)
            shadow += line + "\n";
    }
    // Every test account first gets a locked line; the loop after this one replaces it for those
    // with a password.
    for (const account &a : accounts())
        shadow += a.name + ":!:19000:0:99999:7:::\n";
    for (const shadow_entry &p : passwords) {
        const std::string prefix = std::string(p.name) + ":!:";
        // The newline in front ties the match to the start of a line. Root is not found, since its
        // line was left out above, and is only appended.
        const std::size_t at = shadow.find("\n" + prefix);
        // Removes the line with its own newline and keeps the one before it. With at = 10 and the
        // line's newline at 30, it erases 20 characters, 11 to 30.
        if (at != std::string::npos)
            shadow.erase(at + 1, shadow.find('\n', at + 1) - at);
        shadow += std::string(p.name) + ":" + p.hash + ":" + p.last_change + ":0:99999:7:::\n";
    }
    write_file("/etc/shadow", shadow);
    const group *shadow_group = getgrnam("shadow");
    check(chown("/etc/shadow", 0, shadow_group != nullptr ? shadow_group->gr_gid : 0) == 0 &&
            chmod("/etc/shadow", 0640) == 0,
        "shadow's owner");
    write_file("/etc/pam.d/vostrel-web", read_file(VOSTREL_PAM_SERVICE));
    write_file("/etc/pam.d/vostreld", session_stack);
    // PAM loads the fallback service's modules beside any service's own:
    // the host's may name modules the target lacks (an emulated run).
    write_file("/etc/pam.d/other",
        "auth required pam_deny.so\naccount required pam_deny.so\n"
        "password required pam_deny.so\nsession required pam_deny.so\n");
    // The session stack's pam_env reads these two files; emptied, they bring none of the host's
    // variables into the sessions.
    write_file("/etc/environment", "");
    write_file("/etc/security/pam_env.conf", "");
}

// Appends the test accounts to the host's passwd and group. It needs the overlay on /etc and the
// directory /run/sandbox/home to be there already, so enter() calls it late.
void add_accounts()
{
    std::string passwd = read_file("/etc/passwd");
    std::string group = read_file("/etc/group");
    std::map<gid_t, std::vector<std::string>> members;
    for (const account &a : accounts()) {
        passwd +=
            a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + "::" + a.home + ":" + a.shell + "\n";
        group += a.name + ":x:" + std::to_string(a.gid) + ":\n";
        for (gid_t g : a.groups) {
            // Membership of the account's own group already follows from the gid in its passwd
            // line.
            if (g != a.gid)
                members[g].push_back(a.name);
        }
        // Homes elsewhere, such as /nonexistent, are meant to stay missing. The result of mkdir is
        // not looked at, as the chown fails if the directory is not there.
        if (a.home.rfind("/run/sandbox/home/", 0) == 0) {
            mkdir(a.home.c_str(), 0755);
            check(chown(a.home.c_str(), a.uid, a.gid) == 0, "chown " + a.home);
        }
    }
    for (const auto &[gid, names] : members) {
        std::string list;
        for (const std::string &name : names)
            list += (list.empty() ? "" : ",") + name;
        // For gid 200100 this gives "vtgroup200100:x:200100:vtalice,vtprobe,vtnologin".
        group += "vtgroup" + std::to_string(gid) + ":x:" + std::to_string(gid) + ":" + list + "\n";
    }
    write_file("/etc/passwd", passwd);
    write_file("/etc/group", group);
    add_passwords();
}

// A NUL at the end adds no empty part: "a\0b\0" gives "a" and "b". A last part without its NUL is
// kept, empty parts in the middle are kept too, and an empty text gives none.
std::vector<std::string> split_nul(const std::string &text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Gives -1 when the process is gone, since read_file() then returns an empty text.
pid_t parent_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself hold spaces and parentheses, so the
    // fields are counted from the last one: "12 (a) b) S 7" gives the parent 7.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    char state = 0;
    int parent = -1;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

// The emulated daemon's child runs the session holder, a program of the
// target's, by its path: the kernel here runs only the host's, so a stand-in
// of the host's takes the holder's place and runs it through the emulator.
void emulate_session_holder()
{
    const std::string target = std::string(stage) + "/vostrel-session.target";
    write_file(target, "");
    bind_over(VOSTREL_SESSION_BINARY, target);
    bind_over(VOSTREL_EMULATED_HOLDER, VOSTREL_SESSION_BINARY);
}

}  // namespace

// Must run before any daemon_process, client or sync(), as they use the /run and /dev it sets up.
// The order inside counts too: /tmp is fresh before the log thread opens its copy there, and the
// overlay lies on /etc before the accounts are written. Any step that is checked and fails ends
// the process with status 2.
void enter(bool keep_log)
{
    if (geteuid() != 0) {
        fprintf(stderr, "sandbox: the tests run as root, in a private mount namespace\n");
        exit(2);
    }
    check(unshare(CLONE_NEWNS) == 0, "unshare");
    // A new namespace may still share its mounts' propagation with the host, so this comes before
    // the first mount: without it, what follows could show up on the host.
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
    mount_fresh("/run", "mode=0755");
    struct stat var_run { };
    // Usually /var/run is a link to /run and follows by itself; only a real directory needs the
    // bind.
    if (lstat("/var/run", &var_run) == 0 && S_ISDIR(var_run.st_mode))
        bind_over("/run", "/var/run");
    mount_fresh("/tmp", "mode=1777");
    // The login records of the sandbox's own: who reads utmp, last reads wtmp.
    mount_fresh("/var/log", "mode=0755");
    write_file("/run/utmp", "");
    write_file("/var/log/wtmp", "");
    check(mkdir(stage, 0755) == 0, "mkdir stage");
    check(mkdir("/run/sandbox/home", 0755) == 0, "mkdir home");
    const std::string dev = std::string(stage) + "/dev";
    check(mkdir(dev.c_str(), 0755) == 0, "mkdir dev");
    make_dev(dev, keep_log);
    // Everything taken from the host's /dev has been bound by now, so it can be covered.
    check(mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0, "move /dev");
    // The sandbox's /etc is the host's with the test's files written over
    // it, in an overlay: a host that replaces its own /etc/passwd or
    // /etc/shadow meanwhile (useradd, passwd, a package's postinst) would
    // take back a file bound over the old one.
    const std::string etc = std::string(stage) + "/etc";
    const std::string work = std::string(stage) + "/etc-work";
    check(mkdir(etc.c_str(), 0755) == 0 && mkdir(work.c_str(), 0755) == 0, "mkdir etc");
    const std::string layers = "lowerdir=/etc,upperdir=" + etc + ",workdir=" + work;
    // An overlay wants its upper and work directories on one filesystem; both are on the tmpfs at
    // /run.
    check(mount("overlay", "/etc", "overlay", 0, layers.c_str()) == 0, "overlay /etc");
    unlink("/etc/default/locale");  // the host's locale is no test's business
    check(mkdir("/run/sandbox/bin", 0755) == 0, "mkdir bin");
    write_file(probe_shell, read_file(VOSTREL_PROBE_SHELL));
    // The copy is a newly written file, which has no execute permission of its own.
    chmod(probe_shell, 0755);
    add_accounts();
    if (under_emulation())
        emulate_session_holder();
    // Orphaned shells come back to this process, which ends them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<std::string> login_environment(const account &a)
{
    return {"TERM=xterm-256color", "COLORTERM=vostrel", "HOME=" + a.home, "SHELL=" + a.shell, "USER=" + a.name,
        "LOGNAME=" + a.name, "PATH=/usr/local/bin:/usr/bin:/bin:/usr/games", "LANG=C.UTF-8"};
}

// The reference points into the static table and stays valid for the whole run. A name that is not
// there is a mistake in the test itself, hence the abort.
const account &user(const std::string &name)
{
    for (const account &a : accounts()) {
        if (a.name == name)
            return a;
    }
    fprintf(stderr, "sandbox: no account %s\n", name.c_str());
    abort();
}

std::size_t system_log::size() const
{
    const std::lock_guard lock(store().mutex);
    return store().lines.size();
}

// Returns copies, so the caller can go through them while the reader thread appends. With a size()
// taken earlier as from, only the lines since then come back.
std::vector<log_line> system_log::lines(std::size_t from) const
{
    const std::lock_guard lock(store().mutex);
    if (from >= store().lines.size())
        return {};
    return {store().lines.begin() + static_cast<std::ptrdiff_t>(from), store().lines.end()};
}

// The text must be equal, not merely contained.
std::optional<log_line> system_log::wait_for(const std::string &text, milliseconds timeout, std::size_t from) const
{
    return wait_for([&](const log_line &line) { return line.text == text; }, timeout, from);
}

// Lines already stored from from onwards are searched first, so one that arrived before the call
// is found as well. match runs with the store locked and must not call back into system_log.
std::optional<log_line> system_log::wait_for(
    const std::function<bool(const log_line &)> &match, milliseconds timeout, std::size_t from) const
{
    std::unique_lock lock(store().mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    for (;;) {
        // next is kept across wakeups, so each line is tried once however often the reader
        // notifies.
        for (; next < store().lines.size(); ++next) {
            if (match(store().lines[next]))
                return store().lines[next];
        }
        // Lines may arrive just as the time runs out; the wait is given up only if none is left
        // untried, otherwise the loop looks through them first.
        if (store().arrived.wait_until(lock, deadline) == std::cv_status::timeout && next == store().lines.size())
            return std::nullopt;
    }
}

// Sends a numbered mark through the same socket as the log lines. The reader takes datagrams in
// order, so once it has seen the mark it has also read what was queued before it. The counter has
// no lock, so only one thread may call this at a time.
void system_log::sync() const
{
    static unsigned long marks = 0;
    const std::string mark = sync_prefix + std::to_string(++marks);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    sendto(fd, mark.data(), mark.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::close(fd);
    std::unique_lock lock(store().mutex);
    // At least, not exactly, this mark: the reader may be further on. After five seconds it
    // returns all the same.
    store().arrived.wait_for(lock, 5s, [&] { return store().synced >= marks; });
}

const system_log &syslog_lines()
{
    static const system_log instance;
    return instance;
}

// Runs the command through the shell and keeps its standard output. The exit status is dropped, so
// a command that fails looks like one that prints nothing.
std::string command_output(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string sha256_of_file(const std::string &path)
{
    // The path stands in single quotes, so it may hold spaces but no single quote itself. The cut
    // keeps the 64 hex digits of the digest without the file name column, and tr takes the newline
    // off.
    return command_output("sha256sum < '" + path + "' | cut -c1-64 | tr -d '\\n'");
}

std::string sha256_of(const std::string &bytes)
{
    const std::string path = "/tmp/sha256-of-bytes";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before sha256sum reads it. The path is fixed, so calls must not overlap.
    std::ofstream(path, std::ios::binary) << bytes;
    return sha256_of_file(path);
}

// Each line comes as its level and its text, "INFO started" for level 6; "?" stands for a datagram
// that had no priority.
std::vector<std::string> log_texts(std::size_t from)
{
    static const char *const levels[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    std::vector<std::string> texts;
    for (const log_line &line : syslog_lines().lines(from)) {
        // PAM's modules tell at LOG_DEBUG what they could not do on this
        // host (pam_limits raising a hard limit, without CAP_SYS_RESOURCE):
        // nothing of the daemon's.
        if (line.level == LOG_DEBUG && line.text.rfind("pam_", 0) == 0)
            continue;
        texts.push_back(std::string(line.level >= 0 ? levels[line.level] : "?") + " " + line.text);
    }
    return texts;
}

// The log position is taken before the fork, so the wait at the end looks only at lines from then
// on. That wait gives up after five seconds without an error, so a daemon that failed to start
// shows only in wait_listening() or wait_exit().
daemon_process::daemon_process(daemon_options options) : log_start_(syslog_lines().size())
{
    const pid_t parent = getpid();
    pid_ = fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        // Ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal will come any more; the changed
        // parent tells.
        if (getppid() != parent)
            _exit(127);
        if (options.descriptor_limit != 0) {
            const rlimit limit {options.descriptor_limit, options.descriptor_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(126);
        }
        umask(options.umask);
        if (options.audit_id_locked) {
            const int fd = open("/proc/self/loginuid", O_WRONLY);
            // Sets the login uid, then takes from the bounding set the capability needed to change
            // it, so the daemon cannot get it back through exec even as root.
            if (fd < 0 || write(fd, "4242", 4) != 4 || prctl(PR_CAPBSET_DROP, CAP_AUDIT_CONTROL, 0, 0, 0) != 0)
                _exit(125);
            close(fd);
        }
        // What a careless parent may hand on.
        for (const int signal_number : options.ignored_signals)
            signal(signal_number, SIG_IGN);
        // The ignored signals above and this blocked set both survive exec, so the daemon starts
        // with them.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal_number : options.blocked_signals)
            sigaddset(&blocked, signal_number);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        const int null = open("/dev/null", O_RDONLY);
        // If descriptor 0 was closed, open already returned 0 and nothing is left to move; closing
        // it then would undo the work.
        if (null > 0) {
            dup2(null, 0);
            close(null);
        }
        char name[] = "vostreld";
        char *const arguments[] = {name, nullptr};
        exec_target(VOSTRELD_BINARY, arguments, environ);
        _exit(127);
    }
    // Its first line, so that every later line a test waits for comes after it.
    syslog_lines().wait_for(
        [this](const log_line &line) { return line.pid == pid_ && line.text == "started"; }, 5s, log_start_);
}

daemon_process::~daemon_process()
{
    // wait_exit() has already reaped the daemon if it returned a status, and its pid may belong to
    // another process by now.
    if (!exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // With the daemon dead, its holders and shells are orphans that come to this process as their
    // subreaper.
    end_leftover_processes();
}

// Connects and closes again at once, so the daemon sees one connection without a request.
bool daemon_process::wait_listening(milliseconds timeout) const
{
    return client(timeout).fd() != -1;
}

void daemon_process::send_signal(int signal_number) const
{
    kill(pid_, signal_number);
}

// Returns the raw wait status, to be read with WIFEXITED and its kin, or nothing if the daemon
// still runs when the time is up.
std::optional<int> daemon_process::wait_exit(milliseconds timeout)
{
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
        return std::nullopt;
    exited_ = true;
    syslog_lines().sync();  // every line it wrote has been read
    return status;
}

// Ends all children of this process, not just one daemon's. Ending a process hands its own
// children to this one, so it goes in rounds: a holder in the first, its shell in the next.
int end_leftover_processes()
{
    int ended = 0;
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> left = children_of(getpid());
        if (left.empty())
            break;
        for (pid_t pid : left) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            ++ended;
        }
    }
    return ended;
}

// Tries at least once, even with no time to wait. If the daemon never accepts, fd() is -1.
client::client(milliseconds wait)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, socket_path);
    eventually(
        [&] {
            // Each attempt gets a new socket, as the state of one whose connect failed is not
            // specified.
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                return true;
            ::close(fd_);
            fd_ = -1;
            return false;
        },
        wait);
}

client::~client()
{
    close();
}

// May be called more than once: the -1 keeps the destructor from closing a descriptor number that
// has since been reused.
void client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void client::send(const std::string &text) const
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        // One call may take only part of the text. MSG_NOSIGNAL turns a connection closed by the
        // daemon into an error instead of a SIGPIPE that would end the tests; the caller then
        // notices by the missing answer.
        const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
    // What the daemon has not received yet is still charged to this end.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int queued = 0;
    // Waits until the daemon has taken the request out of the socket, for five seconds at most, so
    // a test may count on that when send() returns.
    while (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20us);
}

// Collects bytes until they form exactly one JSON value. It is for one answer at a time: if two
// have come together it never matches and times out, which is what receive_answers() is for.
std::optional<std::string> client::receive_answer(milliseconds timeout) const
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Worked out anew each round, so the timeout covers the whole answer and not each piece of
        // it.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable {fd_, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
        json_tokener *tokener = json_tokener_new();
        json_object *value = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
        // A value that is still cut off parses to null. The offset must also be the very end of
        // the text, so that nothing follows the value.
        const bool complete = value != nullptr && tokener->char_offset == static_cast<int>(text.size());
        json_object_put(value);
        json_tokener_free(tokener);
        if (complete)
            return text;
    }
}

// Splits a stream of JSON values. When the time is up or the stream ends it returns the answers it
// has, which may be fewer than count.
std::vector<std::string> client::receive_answers(std::size_t count, milliseconds timeout) const
{
    std::vector<std::string> answers;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answers.size() < count) {
        json_tokener *tokener = json_tokener_new();
        json_object *value = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size()));
        // Where the first value ends: for {"a":1}{"a":2} that is 7, so 7 characters are taken out
        // and the next round parses the second value without reading again.
        const std::size_t end = json_tokener_get_parse_end(tokener);
        const bool complete = value != nullptr;
        json_object_put(value);
        json_tokener_free(tokener);
        if (complete) {
            answers.push_back(text.substr(0, end));
            text.erase(0, end);
            continue;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable {fd_, POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return answers;
}

bool client::sees_end_of_stream(milliseconds timeout) const
{
    pollfd readable {fd_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char byte = 0;
    // A closed stream is readable too, but gives 0 bytes. Waiting data gives false and loses its
    // first byte here, so answers should be read before asking.
    return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

std::optional<std::string> client::relay(
    const std::string &session, const std::string &user_name, const std::string &data, milliseconds timeout) const
{
    send(request_text("relay", data, session, user_name));
    const std::optional<std::string> answer = receive_answer(timeout);
    if (!answer)
        return std::nullopt;
    return answer_text(*answer);
}

std::string client::relay_until(const std::string &session, const std::string &user_name, const std::string &data,
    const std::string &expected, milliseconds timeout) const
{
    std::string joined;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The keys are sent once; the later rounds relay nothing and only fetch more output.
    std::string keys = data;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<std::string> text = relay(session, user_name, keys);
        keys.clear();
        if (!text)
            break;
        joined += *text;
        // Searches all the output so far, as the expected text may be split over two answers. On a
        // timeout the output comes back without it, so the caller has to look again.
        if (joined.find(expected) != std::string::npos)
            return joined;
        if (text->empty())
            std::this_thread::sleep_for(20ms);
    }
    return joined;
}

bool client::relay_until_ended(const std::string &session, const std::string &user_name, const std::string &data) const
{
    const auto tagged = [&](const std::string &keys) {
        std::string text = request_text("relay", keys, session, user_name);
        // Goes in before the closing brace, which is the last character of what request_text()
        // returns: {...} becomes {...,"tag":"until-ended"}.
        return text.insert(text.size() - 1, R"(,"tag":"until-ended")");
    };
    for (int i = 0; i < 500; ++i) {
        send(tagged(i == 0 ? data : ""));
        const std::optional<std::string> answer = receive_answer();
        if (!answer)
            return false;
        if (answer->find(R"("ended": true)") != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string client::run(const std::string &session, const std::string &user_name, const std::string &command_line) const
{
    // The terminal echoes the typed line with the two quotes in it, while the shell prints
    // __done__ without them. So the wait ends at the command's output and not at its echo.
    return relay_until(session, user_name, command_line + "; echo __do''ne__\r", done_mark);
}

// The daemon's children are the session holders and their children are the shells, so this goes
// two levels down.
std::vector<pid_t> shells_of(pid_t daemon)
{
    std::vector<pid_t> shells;
    for (pid_t holder : children_of(daemon)) {
        const std::vector<pid_t> children = children_of(holder);
        shells.insert(shells.end(), children.begin(), children.end());
    }
    std::sort(shells.begin(), shells.end());
    return shells;
}

// Running "true" up to the mark makes sure the shell is up before the lists are compared. Gives -1
// if the mark did not come or if not exactly one shell is new.
pid_t start_shell(pid_t daemon_pid, const client &c, const std::string &session, const std::string &user_name)
{
    const std::vector<pid_t> before = shells_of(daemon_pid);
    if (c.run(session, user_name, "true").find(done_mark) == std::string::npos)
        return -1;
    std::vector<pid_t> added;
    for (pid_t child : shells_of(daemon_pid)) {
        if (std::find(before.begin(), before.end(), child) == before.end())
            added.push_back(child);
    }
    return added.size() == 1 ? added[0] : -1;
}

// Like execve, it returns only when the program could not be started. argv[0] must not be null, as
// the emulator is given it as the program's name.
void exec_target(const char *binary, char *const argv[], char *const envp[])
{
    if (!under_emulation()) {
        execve(binary, argv, envp);
        return;
    }
    std::vector<char *> emulated;
    // The vector holds pointers into these strings, so they must live until the exec.
    std::string emulator = VOSTREL_EMULATOR;
    std::string set_name = "-0";
    std::string path = binary;
    emulated.push_back(emulator.data());
    emulated.push_back(set_name.data());
    emulated.push_back(argv[0]);
    emulated.push_back(path.data());
    for (int i = 1; argv[i] != nullptr; ++i)
        emulated.push_back(argv[i]);
    emulated.push_back(nullptr);
    execvpe(emulator.c_str(), emulated.data(), envp);
}

bool under_emulation()
{
    return VOSTREL_EMULATOR[0] != '\0';
}

// Reads the length from the lead byte and then checks the bytes after it: E2 82 AC has a lead for
// 3, two bytes of the form 10xxxxxx follow, and the next character starts 3 further on.
bool valid_utf8(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (lead < 0x80)
            length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            length = 4;
        // Catches a byte that cannot start a character and a character cut off at the end of the
        // text.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// The strings are passed with their lengths, so keys may hold NUL bytes. The object takes over
// each added string, so releasing it releases them all; the text is copied out before that.
std::string request_text(
    const std::string &cmd, const std::string &data, const std::string &session, const std::string &user_name)
{
    json_object *object = json_object_new_object();
    json_object_object_add(object, "cmd", json_object_new_string_len(cmd.data(), static_cast<int>(cmd.size())));
    json_object_object_add(object, "data", json_object_new_string_len(data.data(), static_cast<int>(data.size())));
    json_object_object_add(
        object, "session_id", json_object_new_string_len(session.data(), static_cast<int>(session.size())));
    json_object_object_add(
        object, "user", json_object_new_string_len(user_name.data(), static_cast<int>(user_name.size())));
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

// Gives nothing if the text does not parse, or if "answer" is missing or not a string. The answer
// is borrowed from the root, so only the root is released.
std::optional<std::string> answer_text(const std::string &json)
{
    json_object *root = json_tokener_parse(json.c_str());
    json_object *answer = nullptr;
    std::optional<std::string> text;
    if (root != nullptr && json_object_object_get_ex(root, "answer", &answer) &&
        json_object_is_type(answer, json_type_string))
        text =
            std::string(json_object_get_string(answer), static_cast<std::size_t>(json_object_get_string_len(answer)));
    json_object_put(root);
    return text;
}

// A file that cannot be read gives an empty text, which parent_of() and proc_status() count on for
// processes that have ended.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> proc_strings(pid_t pid, const char *file)
{
    return split_nul(read_file("/proc/" + std::to_string(pid) + "/" + file));
}

std::string proc_status(pid_t pid, const std::string &field)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // With the colon the whole name has to match, not just the start of a longer one. "State"
        // gives a value such as "S (sleeping)".
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

// Empty if the process is gone. Asked about this very process, the list also holds the descriptor
// opened here to read the directory.
std::vector<int> proc_fds(pid_t pid)
{
    std::vector<int> fds;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return fds;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            fds.push_back(atoi(entry->d_name));
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    DIR *dir = opendir("/proc");
    while (const dirent *entry = readdir(dir)) {
        // Names that are not numbers give 0 and are skipped. A process that ends during the walk
        // has the parent -1 and is not counted.
        const pid_t candidate = atoi(entry->d_name);
        if (candidate > 0 && parent_of(candidate) == pid)
            children.push_back(candidate);
    }
    closedir(dir);
    std::sort(children.begin(), children.end());
    return children;
}

bool running(pid_t pid)
{
    // kill also succeeds for a zombie, which has ended but is not reaped yet, so its state is
    // checked too.
    return kill(pid, 0) == 0 && proc_status(pid, "State").rfind('Z', 0) != 0;
}

// Leaves the process no descriptor to open, while those it has stay open. The limit is one above
// the highest number allowed: with 0, 1, 2 and 4 open it becomes 3, and 3 was the next to be given
// out. Returns the old limits for the caller to set back; the hard limit is kept, so that can be
// done.
rlimit take_free_descriptors(pid_t pid)
{
    const std::vector<int> open = proc_fds(pid);
    int lowest_free = 0;
    while (std::find(open.begin(), open.end(), lowest_free) != open.end())
        ++lowest_free;
    rlimit had {};
    check(prlimit(pid, RLIMIT_NOFILE, nullptr, &had) == 0, "prlimit");
    const rlimit lowered {static_cast<rlim_t>(lowest_free), had.rlim_max};
    check(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0, "prlimit");
    return had;
}

// Tries to raise this process's hard limit to the kernel's ceiling, and processes started later
// inherit the raised one. If that is refused, it returns the hard limit as it stands.
rlim_t highest_descriptor_limit()
{
    const auto ceiling = static_cast<rlim_t>(std::stoull(read_file("/proc/sys/fs/nr_open")));
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < ceiling) {
        const rlimit raised {limit.rlim_cur, ceiling};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit.rlim_max = ceiling;
    }
    return limit.rlim_max;
}

bool eventually(const std::function<bool()> &condition, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the clock, so the condition is tried at least once even with a timeout of
        // 0, and once more after the last sleep.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace sandbox
