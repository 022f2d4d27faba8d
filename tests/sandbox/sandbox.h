#pragma once

// The test sandbox: each test process runs in a private mount namespace with
// a fresh /run (so the daemon's socket lands there), a fresh /dev with its own
// devpts instance and a /dev/log that this process reads, a fresh /tmp, and an /etc of its own (an overlay
// of the host's) whose passwd, group and shadow hold the test accounts. Nothing of it
// reaches the host, and every process a test starts ends with it.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// How long a wait for what must come may take: generous, for a loaded
// two-core machine, since a wait that is met returns at once. Waits that
// show something does not come name their own, short, limits.
inline constexpr milliseconds PATIENCE = 30s;

// Sets up the namespace for this process; called once, before any test.
// Without keep_log the lines of /dev/log are read and dropped.
// /tmp is a fresh tmpfs of the sandbox as well.
void enter(bool keep_log = true);

// The accounts the sandbox adds, with uids far above the host's.
struct account {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary, the primary group included
    std::string home;
    std::string shell;
};
// "vtalice" and "vtbob" (shell /bin/sh), "vtbash" (/bin/bash), "vtnoshell"
// (a shell path that does not exist), "vtnohome" (a home that does not
// exist), "vtprobe" (a shell that changes nothing it inherited, prints
// "probe ready" and waits).
const account &user(const std::string &name);

struct log_line {
    int facility;
    int level;
    std::string ident;
    pid_t pid;
    std::string text;
};

// The environment a login shell of the account starts with, when the
// sandbox's /etc/default/locale sets nothing (as it does unless a test writes it).
std::vector<std::string> login_environment(const account &a);

// Every line written to the sandbox's /dev/log, in order of arrival.
class system_log {
public:
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::vector<log_line> lines(std::size_t from = 0) const;
    // The first line at index from or later whose text is text, waiting for
    // it up to timeout.
    std::optional<log_line> wait_for(
        const std::string &text, milliseconds timeout = PATIENCE, std::size_t from = 0) const;
    std::optional<log_line> wait_for(const std::function<bool(const log_line &)> &match,
        milliseconds timeout = PATIENCE, std::size_t from = 0) const;
    // Returns once every line sent before the call has been read.
    void sync() const;
};
const system_log &syslog_lines();

// "level text" for each line from index from on: the form tests compare.
std::vector<std::string> log_texts(std::size_t from = 0);

struct daemon_options {
    rlim_t descriptor_limit = 0;  // 0: inherit
    mode_t umask = 022;
    std::vector<int> ignored_signals {};  // set to SIG_IGN before the daemon starts
    std::vector<int> blocked_signals {};
    // Started with its audit login id set and no right to set another one.
    bool audit_id_locked = false;
};

// The real vostreld binary, started as a child of this process; constructed
// once its "started" line has arrived.
class daemon_process {
public:
    explicit daemon_process(daemon_options options = {});
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;
    // Kills the daemon if it still runs and ends every process left behind.
    ~daemon_process();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Index of the daemon's first log line in syslog_lines().
    [[nodiscard]] std::size_t log_start() const { return log_start_; }
    // "level text" of the lines since the daemon started.
    [[nodiscard]] std::vector<std::string> log() const { return log_texts(log_start_); }
    // Waits until the control socket takes connections. Its probe is a
    // connection too, and replaces the daemon's current one.
    bool wait_listening(milliseconds timeout = PATIENCE) const;
    void send_signal(int signal_number) const;
    // The wait status once the daemon has ended within timeout.
    std::optional<int> wait_exit(milliseconds timeout = PATIENCE);
    [[nodiscard]] bool running() const { return !exited_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::size_t log_start_ = 0;
};

// Ends and reaps every process this test process has left (orphans come to
// it); returns how many there were.
int end_leftover_processes();

// A front end's connection to the control socket.
class client {
public:
    // Connects, trying again for up to wait while nothing listens yet.
    explicit client(milliseconds wait = 0ms);
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    ~client();

    [[nodiscard]] int fd() const { return fd_; }
    void close();
    // Sends text and waits until the daemon has received all of it, so that
    // the next send is a receive of its own.
    void send(const std::string &text) const;
    // One complete JSON text, or nothing within timeout.
    std::optional<std::string> receive_answer(milliseconds timeout = PATIENCE) const;
    // The next count answers, each one complete JSON text, however they
    // share the reads; fewer when timeout passes first.
    std::vector<std::string> receive_answers(std::size_t count, milliseconds timeout = PATIENCE) const;
    // True once the daemon has closed its end.
    bool sees_end_of_stream(milliseconds timeout = PATIENCE) const;
    // A relay request for session as user; the decoded answer.
    std::optional<std::string> relay(const std::string &session, const std::string &user_name, const std::string &data,
        milliseconds timeout = PATIENCE) const;
    // Relays data once, then empty relays until the joined output holds
    // expected; returns the joined output (without expected, on timeout).
    std::string relay_until(const std::string &session, const std::string &user_name, const std::string &data,
        const std::string &expected, milliseconds timeout = PATIENCE) const;
    // Relays data, then nothing, to session (tagged) until an answer says
    // its shell has ended, so that no relay starts another; false if none
    // says so.
    bool relay_until_ended(
        const std::string &session, const std::string &user_name, const std::string &data = "") const;
    // Types command_line in the session's shell and collects its output up
    // to done_mark, which only the command's own run prints.
    std::string run(const std::string &session, const std::string &user_name, const std::string &command_line) const;

private:
    int fd_ = -1;
};

// What client::run waits for; the typed command line shows it as __do''ne__.
inline constexpr char done_mark[] = "__done__";

// Starts session as user_name through c and returns its shell (shells_of),
// once the shell has run a command; -1 if none started.
pid_t start_shell(
    pid_t daemon_pid, const client &c, const std::string &session, const std::string &user_name = "vtalice");

// Runs binary, one of the project's own, with argv (argv[0] its name) and
// envp: directly, or through the emulator when the build is for another
// machine. Returns only if that fails.
void exec_target(const char *binary, char *const argv[], char *const envp[]);

// Whether the project's binaries run under an emulator here: what they show
// in /proc of themselves is then the emulator's.
bool under_emulation();

// Whether text is well-formed UTF-8 throughout.
bool valid_utf8(const std::string &text);

// A request text built as the front end builds it.
std::string request_text(
    const std::string &cmd, const std::string &data, const std::string &session, const std::string &user_name);
// The "answer" member of an answer text, all its bytes.
std::optional<std::string> answer_text(const std::string &json);

// What command, run by sh here, prints on standard output.
std::string command_output(const std::string &command);
// The SHA-256 of bytes, and of a file's bytes, in hexadecimal.
std::string sha256_of(const std::string &bytes);
std::string sha256_of_file(const std::string &path);

// What /proc says of a process.
std::string read_file(const std::string &path);
std::vector<std::string> proc_strings(pid_t pid, const char *file);  // environ, cmdline
std::string proc_status(pid_t pid, const std::string &field);  // "Uid", "SigIgn", ...
std::vector<int> proc_fds(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);
// The login shells of a daemon: each is a child of a child of it, the
// holder of the shell's session.
std::vector<pid_t> shells_of(pid_t daemon);
// Whether pid runs: it exists and is not a zombie waiting to be collected.
bool running(pid_t pid);

// Lowers pid's soft descriptor limit to its lowest free descriptor, so that
// it can open none more; returns the limit it had.
rlimit take_free_descriptors(pid_t pid);

// The highest descriptor limit this machine grants a process.
rlim_t highest_descriptor_limit();

// Polls condition until it holds or timeout passes.
bool eventually(const std::function<bool()> &condition, milliseconds timeout = PATIENCE);

}  // namespace sandbox
