// Measures the real daemon as a front end uses it, beside what a bare
// pseudo-terminal does on the same machine in the same run, and prints one
// table. Runs as root, in the test sandbox.

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_pty.h"
#include "include/constants.h"
#include "tests/sandbox/sandbox.h"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double mib = 1024.0 * 1024.0;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct summary {
    double median, low, high;  // median, and the 10th and 90th percentiles
    double p99;
};

summary summarize(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9), at(0.99)};
}

// A front end on the control socket that waits for each answer.
class front_end {
public:
    front_end()
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, CONTROL_SOCKET_PATH);
        for (int i = 0; i < 500 && fd_ < 0; ++i) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                close(fd_);
                fd_ = -1;
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    front_end(const front_end &) = delete;
    front_end &operator=(const front_end &) = delete;
    ~front_end() { close(fd_); }

    // One relay; the raw answer text.
    const std::string &relay(const std::string &session, const std::string &data, const std::string &user = "vtalice")
    {
        const std::string text = sandbox::request_text("relay", data, session, user);
        send(fd_, text.data(), text.size(), 0);
        answer_.clear();
        char buffer[65536];
        while (!complete()) {
            pollfd readable {fd_, POLLIN, 0};
            if (poll(&readable, 1, 5000) <= 0)
                break;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer_.append(buffer, static_cast<std::size_t>(n));
        }
        return answer_;
    }

    // Relays empty requests until the shell has been quiet for two answers.
    void settle(const std::string &session, const std::string &user = "vtalice")
    {
        for (int quiet = 0; quiet < 2;)
            quiet = relay(session, "", user) == R"({ "answer": "" })" ? quiet + 1 : 0;
    }

private:
    // An answer ends in a quotation mark that no backslash escapes, then " }".
    bool complete() const
    {
        if (answer_.size() < 16 || answer_.compare(answer_.size() - 3, 3, "\" }") != 0)
            return false;
        std::size_t backslashes = 0;
        for (std::size_t i = answer_.size() - 4; answer_[i] == '\\'; --i)
            ++backslashes;
        return backslashes % 2 == 0;
    }

    int fd_ = -1;
    std::string answer_;
};

struct process_usage {
    double cpu_seconds;
    long wakeups;
    long peak_kib;
    long anonymous_kib;  // resident memory of the process's own, no mapped files
};

process_usage usage_of(pid_t pid)
{
    const std::string stat = sandbox::read_file("/proc/" + std::to_string(pid) + "/stat");
    unsigned long user_ticks = 0;
    unsigned long system_ticks = 0;
    sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user_ticks,
        &system_ticks);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(user_ticks + system_ticks) / tick,
        std::stol(sandbox::proc_status(pid, "voluntary_ctxt_switches")) +
            std::stol(sandbox::proc_status(pid, "nonvoluntary_ctxt_switches")),
        std::stol(sandbox::proc_status(pid, "VmHWM")), std::stol(sandbox::proc_status(pid, "RssAnon"))};
}

double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct row {
    std::string name;
    std::string figure;
    std::string spread;
    std::string beside;
    std::string goal;
};
std::vector<row> table;

std::string fixed(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void echo_latency(int tries)
{
    sandbox::daemon_process daemon;
    front_end fe;
    fe.relay("echo", "exec cat\r");
    fe.settle("echo");
    std::vector<double> daemon_ms;
    for (int i = 0; i < tries; ++i) {
        const auto start = clock_type::now();
        const std::string &answer = fe.relay("echo", "x");
        daemon_ms.push_back(seconds_since(start) * 1e3);
        if (answer.find('x') == std::string::npos)
            fprintf(stderr, "echo: answer without the key: %s\n", answer.c_str());
    }

    bare_pty bare = start_bare("exec cat");
    std::this_thread::sleep_for(100ms);
    std::vector<double> bare_ms;
    for (int i = 0; i < tries; ++i) {
        const auto start = clock_type::now();
        if (write(bare.master_fd, "x", 1) != 1)
            break;
        char buffer[16];
        for (ssize_t got = 0; got < 2;) {  // the echo, then cat's copy
            pollfd readable {bare.master_fd, POLLIN, 0};
            poll(&readable, 1, 1000);
            got += read(bare.master_fd, buffer, sizeof buffer);
        }
        bare_ms.push_back(seconds_since(start) * 1e3);
    }
    stop_bare(bare);

    // The floor under any quiet wait: how late this machine ends a 10 ms poll.
    int pipe_fds[2];
    std::vector<double> late_ms;
    if (pipe(pipe_fds) == 0) {
        for (int i = 0; i < tries / 4; ++i) {
            pollfd idle {pipe_fds[0], POLLIN, 0};
            const auto start = clock_type::now();
            poll(&idle, 1, static_cast<int>(QUIET_INTERVAL / 1000));
            late_ms.push_back(seconds_since(start) * 1e3 - static_cast<double>(QUIET_INTERVAL) / 1000.0);
        }
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }

    const summary d = summarize(daemon_ms);
    const summary b = summarize(bare_ms);
    const summary late = summarize(late_ms);
    const double quiet_ms = static_cast<double>(QUIET_INTERVAL) / 1000.0;
    table.push_back({"echo, one key to cat (ms)", fixed(d.median, 3) + " (p99 " + fixed(d.p99, 3) + ")",
        fixed(d.low, 3) + "-" + fixed(d.high, 3), "bare pty " + fixed(b.median, 3) + " (p99 " + fixed(b.p99, 3) + ")",
        ""});
    table.push_back({"echo overhead above QUIET_INTERVAL (ms)", fixed(d.median - quiet_ms, 3),
        fixed(d.low - quiet_ms, 3) + "-" + fixed(d.high - quiet_ms, 3),
        "bare pty " + fixed(b.median, 3) + ", 10 ms poll ends " + fixed(late.median, 3) + " late", "<= 0.1"});
}

void write_text_file(const std::string &path, bool colourful)
{
    std::string line;
    if (colourful) {
        for (int i = 0; i < 4; ++i)
            line += "\x1b[1;3" + std::to_string(i + 1) +
                "m\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97 \xed\x95\x9c\xea\xb8\x80\x1b[0m ";
    }
    while (line.size() < 79)
        line += static_cast<char>('a' + line.size() % 26);
    line += '\n';
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < 64 * 1024 * 1024; written += line.size())
        out << line;
}

void throughput(const std::string &kind, const std::string &path, int runs)
{
    const auto size = static_cast<double>(std::ifstream(path, std::ios::ate | std::ios::binary).tellg());
    std::vector<double> daemon_rate;
    std::vector<double> bare_rate;
    std::vector<double> daemon_cpu;
    std::vector<double> bare_cpu;
    for (int run = 0; run < runs; ++run) {
        {
            sandbox::daemon_process daemon;
            front_end fe;
            const std::string session = "t" + std::to_string(run);
            fe.settle(session);
            const process_usage before = usage_of(daemon.pid());
            const auto start = clock_type::now();
            std::string recent = fe.relay(session, "cat " + path + "; echo END''MARK\r");
            while (recent.find("ENDMARK") == std::string::npos) {
                const std::string &answer = fe.relay(session, "");
                recent = recent.substr(recent.size() > 32 ? recent.size() - 32 : 0) + answer;
            }
            const double elapsed = seconds_since(start);
            daemon_rate.push_back(size / mib / elapsed);
            daemon_cpu.push_back((usage_of(daemon.pid()).cpu_seconds - before.cpu_seconds) / (size / mib));
        }
        bare_pty bare = start_bare("cat " + path);
        const double cpu_start = thread_cpu_seconds();
        const auto start = clock_type::now();
        drain_bare(bare);
        const double elapsed = seconds_since(start);
        bare_cpu.push_back((thread_cpu_seconds() - cpu_start) / (size / mib));
        stop_bare(bare);
        bare_rate.push_back(size / mib / elapsed);
    }
    const summary d = summarize(daemon_rate);
    const summary b = summarize(bare_rate);
    table.push_back({"throughput, " + kind + " (MiB/s)", fixed(d.median, 1), fixed(d.low, 1) + "-" + fixed(d.high, 1),
        "bare pty " + fixed(b.median, 1) + ", ratio " + fixed(d.median / b.median, 3), ">= 0.95 of bare"});
    const summary dc = summarize(daemon_cpu);
    const summary bc = summarize(bare_cpu);
    table.push_back({"CPU per MiB, " + kind + " (ms)", fixed(dc.median * 1e3, 3),
        fixed(dc.low * 1e3, 3) + "-" + fixed(dc.high * 1e3, 3), "bare reader " + fixed(bc.median * 1e3, 3),
        "<= bare reader"});
}

void measure_memory(const std::string &setting)
{
    sandbox::daemon_process daemon;
    front_end fe;
    fe.relay("probe", "", "vtnosuch");  // accepted, answered by nothing
    std::this_thread::sleep_for(100ms);
    const process_usage idle = usage_of(daemon.pid());
    for (int i = 0; i < MAX_TERMINALS; ++i) {
        const std::string session = "m" + std::to_string(i);
        fe.relay(session, "head -c 100000 /run/sandbox/bench-plain; echo\r");
        fe.settle(session);
    }
    const process_usage busy = usage_of(daemon.pid());
    table.push_back({"peak resident set, idle, " + setting + " (KiB)", std::to_string(idle.peak_kib), "",
        "own anonymous " + std::to_string(idle.anonymous_kib), ""});
    table.push_back({"peak resident set, 16 sessions, " + setting + " (KiB)", std::to_string(busy.peak_kib), "",
        "own anonymous " + std::to_string(busy.anonymous_kib), "<= 2048"});
}

// Under the host's name service setting, whose modules the password lookups
// load, then under "files" alone.
void memory()
{
    measure_memory("host NSS");
    const char files_only[] = "/run/sandbox/nsswitch-files";
    std::ofstream(files_only) << "passwd: files\ngroup: files\n";
    if (mount(files_only, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return;
    measure_memory("NSS files");
    umount("/etc/nsswitch.conf");
}

std::vector<double> spawn_times(rlim_t limit, int tries)
{
    sandbox::daemon_process daemon({.descriptor_limit = limit});
    front_end fe;
    std::vector<double> ms;
    for (int i = 0; i < tries; ++i) {
        const std::string session = "p" + std::to_string(i);
        const auto start = clock_type::now();
        while (fe.relay(session, "") == R"({ "answer": "" })") { }
        ms.push_back(seconds_since(start) * 1e3);
        fe.relay(session, "exit\r");
        fe.relay(session, "");
    }
    return ms;
}

void spawning(int tries)
{
    const rlim_t highest = sandbox::highest_descriptor_limit();
    const summary low = summarize(spawn_times(1024, tries));
    const summary high = summarize(spawn_times(highest, tries));
    table.push_back({"spawn to first output, limit 1024 (ms)", fixed(low.median, 3),
        fixed(low.low, 3) + "-" + fixed(low.high, 3), "", ""});
    table.push_back({"spawn to first output, limit " + std::to_string(highest) + " (ms)", fixed(high.median, 3),
        fixed(high.low, 3) + "-" + fixed(high.high, 3), "ratio " + fixed(high.median / low.median, 3), "ratio <= 1.1"});
}

void idle(int seconds)
{
    sandbox::daemon_process daemon;
    std::this_thread::sleep_for(200ms);
    const process_usage before = usage_of(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const process_usage after = usage_of(daemon.pid());
    table.push_back({"idle " + std::to_string(seconds) + " s: CPU (ms), wake-ups",
        fixed((after.cpu_seconds - before.cpu_seconds) * 1e3, 1) + ", " +
            std::to_string(after.wakeups - before.wakeups),
        "", "", ""});
}

}  // namespace

int main(int argc, char **argv)
{
    // --quick: fewer tries; a section name after it, or alone, runs only
    // that section (echo, throughput, memory, spawn, idle).
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            only = argv[i];
    }
    auto wanted = [&](const char *section) { return only.empty() || only == section; };
    sandbox::enter(false);
    write_text_file("/run/sandbox/bench-plain", false);
    write_text_file("/run/sandbox/bench-colour", true);

    if (wanted("echo"))
        echo_latency(quick ? 100 : 500);
    if (wanted("throughput")) {
        throughput("plain text", "/run/sandbox/bench-plain", quick ? 2 : 5);
        throughput("colour and CJK", "/run/sandbox/bench-colour", quick ? 2 : 5);
    }
    if (wanted("memory"))
        memory();
    if (wanted("spawn"))
        spawning(quick ? 10 : 50);
    if (wanted("idle"))
        idle(quick ? 2 : 10);
    sandbox::end_leftover_processes();

    printf("vostreld benchmark, %ld cores\n\n", sysconf(_SC_NPROCESSORS_ONLN));
    printf("| %-46s | %-26s | %-22s | %-38s | %-16s |\n", "figure", "median", "p10-p90", "beside it", "goal");
    printf("|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(28, '-').c_str(),
        std::string(24, '-').c_str(), std::string(40, '-').c_str(), std::string(18, '-').c_str());
    for (const row &r : table)
        printf("| %-46s | %-26s | %-22s | %-38s | %-16s |\n", r.name.c_str(), r.figure.c_str(), r.spread.c_str(),
            r.beside.c_str(), r.goal.c_str());
    return 0;
}
