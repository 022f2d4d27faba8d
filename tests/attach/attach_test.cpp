// vostrel-attach against the real daemon, on a pseudo-terminal of the
// test's own, as a person at a terminal uses it; and its one-line errors.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/sandbox/sandbox.h"

// Runs the client binary as a child process, gives it keys or a file, and judges it by the text it
// prints and by its exit status. attach_process owns the child and the descriptor its output comes
// from: read_until gathers that output into one growing string, which later calls search again,
// and wait_exit collects the child. Sessions live in the daemon, so one client can leave a shell
// behind for the next to join by its id. Several commands are spelled so that their echo on the
// terminal differs from the output awaited.
extern char **environ;

using namespace sandbox;

namespace {

// vostrel-attach as a child of the test, its output read from one end.
class attach_process {
public:
    // On a terminal of the test's own: the client's standard input, output
    // and error, and its controlling terminal.
    static attach_process on_terminal(const std::vector<std::string> &args)
    {
        attach_process p;
        int slave = -1;
        winsize size {24, 80, 0, 0};
        // On failure the object goes back with pid_ and out_ still -1: nothing runs, the
        // destructor has nothing to end, and session() comes back empty, which the tests assert
        // against.
        if (openpty(&p.out_, &slave, nullptr, nullptr, &size) != 0)
            return p;
        // Taken before the fork, so that the client cannot have changed the attributes yet.
        tcgetattr(slave, &p.initial_);
        p.pid_ = fork();
        if (p.pid_ == 0) {
            // A process must lead a session without a controlling terminal before TIOCSCTTY can
            // give it one, and a forked child starts out in the test's session, so setsid comes
            // first.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd)
                dup2(slave, fd);
            // Drops the child's copies of both ends of the terminal and whatever else the test has
            // open, the daemon's descriptors included. Standard input, output and error, set just
            // above, stay.
            close_range(3, ~0U, 0);
            run(args);
        }
        // With the parent's copy closed, the slave side is held by the client alone, and a read of
        // the master fails once the client is gone instead of waiting for the timeout.
        close(slave);
        return p;
    }

    // With standard input from the file at input and output and error on
    // one pipe, as a script runs it, under uid.
    static attach_process with_pipes(const std::vector<std::string> &args, const std::string &input, uid_t uid = 0)
    {
        attach_process p;
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return p;
        p.out_ = pipe_fds[0];
        p.pid_ = fork();
        if (p.pid_ == 0) {
            const int in = open(input.c_str(), O_RDONLY);
            dup2(in, 0);
            // Both streams share one pipe, so read_until sees messages and session output in the
            // order they were written.
            dup2(pipe_fds[1], 1);
            dup2(pipe_fds[1], 2);
            close_range(3, ~0U, 0);
            // The group changes first: after setuid the process would no longer have the right to
            // change it. Status 126 tells this failure from 127, which run uses when the program
            // does not start.
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
                _exit(126);
            run(args);
        }
        // The parent must not keep a write end, or read would never report the end of the output.
        close(pipe_fds[1]);
        return p;
    }

    // The source is left with -1 in both fields, so its destructor neither kills the child nor
    // closes the descriptor that now belong to the new object. exited_ is not carried over: the
    // new object takes the child as not yet collected.
    attach_process(attach_process &&other) noexcept
        : pid_(std::exchange(other.pid_, -1)), out_(std::exchange(other.out_, -1)), seen_(std::move(other.seen_)),
          initial_(other.initial_)
    {
    }
    attach_process &operator=(attach_process &&) = delete;
    ~attach_process()
    {
        // The test on pid_ matters, as kill(-1) would signal every process it may. A child that
        // wait_exit has collected is skipped because its number may by then belong to another
        // process.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    [[nodiscard]] int terminal() const { return out_; }
    // The terminal's attributes before the client started.
    [[nodiscard]] const termios &initial() const { return initial_; }
    // Keys written to the master arrive as the client's terminal input. ASSERT_EQ leaves only this
    // function, so after a short write the test itself goes on to its next check.
    void type(const std::string &keys) const
    {
        ASSERT_EQ(write(out_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Everything it has printed, read until text shows in it or timeout.
    std::string read_until(const std::string &text, milliseconds timeout = PATIENCE)
    {
        // The timeout bounds the whole call: each poll gets only what is left of it, so output
        // that trickles in without the text cannot prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The search covers everything gathered, so a text split between two reads is found, and
        // one that came earlier is found at once without reading. Call forget() first where only
        // new output should count.
        while (seen_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd readable {out_, POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[65536];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            // Zero is the end of a pipe; a terminal whose other side has closed gives an error
            // instead. Either way, what was gathered is still returned, and callers must look for
            // the text themselves.
            if (n <= 0)
                break;
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        return seen_;
    }
    // What it printed after its session line, from the start of text on.
    [[nodiscard]] std::string seen() const { return seen_; }
    // Drops only what was already read; output still waiting in the pipe or terminal turns up in
    // the next read_until.
    void forget() { seen_.clear(); }

    // Its exit status once it has exited within timeout.
    std::optional<int> wait_exit(milliseconds timeout = PATIENCE)
    {
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
            return std::nullopt;
        exited_ = true;
        // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137. The
        // child can be collected once only, so a test calls this once for each client.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The session id it printed at start.
    std::string session()
    {
        const std::string marker = "session ";
        const std::string text = read_until("; Ctrl-]");
        const std::size_t start = text.find(marker);
        if (start == std::string::npos)
            return "";
        // From "session ab1; Ctrl-]" this takes "ab1": the marker is 8 characters long and the
        // semicolon stands at 11, which leaves 3.
        const std::size_t end = text.find(';', start);
        return text.substr(start + marker.size(), end - start - marker.size());
    }

private:
    attach_process() = default;

    [[noreturn]] static void run(const std::vector<std::string> &args)
    {
        std::vector<char *> argv;
        std::string name = "vostrel-attach";
        argv.push_back(name.data());
        // exec wants writable char pointers, so the arguments are copied. argv points into these
        // strings, which must stay alive and unresized until the exec.
        std::vector<std::string> copies = args;
        for (std::string &arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        exec_target(VOSTREL_ATTACH_BINARY, argv.data(), environ);
        // _exit, not exit: the forked child must not run the test program's exit handlers or flush
        // its copied buffers.
        _exit(127);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string seen_;
    termios initial_ {};
};

class Attach : public testing::Test {
protected:
    // Without this wait a client could start before the socket exists and fail for that reason.
    void SetUp() override { ASSERT_TRUE(daemon.wait_listening()); }

    daemon_process daemon;
};

TEST_F(Attach, TypedCommandShowsItsOutputAndResizeReachesTheShell)
{
    attach_process client = attach_process::on_terminal({"--user", "vtalice"});
    ASSERT_FALSE(client.session().empty());
    // The terminal echoes the line as typed, with the quotes in it, so "hi" followed by a line end
    // can only be the command's output.
    client.type("echo h''i\r");
    EXPECT_NE(client.read_until("hi\r\n").find("hi\r\n"), std::string::npos) << client.seen();

    const winsize size {33, 111, 0, 0};
    ASSERT_EQ(ioctl(client.terminal(), TIOCSWINSZ, &size), 0);
    // Time for the client to notice the new size and pass it on before stty asks for it; stty
    // prints rows, then columns.
    std::this_thread::sleep_for(100ms);
    client.type("stty size\r");
    EXPECT_NE(client.read_until("33 111\r\n").find("33 111\r\n"), std::string::npos) << client.seen();
}

TEST_F(Attach, DetachKeyRestoresTheTerminalAndTheSessionCanBeReattached)
{
    attach_process first = attach_process::on_terminal({"--user", "vtalice"});
    const std::string session = first.session();
    ASSERT_FALSE(session.empty());
    first.type("echo pid=$$ x\r");
    const std::string shown = first.read_until(" x\r\n");
    const std::size_t at = shown.rfind("pid=");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string pid = shown.substr(at, shown.find(' ', at) - at);
    // 0x1d is the byte that Ctrl-] sends.
    first.type("\x1d");
    EXPECT_EQ(first.wait_exit(), 0);
    termios after {};
    // Master and slave share one set of attributes, so they can still be read here after the
    // client has gone.
    ASSERT_EQ(tcgetattr(first.terminal(), &after), 0);
    const termios &before = first.initial();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);

    attach_process second = attach_process::on_terminal({"--user", "vtalice", "--session", session});
    second.session();
    second.type("echo pid=$$ y\r");
    EXPECT_NE(second.read_until(pid + " y\r\n").find(pid + " y\r\n"), std::string::npos)
        << "the same shell: " << second.seen();
}

TEST_F(Attach, ShellThatExitsEndsTheClient)
{
    attach_process client = attach_process::on_terminal({"--user", "vtalice"});
    ASSERT_FALSE(client.session().empty());
    client.type("exit\r");
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_NE(client.read_until("the shell has ended").find("the shell has ended"), std::string::npos);
}

TEST_F(Attach, SendPrintsTheOutputAndAPasteArrivesWhole)
{
    std::ofstream("/run/sandbox/empty") << "";
    attach_process once = attach_process::with_pipes(
        {"--user", "vtalice", "--session", "p1", "--send", "echo se''nt-\\x6fk\\r"}, "/run/sandbox/empty");
    // The client turns \x6f into "o" and \r into the Return key. Left undecoded, the shell would
    // print "sent-x6fk".
    EXPECT_EQ(once.wait_exit(), 0);
    EXPECT_NE(once.read_until("sent-ok\r\n").find("sent-ok\r\n"), std::string::npos) << once.seen();

    // 100 KB on standard input, in lines as a terminal's line editing takes
    // them, counted in the session.
    attach_process counter = attach_process::with_pipes(
        {"--user", "vtalice", "--session", "p1", "--send", "head -c 100000 | wc -c\\r"}, "/run/sandbox/empty");
    // The client exits while head still waits for input in session p1, where the next client's
    // paste then reaches it.
    EXPECT_EQ(counter.wait_exit(), 0);
    std::ofstream paste_text("/run/sandbox/paste");
    // 99 letters and a newline make 100 bytes, and 1000 such lines the 100000 that head counts.
    for (int line = 0; line < 1000; ++line)
        paste_text << std::string(99, 'v') << '\n';
    paste_text.close();
    attach_process paste = attach_process::with_pipes({"--user", "vtalice", "--session", "p1"}, "/run/sandbox/paste");
    // Read while it runs: its echo of the paste is more than a pipe holds.
    EXPECT_NE(paste.read_until("100000\r\n", 20s).find("100000\r\n"), std::string::npos)
        << paste.seen().substr(paste.seen().size() > 200 ? paste.seen().size() - 200 : 0);
    EXPECT_EQ(paste.wait_exit(), 0);
}

TEST_F(Attach, SixteenMebibytesPipedIntoALateReaderArriveWhole)
{
    std::ofstream("/run/sandbox/empty") << "";
    // Raw mode lifts the limit on line length and the echo, and the sleep lets input pile up
    // before anything reads it.
    attach_process reader =
        attach_process::with_pipes({"--user", "vtalice", "--session", "big", "--send",
                                       "stty raw -echo; sleep 3; head -c 16777216 | sha256sum; stty sane\\r"},
            "/run/sandbox/empty");
    EXPECT_EQ(reader.wait_exit(), 0);
    std::string paste(16777216, '\0');
    // A fixed seed gives the same bytes on each run, and letters alone contain no control keys. A
    // lost, doubled or misplaced piece changes the checksum.
    std::mt19937 random(3);
    for (char &byte : paste)
        byte = static_cast<char>('a' + random() % 26);
    std::ofstream("/run/sandbox/big") << paste;
    const std::string sum = sha256_of_file("/run/sandbox/big");
    attach_process writer = attach_process::with_pipes({"--user", "vtalice", "--session", "big"}, "/run/sandbox/big");
    EXPECT_NE(writer.read_until(sum, 300s).find(sum), std::string::npos) << writer.seen();
    EXPECT_EQ(writer.wait_exit(), 0);
}

// A socket that accepts and then says nothing, or says reply, and closes
// the connection after hold.
void fake_daemon(const std::string &path, const std::string &reply, milliseconds hold = 5s)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    unlink(path.c_str());
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    // Listening starts before the function returns, so a client can connect even if the thread has
    // not reached accept yet. The thread outlives this call, hence the captures by value.
    listen(fd, 1);
    std::thread([fd, reply, hold] {
        const int peer = accept(fd, nullptr, nullptr);
        char buffer[4096];
        if (read(peer, buffer, sizeof buffer) > 0 && !reply.empty())
            (void)!write(peer, reply.data(), reply.size());
        std::this_thread::sleep_for(hold);
        close(peer);
        close(fd);
    }).detach();
}

TEST_F(Attach, EachFailureIsOneLineWithItsCauseAndStatus)
{
    std::ofstream("/run/sandbox/empty") << "";
    // Held for 40 s, longer than the 30 s after which the client gives up, so that it meets
    // silence and not a closed connection.
    fake_daemon("/run/silent.socket", "", 40s);
    fake_daemon("/run/garbage.socket", "<html>not json</html>");
    struct failure_case {
        const char *name;
        std::vector<std::string> args;
        uid_t uid;
        int status;
        std::string message;
    };
    const failure_case cases[] = {
        {"no socket", {"--socket", "/run/nothing.socket", "--send", "x"}, 0, 3, "is vostreld running?"},
        // Without vostrel-web, an account other than root is told it needs it.
        {"no vostrel-web", {"--send", "x"}, user("vtalice").uid, 4, "vostrel-web is not running"},
        {"permission", {"--socket", "/var/run/vostrel.socket", "--send", "x"}, user("vtalice").uid, 4,
            "the daemon's socket is root's only"},
        {"unknown account", {"--user", "vtnosuch", "--send", "x"}, 0, 5, "the daemon knows no account vtnosuch"},
        {"no answer", {"--socket", "/run/silent.socket", "--user", "vtalice", "--send", "x"}, 0, 6,
            "no answer from the daemon within 30 s: see its log, journalctl -t vostreld"},
        {"not JSON", {"--socket", "/run/garbage.socket", "--user", "vtalice", "--send", "x"}, 0, 7,
            "not the expected JSON"},
        {"bad escape", {"--send", "\\q"}, 0, 2, "--send"},
        // Not the invoking account (root's) in its place.
        {"empty account", {"--user", "", "--send", "echo $USER\\r"}, 0, 2, "--user takes an account's name"},
    };
    for (const failure_case &test : cases) {
        SCOPED_TRACE(test.name);
        attach_process client = attach_process::with_pipes(test.args, "/run/sandbox/empty", test.uid);
        EXPECT_EQ(client.wait_exit(40s), test.status);
        // A daemon that does not answer is waited for, and that is said first.
        const bool waits = test.status == 6;
        // The client has exited, so its whole output is already in the pipe and arrives together
        // with the final newline that the check below relies on.
        std::string said = client.read_until(test.message, 1s);
        if (waits) {
            const std::string waiting = "vostrel-attach: the daemon has not answered for 3 s; waiting\n";
            EXPECT_EQ(said.rfind(waiting, 0), 0u) << said;
            said = said.substr(said.find('\n') + 1);
        }
        EXPECT_NE(said.find(test.message), std::string::npos) << said;
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }

    // Another front end connecting takes the daemon's connection.
    attach_process attached = attach_process::on_terminal({"--user", "vtalice"});
    ASSERT_FALSE(attached.session().empty());
    attached.forget();
    // Stays open to the end of the test, so the daemon's connection remains with it.
    const client other {5s};
    EXPECT_EQ(attached.wait_exit(), 8);
    EXPECT_NE(attached.read_until("another front end").find("another front end connected"), std::string::npos)
        << attached.seen();
}

}  // namespace

namespace {

// The numbers 1 to count, one a line, as seq prints them on a terminal.
std::string numbers(int count)
{
    std::string lines;
    for (int i = 1; i <= count; ++i)
        lines += std::to_string(i) + "\r\n";
    return lines;
}

// The daemon stopped for 5 s under an interactive client, then under a
// --send (the daemon serves one client at a time): each waits it out,
// saying so, and its output comes whole.
TEST_F(Attach, StalledDaemonIsWaitedOutAndTheOutputComesWhole)
{
    std::ofstream("/run/sandbox/empty") << "";
    const std::string waiting = "vostrel-attach: the daemon has not answered for 3 s; waiting";
    attach_process attached = attach_process::on_terminal({"--user", "vtalice"});
    ASSERT_FALSE(attached.session().empty());
    attached.type("echo be''fore\r");
    ASSERT_NE(attached.read_until("before\r\n").find("before\r\n"), std::string::npos);
    attached.forget();
    // Stopped before the command is typed, so no part of the answer can come ahead of the stall.
    daemon.send_signal(SIGSTOP);
    attached.type("seq 1 2000\r");
    EXPECT_NE(attached.read_until(waiting).find(waiting), std::string::npos) << attached.seen();
    std::this_thread::sleep_for(2s);  // the rest of the 5 s stall
    daemon.send_signal(SIGCONT);
    // The line end in front of 2000 keeps the echoed "seq 1 2000" from matching.
    const std::string shown = attached.read_until("\r\n2000\r\n");
    EXPECT_NE(shown.find(numbers(2000)), std::string::npos) << shown.substr(0, 300);
    attached.type("\x1d");
    EXPECT_EQ(attached.wait_exit(), 0);

    daemon.send_signal(SIGSTOP);
    // The kernel completes a connection to a listening socket by itself, so this client can
    // connect while the daemon is stopped.
    attach_process sent = attach_process::with_pipes(
        {"--user", "vtalice", "--session", "stalled", "--send", "seq 1 3000\\r"}, "/run/sandbox/empty");
    EXPECT_NE(sent.read_until(waiting).find(waiting), std::string::npos) << sent.seen();
    std::this_thread::sleep_for(2s);
    daemon.send_signal(SIGCONT);
    // Waiting before reading works because the output fits in a pipe: 27 + 360 + 4500 + 12006 =
    // 16893 bytes for the numbers, against 65536 by default on Linux.
    EXPECT_EQ(sent.wait_exit(), 0);
    EXPECT_NE(sent.read_until("\r\n3000\r\n").find(numbers(3000)), std::string::npos);
}

}  // namespace
