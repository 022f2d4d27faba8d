// Each shell is a PAM session of the host's: the daemon's service stack
// (here the test's own /etc/pam.d/vostreld) checks the account and sets up
// the session, its limits and environment, before the shell starts, and a
// refused account gets no shell.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "include/protocol.h"
#include "tests/daemon/stream_client.h"
#include "tests/sandbox/sandbox.h"

using namespace sandbox;
using strings = std::vector<std::string>;

namespace {

constexpr char stack[] = "auth required pam_permit.so\n"
                         "account required pam_unix.so\n"
                         "session required pam_limits.so\n"
                         "session required pam_env.so readenv=1\n";

void write(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The daemon with the stack given (the sandbox's own when empty); the
// sandbox's files back as they were at the end.
class Session : public testing::Test {
protected:
    void use_stack(const std::string &added_account, const std::string &added_session)
    {
        write("/etc/pam.d/vostreld", added_account + stack + added_session);
    }

    void TearDown() override
    {
        write("/etc/pam.d/vostreld", stack);
        for (const char *file : {"/etc/security/limits.d/vostrel-test.conf", "/etc/nologin"})
            unlink(file);
        write("/etc/security/pam_env.conf", "");
    }

    daemon_process daemon;
};

TEST_F(Session, LimitsAndEnvironmentAreTheSessions)
{
    write("/etc/security/limits.d/vostrel-test.conf",
        "vtprobe soft nofile 321\nvtprobe hard nofile 654\nvtprobe soft nproc 77\nvtprobe hard nproc 88\n");
    // pam_env adds after the login list, and never replaces its entries.
    write("/etc/security/pam_env.conf",
        "VOSTREL_FIRST DEFAULT=one\nHOME DEFAULT=/nowhere\nVOSTREL_SECOND DEFAULT=\"two words\"\n");
    const client c {PATIENCE};
    ASSERT_NE(c.relay_until("p", "vtprobe", "", "probe ready").find("probe ready"), std::string::npos);
    const std::vector<pid_t> shells = shells_of(daemon.pid());
    ASSERT_EQ(shells.size(), 1u);
    strings wanted = login_environment(user("vtprobe"));
    wanted.insert(wanted.end(), {"VOSTREL_FIRST=one", "VOSTREL_SECOND=two words"});
    EXPECT_EQ(proc_strings(shells[0], "environ"), wanted);
    const std::string limits = read_file("/proc/" + std::to_string(shells[0]) + "/limits");
    EXPECT_NE(limits.find("Max open files            321                  654"), std::string::npos) << limits;
    EXPECT_NE(limits.find("Max processes             77                   88"), std::string::npos) << limits;
}

// What a module tells comes on the terminal before the shell's prompt.
TEST_F(Session, ModulesMessageIsOnTheTerminalBeforeThePrompt)
{
    use_stack("", "session optional pam_echo.so Welcome from the host's session\n");
    const client c {PATIENCE};
    const std::string shown = c.relay_until("s1", "vtalice", "", "$ ");
    EXPECT_EQ(shown.rfind("Welcome from the host's session\r\n", 0), 0u) << shown;
}

// A refused account: a tagged watch is refused in words, an untagged
// request gets no answer, the log names the account and PAM's reason, and
// no shell ran.
TEST_F(Session, RefusedAccountGetsNoShell)
{
    const struct {
        std::string name;
        std::string account_stack;
        std::string reason;
    } cases[] = {
        {"expired", "", "User account has expired"},
        {"denied", "account requisite pam_deny.so\n", "Authentication failure"},
        {"nologin", "account requisite pam_nologin.so\n", "Authentication failure"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        use_stack(test.account_stack, "");
        if (test.name == "expired") {
            ASSERT_EQ(system("chage -E 0 vtbob"), 0);
        }
        if (test.name == "nologin")
            write("/etc/nologin", "The host is down for maintenance.\n");
        const std::string logged = "ERR account vtbob not allowed: " + test.reason;

        client c {PATIENCE};
        stream_client s(c);
        std::size_t from = syslog_lines().size();
        s.send(CMD_WATCH, "65536", "w-" + test.name, "t1", "vtbob");
        // The stream's last answer says why it ends; what a module told
        // comes before.
        std::optional<vostrel::answer> last;
        std::string shown;
        while ((last = s.next()) && !last->ended)
            shown += last->output;
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->error, REFUSED_ACCOUNT_NOT_ALLOWED);
        if (test.name == "nologin") {
            EXPECT_NE((shown + last->output).find("The host is down for maintenance."), std::string::npos) << shown;
        }
        EXPECT_TRUE(syslog_lines().wait_for(logged.substr(4), PATIENCE, from));

        // Untagged: a relay answered before PAM has decided has what the
        // terminal showed (the keys' echo); nothing runs them.
        from = syslog_lines().size();
        c.send(request_text("relay", "id\r", "u-" + test.name, "vtbob"));
        EXPECT_TRUE(syslog_lines().wait_for(logged.substr(4), PATIENCE, from));
        if (const std::optional<std::string> early = c.receive_answer(1s)) {
            EXPECT_EQ(answer_text(*early).value_or("").find("uid="), std::string::npos);
        }
        EXPECT_TRUE(eventually([&] { return children_of(daemon.pid()).empty(); }));
        EXPECT_TRUE(shells_of(daemon.pid()).empty());

        // Root is not held by /etc/nologin; the others are allowed again.
        if (test.name == "expired") {
            ASSERT_EQ(system("chage -E -1 vtbob"), 0);
        }
        const std::string allowed = test.name == "nologin" ? "root" : "vtbob";
        if (test.name != "denied") {
            EXPECT_NE(c.run("a-" + test.name, allowed, "id -un").find(allowed + "\r\n"), std::string::npos);
        }
        unlink("/etc/nologin");
    }
}

// The login shells running: children of the holders that run "-l".
int login_shells(pid_t daemon)
{
    int count = 0;
    for (pid_t pid : shells_of(daemon)) {
        const strings arguments = proc_strings(pid, "cmdline");
        count += arguments.size() == 2 && arguments[1] == "-l" ? 1 : 0;
    }
    return count;
}

// A slow module holds its own shell back, never another session.
TEST_F(Session, SlowModuleDelaysOnlyItsOwnShell)
{
    write("/etc/vostrel-slow", "#!/bin/sh\n[ \"$PAM_USER\" != vtbob ] || exec sleep 5\n", 0755);
    use_stack("", "session required pam_exec.so /etc/vostrel-slow\n");
    client c {PATIENCE};
    stream_client s(c);
    s.send(CMD_WATCH, "65536", "slow", "w1", "vtbob");
    s.send(CMD_WATCH, "65536", "quick", "w2", "vtalice");
    ASSERT_TRUE(s.stream_until("$ "));
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        s.send(CMD_INPUT, "echo ok''" + n + "\r", "quick", "i" + n);
        EXPECT_TRUE(s.stream_until("ok" + n + "\r\n"));
    }
    EXPECT_EQ(login_shells(daemon.pid()), 1) << "the slow session's shell is not started yet";
    EXPECT_TRUE(eventually([&] { return login_shells(daemon.pid()) == 2; }));
    unlink("/etc/vostrel-slow");
}

}  // namespace
