// What keeps the accounts of one host apart: each shell's home and terminal
// are its own account's, nothing of the daemon's starter reaches the shells,
// and what a request carries cannot forge the log or leak into it.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

// Judges the separation of accounts by what the kernel and syslog show of a real daemon: /proc
// entries, the owner and mode of terminals, and log lines. The Isolation tests get a fresh daemon
// and client, while the signal test builds its own to choose what the daemon inherits. Shells come
// from start_shell or from listing the daemon's shells, before and after where earlier ones may
// linger. Log checks note the syslog position before sending, because lines from earlier steps
// would otherwise count.
std::string slave_of(pid_t shell)
{
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(shell) + "/fd/0";
    // readlink writes no terminator, so the text is built from the length it returns. When it
    // fails, the result is empty, and a stat of that path fails too.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// A start-up file that another account leaves where any account may write.
void plant(const std::string &path)
{
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // chown. A shell that read the file would run id itself and print its own account beside
    // PLANTED.
    std::ofstream(path) << "echo PLANTED by $(id -un)\n";
    const account &bob = user("vtbob");
    ASSERT_EQ(chown(path.c_str(), bob.uid, bob.gid), 0) << path;
}

class Isolation : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c.fd(), -1); }

    // Declared before the client, so it is constructed first and destroyed last.
    daemon_process daemon;
    client c {PATIENCE};
};

TEST_F(Isolation, HomeIsTheAccountsOwnAndStartUpFilesPlantedInTmpAreNotRead)
{
    // A bash login reads the first it finds of .bash_profile, .bash_login and .profile, and a
    // plain sh reads .profile, so a home that fell back to /tmp would run one of these.
    for (const char *file : {"/tmp/.profile", "/tmp/.bash_profile", "/tmp/.bash_login"})
        plant(file);
    for (const char *name : {"vtalice", "vtbash"}) {
        SCOPED_TRACE(name);
        const account &owner = user(name);
        // The first account's shell may still run in the second round, and its environment would
        // not match the second owner's.
        const std::vector<pid_t> before = shells_of(daemon.pid());
        const std::string output = c.run(name, name, "echo home=$HOME");
        // The echoed command holds home=$HOME unexpanded, so only real output matches. The
        // terminal's line ending after the path rules out a longer path that merely begins with
        // the home.
        EXPECT_NE(output.find("home=" + owner.home + "\r\n"), std::string::npos) << output;
        EXPECT_EQ(output.find("PLANTED"), std::string::npos) << output;
        for (pid_t shell : shells_of(daemon.pid())) {
            if (std::find(before.begin(), before.end(), shell) == before.end()) {
                // environ shows what the process was given at exec, so a variable added by a
                // start-up file does not show here, but one left over from the daemon's starter
                // fails the comparison.
                EXPECT_EQ(proc_strings(shell, "environ"), login_environment(owner));
            }
        }
    }
}

TEST_F(Isolation, TerminalBelongsToTheAccountAndTheShellCanOpenIt)
{
    const group *tty = getgrnam("tty");
    ASSERT_NE(tty, nullptr) << "the host's group database has a tty group";
    // Copied at once, since getgrnam's result is static storage that a later lookup may overwrite.
    const gid_t tty_gid = tty->gr_gid;
    const account &alice = user("vtalice");
    struct terminal_case {
        const char *name;
        bool without_tty_group;
        gid_t gid;
        mode_t mode;
    };
    // The case with the group goes first, because the other removes it from the file. Without a
    // tty group the terminal keeps the account's own group, and group write goes: 0620 becomes
    // 0600.
    for (const terminal_case &test :
        {terminal_case {"tty group", false, tty_gid, 0620}, terminal_case {"no tty group", true, alice.gid, 0600}}) {
        SCOPED_TRACE(test.name);
        if (test.without_tty_group) {
            // In place: the sandbox's /etc/group is a bind mount of this file.
            std::string kept;
            // The whole file is read before the stream below truncates it.
            std::istringstream lines(read_file("/etc/group"));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("tty:", 0) != 0)
                    kept += line + "\n";
            }
            std::ofstream("/etc/group") << kept;
        }
        // The case's name is also the session id, so the second case gets a new shell on a new
        // terminal.
        const pid_t shell = start_shell(daemon.pid(), c, test.name);
        ASSERT_GT(shell, 0);
        struct stat slave { };
        ASSERT_EQ(stat(slave_of(shell).c_str(), &slave), 0);
        EXPECT_EQ(slave.st_uid, alice.uid);
        EXPECT_EQ(slave.st_gid, test.gid);
        EXPECT_EQ(slave.st_mode & 07777, test.mode);
        // The shell joins opened''ok into openedok, while the echo of the typed line keeps the
        // quotes, so a match proves that opening the terminal by its path worked.
        const std::string output = c.run(test.name, "vtalice", R"sh(exec 3<>"$(tty)" && echo opened''ok)sh");
        EXPECT_NE(output.find("openedok"), std::string::npos) << output;
    }
}

TEST(InheritedSignals, NothingIgnoredCaughtOrBlockedByTheStarterCounts)
{
    // Ignored signals and the blocked mask survive exec, so the daemon begins with these unless it
    // resets them.
    daemon_process daemon {{.ignored_signals = {SIGCHLD, SIGHUP, SIGINT}, .blocked_signals = {SIGTERM, SIGQUIT}}};
    const client c {PATIENCE};
    ASSERT_NE(c.fd(), -1);
    // Signal n is bit n-1 of the hexadecimal mask: 0x1000 is bit 12, signal 13, SIGPIPE. Likewise
    // 0x10000 below is bit 16, signal 17, SIGCHLD.
    EXPECT_EQ(proc_status(daemon.pid(), "SigIgn"), "0000000000001000") << "SIGPIPE alone";
    // SIGCHLD is the daemon's own: blocked but inside its wait, which the
    // moment of reading may or may not fall in.
    const std::string blocked = proc_status(daemon.pid(), "SigBlk");
    EXPECT_TRUE(blocked == "0000000000000000" || blocked == "0000000000010000") << blocked;

    ASSERT_NE(c.relay_until("p", "vtprobe", "", "probe ready").find("probe ready"), std::string::npos);
    const std::vector<pid_t> shells = shells_of(daemon.pid());
    ASSERT_EQ(shells.size(), 1u);
    for (const char *field : {"SigIgn", "SigCgt", "SigBlk"})
        EXPECT_EQ(proc_status(shells[0], field), "0000000000000000") << field;

    // The starter blocked SIGTERM; were it still blocked, it would stay pending and the wait below
    // would run out.
    daemon.send_signal(SIGTERM);
    const std::optional<int> status = daemon.wait_exit(PATIENCE);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(daemon.log().back(), "NOTICE stopped");
}

// Sums the byte counts of the general lines logged from index from on.
std::size_t refused_bytes(std::size_t from)
{
    std::size_t total = 0;
    for (const log_line &line : syslog_lines().lines(from)) {
        std::size_t bytes = 0;
        // sscanf gives 1 only once the number is converted, so other lines add nothing.
        if (sscanf(line.text.c_str(), "parsing request has failed(request: %zu bytes)", &bytes) == 1)
            total += bytes;
    }
    return total;
}

TEST_F(Isolation, RefusedRequestsLeaveNothingOfTheirDataInTheLog)
{
    const std::string marker = "Secret-Marker";
    const std::string missing_user = R"({"cmd":"relay","data":")" + marker + R"(","session_id":"s1"})";
    std::size_t from = syslog_lines().size();
    c.send(missing_user);
    ASSERT_TRUE(eventually([&] { return refused_bytes(from) == missing_user.size(); }));
    EXPECT_EQ(log_texts(from),
        (strings {"ERR parse request: getting user has failed",
            "ERR parsing request has failed(request: " + std::to_string(missing_user.size()) + " bytes)"}));

    // A paste longer than one request: each piece is refused on its own.
    std::string paste;
    // One turn adds 15 bytes, so the loop ends after 4667 turns with 70005.
    while (paste.size() < 70000)
        paste += marker + "\\n";
    const std::string oversized = request_text("relay", paste, "s1", "vtalice");
    from = syslog_lines().size();
    c.send(oversized);
    // Where the stream is cut is left open: the counts of the refused pieces only have to add up
    // to all the bytes sent.
    ASSERT_TRUE(eventually([&] { return refused_bytes(from) == oversized.size(); }));
    for (const std::string &line : daemon.log())
        EXPECT_EQ(line.find(marker), std::string::npos) << line;
}

TEST_F(Isolation, RequestTextsAreLoggedEscapedAndCut)
{
    // Holds a line break with a made-up syslog line behind it, a terminal escape sequence and a
    // backslash. At 42 bytes it also exceeds the 31 allowed for a session id.
    const std::string forged = "x\n<38>su: root ok\x1b[2J\\" + std::string(20, 'y');
    const std::string long_cmd = "\x7f" + std::string(99, 'c');
    struct escaped_case {
        std::string cmd, session, user, line;
    };
    // The backslash is doubled, so a typed \x0a cannot pass for an escaped newline. The cut counts
    // bytes before escaping: \x7f and 63 of the 99 c's make 64.
    const escaped_case cases[] = {
        {"relay", forged, "vtalice",
            R"(session id x\x0a<38>su: root ok\x1b[2J\\yyyyyyyyyyyyyyyyyyyy is longer than 31 bytes)"},
        {"relay", "s1", "vt\nnosuch\t", R"(user vt\x0anosuch\x09 was not found)"},
        {long_cmd, "s1", "vtalice", R"(received unknown cmd \x7f)" + std::string(63, 'c') + "..."},
    };
    for (const escaped_case &test : cases) {
        const std::size_t from = syslog_lines().size();
        c.send(request_text(test.cmd, "", test.session, test.user));
        const std::optional<log_line> line = syslog_lines().wait_for(test.line, PATIENCE, from);
        ASSERT_TRUE(line.has_value()) << test.line;
        EXPECT_EQ(line->level, 3) << "LOG_ERR";
    }
    for (const std::string &line : daemon.log())
        EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
}

}  // namespace
