// Runs a command inside the test sandbox beside the real daemon, for the
// tests that are not C++ (the browser tests): the command sees the
// sandbox's /run, /dev, /tmp and test accounts, and the daemon's socket.
// Its exit status is the command's; the daemon's log is printed when the
// command fails; nothing it started outlives it. What reaches the
// sandbox's /dev/log is also in the file SANDBOX_SYSLOG_COPY names (in the
// sandbox's own /tmp), one datagram a line.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/sandbox/sandbox.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: run_in_sandbox COMMAND [ARG]...\n");
        return 2;
    }
    setenv("SANDBOX_SYSLOG_COPY", "/tmp/sandbox-syslog", 1);
    sandbox::enter();
    int status = 0;
    {
        sandbox::daemon_process daemon;
        if (!daemon.wait_listening()) {
            fprintf(stderr, "run_in_sandbox: the daemon does not listen\n");
            return 1;
        }
        const pid_t child = fork();
        if (child == 0) {
            execvp(argv[1], argv + 1);
            _exit(127);
        }
        waitpid(child, &status, 0);
        if (status != 0) {
            for (const std::string &line : daemon.log())
                fprintf(stderr, "vostreld: %s\n", line.c_str());
        }
    }
    sandbox::end_leftover_processes();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
