// The shell's terminal as a person at it sees it, typing one key a request
// with a pause between keys: line editing for the programs that read lines
// (cat, head, su's password prompt), UTF-8 at bash's prompt, a login's
// environment and audit id, and a hang-up that ends a dropped session's jobs.

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "include/protocol.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

constexpr auto KEY_PAUSE = 30ms;

// The keys of text, one a character: a UTF-8 sequence stays whole.
strings keys_of(const std::string &text)
{
    strings keys;
    for (const char byte : text) {
        if ((static_cast<unsigned char>(byte) & 0xc0) == 0x80 && !keys.empty())
            keys.back() += byte;
        else
            keys.emplace_back(1, byte);
    }
    return keys;
}

class LoginTerminal : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(c.fd(), -1); }

    // Types keys one relay each, with a person's pause between them;
    // what the terminal shows meanwhile goes to screen.
    void type(const strings &keys, const std::string &session = "s1")
    {
        for (const std::string &key : keys) {
            screen += c.relay(session, "vtbash", key).value_or("");
            std::this_thread::sleep_for(KEY_PAUSE);
        }
    }

    void type(const std::string &text) { type(keys_of(text)); }

    // What the terminal has shown since from, once it holds expected (or
    // after a time).
    std::string until(std::size_t from, const std::string &expected, const std::string &session = "s1")
    {
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (screen.find(expected, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            const std::string more = c.relay(session, "vtbash", "").value_or("");
            screen += more;
            if (more.empty())
                std::this_thread::sleep_for(20ms);
        }
        return screen.substr(from);
    }

    std::string read_home_file(const std::string &name, const std::string &file)
    {
        return read_file(user(name).home + "/" + file);
    }

    daemon_process daemon;
    client c {PATIENCE};
    std::string screen;  // all the terminal has shown
};

TEST_F(LoginTerminal, CatEchoesEachKeyOnceAndGetsTheLineOnEnterUntilCtrlD)
{
    ASSERT_NE(c.run("s1", "vtbash", "true").find(done_mark), std::string::npos);
    type("cat\r");
    until(0, "cat\r\n");
    const std::size_t typed = screen.size();
    type("abc");
    type("\r");
    const std::string line = until(typed, "abc\r\nabc\r\n");
    EXPECT_NE(line.find("abc\r\nabc\r\n"), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), 'b'), 2) << "each key echoed once, the line printed once: " << line;
    const std::size_t ended = screen.size();
    type("\x04");
    type("echo __do''ne__\r");
    const std::string shown = until(ended, "__done__\r\n");
    EXPECT_EQ(shown.find("^D"), std::string::npos) << shown;
    EXPECT_NE(shown.find("__done__\r\n"), std::string::npos) << "Ctrl-D ended cat: " << shown;
}

TEST_F(LoginTerminal, BackspaceEditsTheLineAProgramReads)
{
    ASSERT_NE(c.run("s1", "vtbash", "true").find(done_mark), std::string::npos);
    type("head -n1 | od -An -c; echo __do''ne__\r");
    until(0, "__do''ne__\r\n");
    type("abX");
    type("\x7f");
    type("c\r");
    const std::string shown = until(0, "\r\n__done__");
    EXPECT_NE(shown.find("   a   b   c  \\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("177"), std::string::npos) << shown;
}

TEST_F(LoginTerminal, SuTakesAPasswordTypedKeyByKeyAndNothingOfItShows)
{
    ASSERT_NE(c.run("s1", "vtbash", "true").find(done_mark), std::string::npos);
    type("su vtbob -c 'echo su-ran-as-$(id -un)'\r");
    until(0, "Password: ");
    type("bob-secret");
    type("\r");
    const std::string shown = until(0, "su-ran-as-vtbob\r\n");
    EXPECT_NE(shown.find("su-ran-as-vtbob\r\n"), std::string::npos) << shown;
    type("exit\r");
    ASSERT_TRUE(eventually([&] { return !read_home_file("vtbash", ".bash_history").empty(); }, 10s));
    EXPECT_EQ(screen.find("ecret"), std::string::npos) << screen;
    const std::string history = read_home_file("vtbash", ".bash_history");
    EXPECT_NE(history.find("su vtbob"), std::string::npos) << history;
    EXPECT_EQ(history.find("secret"), std::string::npos) << history;
}

// Each character's bytes in one relay, and split across two.
TEST_F(LoginTerminal, NonAsciiTypedAtBashsPromptIsEchoedAndKeptByteForByte)
{
    const std::string text = "é ü ß 漢字 😀";
    const std::string hex = " c3 a9 20 c3 bc 20 c3 9f 20 e6 bc a2 e5 ad 97 20\r\n f0 9f 98 80";  // od: 16 a line
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "whole");
        const std::string session = split ? "s2" : "s1";
        ASSERT_NE(c.run(session, "vtbash", "true").find(done_mark), std::string::npos);
        const std::size_t from = screen.size();
        strings keys;
        for (const std::string &key : keys_of(text)) {
            if (split && key.size() > 1) {
                keys.push_back(key.substr(0, 1));
                keys.push_back(key.substr(1));
            } else {
                keys.push_back(key);
            }
        }
        type(keys_of("x='"), session);
        type(keys, session);
        type(keys_of("'; printf %s \"$x\" | od -An -tx1; locale charmap; echo __do''ne__\r"), session);
        const std::string shown = until(from, "\r\n__done__", session);
        EXPECT_NE(shown.find("x='" + text + "'"), std::string::npos) << "echoed as typed: " << shown;
        EXPECT_NE(shown.find(hex + "\r\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\r\nUTF-8\r\n"), std::string::npos) << shown;
    }
}

TEST_F(LoginTerminal, TerminalIsCanonicalAndKnowsUtf8)
{
    const std::string shown = c.run("s1", "vtalice", "stty -a");
    EXPECT_NE(shown.find(" icanon "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" iutf8"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("-iutf8"), std::string::npos) << shown;
}

// The environment comes from the account and /etc/default/locale, whatever
// the file holds.
TEST_F(LoginTerminal, EnvironmentIsALoginsWithTheHostsLocale)
{
    const account &probe = user("vtprobe");
    strings base = login_environment(probe);
    base.pop_back();  // LANG=C.UTF-8, unless the file has a LANG
    struct locale_case {
        const char *name;
        std::string file;  // empty: no file
        strings locale;
    };
    const locale_case cases[] = {
        {"no file", "", {"LANG=C.UTF-8"}},
        {"a language and a time format", "LANG=de_DE.UTF-8\nLC_TIME=\"en_GB.UTF-8\"\n",
            {"LANG=de_DE.UTF-8", "LC_TIME=en_GB.UTF-8"}},
        {"hostile",
            "LANG=" + std::string(300, 'x') + "\nLC_ALL=a\x1b]0;b\nPATH=/evil\nLD_PRELOAD=/evil.so\n" +
                "# LANG=fr_FR.UTF-8\n LANG=fr_FR.UTF-8\nLANGUAGE=de:en\nLC_MESSAGES=C.UTF-8",
            {"LANGUAGE=de:en", "LC_MESSAGES=C.UTF-8", "LANG=C.UTF-8"}},
    };
    int session = 0;
    for (const locale_case &test : cases) {
        SCOPED_TRACE(test.name);
        if (test.file.empty())
            unlink("/etc/default/locale");
        else
            std::ofstream("/etc/default/locale") << test.file;
        const std::string id = "p" + std::to_string(session++);
        const std::vector<pid_t> before = shells_of(daemon.pid());
        ASSERT_NE(c.relay_until(id, "vtprobe", "", "probe ready").find("probe ready"), std::string::npos);
        strings wanted = base;
        wanted.insert(wanted.end(), test.locale.begin(), test.locale.end());
        for (const pid_t shell : shells_of(daemon.pid())) {
            if (std::find(before.begin(), before.end(), shell) == before.end()) {
                EXPECT_EQ(proc_strings(shell, "environ"), wanted);
            }
        }
    }
    unlink("/etc/default/locale");

    const pid_t root_shell = start_shell(daemon.pid(), c, "r1", "root");
    ASSERT_GT(root_shell, 0);
    const strings root_environment = proc_strings(root_shell, "environ");
    ASSERT_EQ(root_environment.size(), 8u);
    EXPECT_EQ(root_environment[4], "USER=root");
    EXPECT_EQ(root_environment[6], "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST_F(LoginTerminal, AuditLoginIdIsTheAccountsAndStaysSo)
{
    const pid_t shell = start_shell(daemon.pid(), c, "s1", "vtalice");
    ASSERT_GT(shell, 0);
    EXPECT_EQ(read_file("/proc/" + std::to_string(shell) + "/loginuid"), std::to_string(user("vtalice").uid));
    const std::string shown = c.run("s1", "vtalice", "echo 0 > /proc/$$/loginuid; echo $(cat /proc/$$/loginuid)");
    EXPECT_NE(shown.find("\r\n" + std::to_string(user("vtalice").uid) + "\r\n"), std::string::npos) << shown;
}

// A daemon whose own audit id is set and which may not change one: the
// shell's cannot be set, which is said, and the shell runs all the same.
TEST(LoginTerminalAudit, LoginIdThatCannotBeSetIsLoggedAndTheShellRuns)
{
    daemon_process daemon {{.audit_id_locked = true}};
    const client c {PATIENCE};
    const std::size_t from = syslog_lines().size();
    const pid_t shell = start_shell(daemon.pid(), c, "s1", "vtalice");
    ASSERT_GT(shell, 0);
    const auto warning =
        syslog_lines().wait_for("setting loginuid has failed: Operation not permitted", PATIENCE, from);
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->level, LOG_WARNING);
    EXPECT_NE(warning->pid, daemon.pid()) << "logged by the shell's own process";
}

// A session that ends is hung up: every job of the shell's session ends,
// running or stopped, however soon the shell is killed or whether it left
// by itself, and a nohup'd one lives on, as after any login.
TEST(LoginTerminalHangUp, EndedSessionsJobsEndButNohupOnesLiveOn)
{
    for (const std::string route : {"idle", "close", "logout", "stop"}) {
        SCOPED_TRACE(route);
        daemon_process daemon;
        const client c {PATIENCE};
        const pid_t shell = start_shell(daemon.pid(), c, "s1", "vtbash");
        ASSERT_GT(shell, 0);
        const std::string shown = c.run("s1", "vtbash",
            "sleep 1000 & echo job=$!; sleep 1002 & kill -STOP $!; echo stopped=$!; "
            "nohup sleep 1001 >/dev/null 2>&1 & echo kept=$!; sleep 0.2");
        pid_t job = 0;
        pid_t stopped = 0;
        pid_t kept = 0;
        ASSERT_EQ(sscanf(shown.substr(shown.find("\njob=") + 1).c_str(), "job=%d", &job), 1) << shown;
        ASSERT_EQ(sscanf(shown.substr(shown.find("\nstopped=") + 1).c_str(), "stopped=%d", &stopped), 1) << shown;
        ASSERT_EQ(sscanf(shown.substr(shown.find("\nkept=") + 1).c_str(), "kept=%d", &kept), 1) << shown;
        ASSERT_TRUE(running(job) && running(stopped) && running(kept));
        if (route == "stop") {
            daemon.send_signal(SIGTERM);
            ASSERT_TRUE(daemon.wait_exit(PATIENCE).has_value());
        } else if (route == "close") {
            c.send(vostrel::request_text(CMD_CLOSE, "", "s1", "vtbash", "c1"));
            ASSERT_TRUE(c.receive_answer().has_value());
        } else if (route == "logout") {
            // bash holds the first exit back while a job is stopped.
            ASSERT_NE(c.relay_until("s1", "vtbash", "exit\r", "stopped jobs").find("stopped jobs"), std::string::npos);
            EXPECT_TRUE(c.relay_until_ended("s1", "vtbash", "exit\r"));
        } else {
            ASSERT_TRUE(syslog_lines().wait_for("session s1 timed out", PATIENCE, daemon.log_start()));
        }
        EXPECT_TRUE(eventually([&] { return !running(shell); }));
        EXPECT_TRUE(eventually([&] { return !running(job) && !running(stopped); }));
        EXPECT_TRUE(running(kept));
        kill(kept, SIGKILL);
    }
}

}  // namespace

namespace {

// The entries of a login records file (utmp or wtmp), read as who and
// last read them, by this process's own C library (under the emulator, the
// host's who would read records of another architecture's layout).
struct login_entry {
    short type;
    std::string user;
    std::string line;
    std::string host;
    pid_t pid;
};

std::vector<login_entry> entries_of(const char *file)
{
    std::vector<login_entry> entries;
    utmpxname(file);
    setutxent();
    while (const utmpx *u = getutxent()) {
        entries.push_back({u->ut_type, std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user)),
            std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line)),
            std::string(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host)), u->ut_pid});
    }
    endutxent();
    return entries;
}

// The shell's entry in utmp while it runs: its account and host; none once
// it has gone.
std::optional<login_entry> logged_in(const std::string &line)
{
    for (const login_entry &e : entries_of(_PATH_UTMP)) {
        if (e.type == USER_PROCESS && e.line == line)
            return e;
    }
    return std::nullopt;
}

// The line of session's terminal in the records ("pts/N"), as its shell's
// tty prints it; empty when it prints none.
std::string line_of(const client &c, const std::string &session)
{
    const std::string tty = c.run(session, "vtalice", "tty");
    const std::size_t pts = tty.find("/dev/pts/");
    if (pts == std::string::npos) {
        ADD_FAILURE() << "no terminal: " << tty;
        return "";
    }
    return tty.substr(pts + 5, tty.find_first_of("\r\n", pts) - pts - 5);
}

// The types of line's entries in wtmp, in order.
std::vector<short> wtmp_types(const std::string &line)
{
    std::vector<short> types;
    for (const login_entry &e : entries_of(_PATH_WTMP)) {
        if (e.line == line)
            types.push_back(e.type);
    }
    return types;
}

// A shell is a login in the host's records: utmp lists it on its terminal
// while it runs (who), and wtmp has its start and its end (last).
TEST(LoginRecords, UtmpHoldsTheShellWhileItRunsAndWtmpItsStartAndEnd)
{
    daemon_process daemon;
    const client c {PATIENCE};
    ASSERT_GT(start_shell(daemon.pid(), c, "r1", "vtalice"), 0);
    const std::string line = line_of(c, "r1");
    ASSERT_FALSE(line.empty());
    const auto entry = logged_in(line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->user, "vtalice");
    EXPECT_EQ(entry->host, "");

    c.send(vostrel::request_text(CMD_CLOSE, "", "r1", "vtalice", "c1"));
    ASSERT_TRUE(c.receive_answer().has_value());
    EXPECT_TRUE(eventually([&] { return !logged_in(line).has_value(); }));
    EXPECT_EQ(wtmp_types(line), (std::vector<short> {USER_PROCESS, DEAD_PROCESS}));
}

// A daemon killed while its shells run cannot close their records; the
// next one closes those whose processes have gone, and says so.
TEST(LoginRecords, AKilledDaemonsRecordsAreClosedByTheNextOne)
{
    std::string line;
    pid_t holder = 0;
    {
        daemon_process killed;
        const client c {PATIENCE};
        ASSERT_GT(start_shell(killed.pid(), c, "k1", "vtalice"), 0);
        line = line_of(c, "k1");
        ASSERT_FALSE(line.empty());
        const auto open = logged_in(line);
        ASSERT_TRUE(open.has_value());
        holder = open->pid;
        killed.send_signal(SIGKILL);
        ASSERT_TRUE(killed.wait_exit().has_value());
    }
    // The shell's holder ends once its terminal has hung up (slowly under
    // an emulator): then the record is one nobody will close.
    ASSERT_TRUE(eventually([&] {
        end_leftover_processes();
        return kill(holder, 0) != 0 && errno == ESRCH;
    }));
    const auto left = logged_in(line);
    ASSERT_TRUE(left.has_value());
    daemon_process next;
    EXPECT_TRUE(eventually([&] { return !logged_in(line).has_value(); }));
    const std::string closed = "the login record on " + line + " of process " + std::to_string(left->pid) +
        ", whose daemon was killed, is closed";
    const auto said = syslog_lines().wait_for(closed, PATIENCE, next.log_start());
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(said->level, LOG_NOTICE);
    const std::vector<short> in_wtmp = wtmp_types(line);
    ASSERT_FALSE(in_wtmp.empty());
    EXPECT_EQ(in_wtmp.back(), DEAD_PROCESS);
}

// A tagged watch may name where the person is: the records show it, when it
// is printable text that fits, and nothing otherwise.
TEST(LoginRecords, TheHostATaggedWatchNames)
{
    daemon_process daemon;
    const struct {
        std::string session;
        std::string host;
        bool shown;
    } cases[] = {{"h1", "203.0.113.9", true}, {"h2", "a host", false}, {"h3", std::string(64, 'x'), false}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.host);
        const auto from = syslog_lines().size();
        const client c {PATIENCE};
        c.send(vostrel::request_text(CMD_WATCH, "65536", test.session, "vtalice", "w-" + test.session, test.host));
        std::optional<login_entry> entry;
        EXPECT_TRUE(eventually([&] {
            for (const login_entry &e : entries_of(_PATH_UTMP)) {
                if (e.type == USER_PROCESS && e.user == "vtalice")
                    entry = e;
            }
            return entry.has_value();
        }));
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->host, test.shown ? test.host : "");
        if (!test.shown) {
            EXPECT_TRUE(syslog_lines().wait_for(
                "parse request: a host that is not 63 printable characters at most; not taken", PATIENCE, from));
        }
        c.send(vostrel::request_text(CMD_CLOSE, "", test.session, "vtalice", "c-" + test.session));
        EXPECT_TRUE(eventually([&] { return !logged_in(entry->line).has_value(); }));
    }
}

}  // namespace
