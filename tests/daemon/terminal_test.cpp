// Login shells on pseudo-terminals and the table of terminals, as the shell
// and the front end see them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/constants.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

std::string link_target(const std::string &path)
{
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// Fields of /proc/PID/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    std::string field;
    for (char ch : stat.substr(stat.rfind(')') + 2)) {
        if (ch == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += ch;
        }
    }
    fields.push_back(field);
    return fields;
}

bool gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

class Terminal : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c.fd(), -1); }

    pid_t start_shell(const std::string &session, const std::string &user_name = "vtalice")
    {
        const pid_t shell = sandbox::start_shell(daemon.pid(), c, session, user_name);
        EXPECT_NE(shell, -1) << session;
        return shell;
    }

    daemon_process daemon;
    client c {PATIENCE};
};

class ShellSees : public testing::TestWithParam<rlim_t> {
protected:
    daemon_process daemon {{.descriptor_limit = GetParam()}};
};

// The probe shell changes nothing it inherited, so its /proc shows exactly
// what the daemon set up.
TEST_P(ShellSees, AccountEnvironmentDescriptorsSignalsAndTerminal)
{
    const client c {PATIENCE};
    ASSERT_NE(c.relay_until("s1", "vtprobe", "", "probe ready").find("probe ready"), std::string::npos);
    const std::vector<pid_t> shells = shells_of(daemon.pid());
    ASSERT_EQ(shells.size(), 1u);
    const pid_t shell = shells[0];
    const account &probe = user("vtprobe");

    EXPECT_EQ(proc_strings(shell, "environ"), login_environment(probe));
    EXPECT_EQ(proc_strings(shell, "cmdline"), (strings {probe.shell, "-l"}));
    EXPECT_EQ(link_target("/proc/" + std::to_string(shell) + "/cwd"), probe.home);
    EXPECT_EQ(proc_status(shell, "Uid"), "200006\t200006\t200006\t200006");
    EXPECT_EQ(proc_status(shell, "Gid"), "200006\t200006\t200006\t200006");
    EXPECT_EQ(proc_status(shell, "Groups"), "200006 200100 ");

    // Nothing ignored or caught: SIGPIPE, SIGINT, SIGTERM, SIGQUIT at their defaults.
    EXPECT_EQ(proc_status(shell, "SigIgn"), "0000000000000000");
    EXPECT_EQ(proc_status(shell, "SigCgt"), "0000000000000000");
    EXPECT_EQ(proc_status(shell, "SigBlk"), "0000000000000000");

    // Descriptors 0, 1 and 2 on the slave, nothing above.
    EXPECT_EQ(proc_fds(shell), (std::vector<int> {0, 1, 2}));
    const std::string slave = link_target("/proc/" + std::to_string(shell) + "/fd/0");
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(link_target("/proc/" + std::to_string(shell) + "/fd/1"), slave);
    EXPECT_EQ(link_target("/proc/" + std::to_string(shell) + "/fd/2"), slave);

    // The shell leads its own session, with the slave as controlling terminal.
    const std::vector<std::string> fields = stat_fields(shell);
    EXPECT_EQ(fields[3], std::to_string(shell)) << "session id";
    struct stat slave_stat { };
    ASSERT_EQ(stat(slave.c_str(), &slave_stat), 0);
    EXPECT_EQ(fields[4], std::to_string(slave_stat.st_rdev)) << "controlling terminal";

    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios attributes {};
    ASSERT_EQ(tcgetattr(fd, &attributes), 0);
    close(fd);
    EXPECT_NE(attributes.c_lflag & ICANON, 0u);
    EXPECT_NE(attributes.c_iflag & IUTF8, 0u);
    EXPECT_NE(attributes.c_lflag & ECHO, 0u);
    EXPECT_NE(attributes.c_lflag & ECHOE, 0u);
    EXPECT_NE(attributes.c_iflag & ICRNL, 0u);
    EXPECT_EQ(attributes.c_iflag & IXOFF, 0u);
    EXPECT_NE(attributes.c_oflag & ONLCR, 0u);
    EXPECT_EQ(attributes.c_oflag & TABDLY, static_cast<tcflag_t>(TAB3));
}

// Also under the highest descriptor limit the machine grants, where closing
// the inherited descriptors one by one would take that many calls.
INSTANTIATE_TEST_SUITE_P(DescriptorLimits, ShellSees, testing::Values(rlim_t {0}, highest_descriptor_limit()),
    [](const testing::TestParamInfo<rlim_t> &limit) {
        return limit.param == 0 ? std::string("inherited") : "highest";
    });

TEST_F(Terminal, PipelinesInTheShellEndQuietly)
{
    const std::string signals = c.run("s1", "vtalice", "grep SigIgn /proc/self/status | tr -d '\\t'");
    EXPECT_NE(signals.find("SigIgn:0000000000000000"), std::string::npos) << signals;
    const std::string pipeline = c.run("s1", "vtalice", "yes | head -n 1");
    EXPECT_EQ(pipeline.find("Broken pipe"), std::string::npos) << pipeline;
    EXPECT_NE(pipeline.find("\r\ny\r\n"), std::string::npos) << pipeline;
}

TEST_F(Terminal, MissingShellIsLoggedByTheChildUnderItsOwnPid)
{
    const std::size_t from = syslog_lines().size();
    c.relay("s1", "vtnoshell", "");
    const std::optional<log_line> line = syslog_lines().wait_for("execve: No such file or directory", PATIENCE, from);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, 3);
    EXPECT_EQ(line->ident, "vostreld");
    EXPECT_NE(line->pid, daemon.pid());
    // The child ended and was collected; the session's next request starts anew.
    EXPECT_TRUE(eventually([&] {
        c.relay("s1", "vtnoshell", "");
        return children_of(daemon.pid()).empty();
    }));
}

TEST_F(Terminal, MissingHomeIsLoggedAndTheShellStarts)
{
    const std::size_t from = syslog_lines().size();
    const pid_t shell = start_shell("s1", "vtnohome");
    const std::optional<log_line> line = syslog_lines().wait_for("chdir: No such file or directory", PATIENCE, from);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->pid, shell);
    EXPECT_EQ(link_target("/proc/" + std::to_string(shell) + "/cwd"), link_target("/proc/self/cwd"));
}

TEST_F(Terminal, UnknownAccountGetsNoShellAndNoAnswer)
{
    const std::size_t from = syslog_lines().size();
    c.send(request_text("relay", "", "s1", "vtnosuch"));
    ASSERT_TRUE(syslog_lines().wait_for("get_terminal_context has failed", PATIENCE, from));
    EXPECT_EQ(log_texts(from), (strings {"ERR user vtnosuch was not found", "ERR get_terminal_context has failed"}));
    EXPECT_FALSE(c.receive_answer(200ms).has_value());
    EXPECT_TRUE(children_of(daemon.pid()).empty());
}

TEST_F(Terminal, SessionIdsMustBeOneTo31Bytes)
{
    const std::string longest(31, 'x');
    const pid_t shell = start_shell(longest);
    start_shell("other");
    EXPECT_NE(c.run(longest, "vtalice", "true").find(done_mark), std::string::npos);
    EXPECT_EQ(children_of(daemon.pid()).size(), 2u) << "the 31-byte id is found again";
    EXPECT_FALSE(gone(shell));

    const std::string too_long(32, 'x');
    for (const auto &[id, line] : {std::pair {std::string(), std::string("ERR session id is empty")},
             std::pair {too_long, "ERR session id " + too_long + " is longer than 31 bytes"}}) {
        const std::size_t from = syslog_lines().size();
        c.send(request_text("relay", "", id, "vtalice"));
        ASSERT_TRUE(syslog_lines().wait_for("get_terminal_context has failed", PATIENCE, from));
        EXPECT_EQ(log_texts(from), (strings {line, "ERR get_terminal_context has failed"}));
        EXPECT_FALSE(c.receive_answer(200ms).has_value());
    }
    EXPECT_EQ(children_of(daemon.pid()).size(), 2u);
}

TEST_F(Terminal, AnotherAccountNeverGetsTheSessionsShell)
{
    const pid_t shell = start_shell("s1", "vtalice");
    const std::size_t from = syslog_lines().size();
    c.send(request_text("relay", "id\r", "s1", "vtbob"));
    ASSERT_TRUE(syslog_lines().wait_for("get_terminal_context has failed", PATIENCE, from));
    EXPECT_EQ(log_texts(from),
        (strings {"ERR session s1 runs as another account than vtbob", "ERR get_terminal_context has failed"}));
    EXPECT_FALSE(c.receive_answer(200ms).has_value());
    EXPECT_EQ(shells_of(daemon.pid()), (std::vector<pid_t> {shell}));
    const std::string output = c.run("s1", "vtalice", "id -u");
    EXPECT_NE(output.find("200001"), std::string::npos) << output;
}

TEST_F(Terminal, SixteenSessionsThenTheSeventeenthIsRefused)
{
    std::vector<pid_t> shells;
    // Starting sixteen can outlast the idle timeout on a loaded machine or
    // under an emulator, and an idle one would rightly make room: those
    // started are used again, in one batch, every few seconds and at the
    // last, so that none is idle at the seventeenth.
    auto touched = std::chrono::steady_clock::now();
    const auto touch = [&](int count) {
        std::string all;
        for (int i = 0; i < count; ++i)
            all += request_text("relay", "", "s" + std::to_string(i), "vtalice");
        c.send(all);
        touched = std::chrono::steady_clock::now();
        return c.receive_answers(static_cast<std::size_t>(count)).size() == static_cast<std::size_t>(count);
    };
    for (int i = 0; i < 16; ++i) {
        shells.push_back(start_shell("s" + std::to_string(i)));
        if (std::chrono::steady_clock::now() - touched > 4s) {
            ASSERT_TRUE(touch(i + 1));
        }
    }
    ASSERT_TRUE(touch(16));
    const std::size_t from = syslog_lines().size();
    c.send(request_text("relay", "", "s16", "vtalice"));
    ASSERT_TRUE(syslog_lines().wait_for("get_terminal_context has failed", PATIENCE, from));
    EXPECT_EQ(log_texts(from), (strings {"ERR get_terminal_context has failed"}));
    EXPECT_FALSE(c.receive_answer(200ms).has_value());
    for (int i = 0; i < 16; ++i)
        EXPECT_NE(c.run("s" + std::to_string(i), "vtalice", "true").find(done_mark), std::string::npos) << i;
    std::sort(shells.begin(), shells.end());
    EXPECT_EQ(shells_of(daemon.pid()), shells);
}

TEST_F(Terminal, StopClosesEveryShellAndLeavesNoZombie)
{
    std::vector<pid_t> shells;
    for (const char *session : {"a", "b", "c"})
        shells.push_back(start_shell(session));
    daemon.send_signal(SIGTERM);
    const std::optional<int> status = daemon.wait_exit(PATIENCE);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    for (pid_t shell : shells)
        EXPECT_TRUE(gone(shell)) << shell;
    EXPECT_TRUE(children_of(getpid()).empty()) << "nothing was left to this process";
    EXPECT_EQ(daemon.log().back(), "NOTICE stopped");
}

// One real wait past the idle limit, shared by every idle rule: a session
// idle for more than 10 seconds loses its shell within a second or so, with
// no further request and after its front end has gone; a refused request
// keeps no session fresh; a new shell never sees the output a closed one held.
TEST_F(Terminal, IdleSessionsAreClosedWithNoFurtherRequest)
{
    const pid_t a = start_shell("a");  // slot 0: kept fresh a while longer
    const pid_t b = start_shell("b");  // slot 1: a different account later tries it
    const pid_t d = start_shell("d");  // slot 2: leaves output held in its slot
    // A full answer of escape bytes keeps a tail in the slot.
    c.relay("d", "vtalice", "head -c 100000 /dev/zero | tr '\\0' '\\033'\r");
    ASSERT_TRUE(eventually([&] {
        const std::optional<std::string> answer = c.relay("d", "vtalice", "");
        return answer && answer->size() == SPLIT_SCAN_START;
    }));

    std::this_thread::sleep_for(6s);
    const std::size_t refused_from = syslog_lines().size();
    c.send(request_text("relay", "", "b", "vtbob"));  // refused: b's idle clock keeps running
    ASSERT_TRUE(syslog_lines().wait_for("get_terminal_context has failed", PATIENCE, refused_from));
    ASSERT_TRUE(c.relay("a", "vtalice", "").has_value());
    // The front end goes: nothing names any session again.
    const std::size_t from = syslog_lines().size();
    c.close();

    // a's request kept it: it goes after the others.
    ASSERT_TRUE(syslog_lines().wait_for("session a timed out", PATIENCE, from));
    EXPECT_EQ(log_texts(from),
        (strings {"NOTICE session b timed out", "NOTICE session d timed out", "NOTICE session a timed out"}));
    EXPECT_TRUE(eventually([&] { return gone(a) && gone(b) && gone(d); }));

    // The new shell takes the lowest free slot, with nothing of d's output.
    const client next {PATIENCE};
    const std::string output = next.run("e", "vtalice", "true");
    EXPECT_NE(output.find(done_mark), std::string::npos);
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << "d's held output must not reach e";
}

}  // namespace
