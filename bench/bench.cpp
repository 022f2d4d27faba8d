// Measures the real daemon as a front end uses it, beside what a bare
// pseudo-terminal does on the same machine in the same run, and prints one
// table. Runs as root, in the test sandbox.

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_pty.h"
#include "client/connection.h"
#include "include/constants.h"
#include "include/protocol.h"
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

// A front end on the control socket, on the client library.
class front_end {
public:
    front_end()
    {
        for (int i = 0; i < 500 && !conn_.open(CONTROL_SOCKET_PATH); ++i)
            std::this_thread::sleep_for(10ms);
    }

    // One relay, waiting for its answer; its output.
    const std::string &relay(const std::string &session, const std::string &data, const std::string &user = "vtalice")
    {
        send(session, data, user);
        return next().output;
    }
    // A tagged relay, not waited for.
    void send(const std::string &session, const std::string &data, const std::string &user = "vtalice")
    {
        conn_.send(vostrel::request_text("relay", data, session, user, conn_.next_tag()));
    }
    // Several tagged relays in one send.
    void send_together(const std::vector<std::string> &sessions)
    {
        std::string text;
        for (const std::string &session : sessions)
            text += vostrel::request_text("relay", "", session, "vtalice", conn_.next_tag());
        conn_.send(text, sessions.size());
    }
    const vostrel::answer &next()
    {
        if (!conn_.read_answer(answer_, 5000))
            answer_ = {};
        return answer_;
    }
    // The next answer if one comes at once.
    bool next_ready() { return conn_.read_answer(answer_, 0); }
    [[nodiscard]] std::size_t in_flight() const { return conn_.in_flight(); }

    // Relays empty requests until the shell has been quiet for two answers.
    void settle(const std::string &session, const std::string &user = "vtalice")
    {
        for (int quiet = 0; quiet < 2;)
            quiet = relay(session, "", user).empty() ? quiet + 1 : 0;
    }

private:
    vostrel::connection conn_;
    vostrel::answer answer_;
};

// A front end that watches its sessions: keystrokes go as input requests,
// output comes as the shell prints it and is granted back as it is taken.
class stream_front_end {
public:
    static constexpr std::size_t WINDOW = std::size_t {1} << 20;

    stream_front_end()
    {
        for (int i = 0; i < 500 && !conn_.open(CONTROL_SOCKET_PATH); ++i)
            std::this_thread::sleep_for(10ms);
    }

    void watch(const std::string &session)
    {
        send(CMD_WATCH, session, std::to_string(WINDOW));
        while (conn_.read_answer(answer_, 5000) && answer_.tag[0] != 'w') { }
    }
    void input(const std::string &session, const std::string &keys) { send(CMD_INPUT, session, keys); }

    // The next piece of a stream's output (answers to inputs and grants
    // are passed over); empty after timeout_ms without one.
    std::string next_output(int timeout_ms = 5000)
    {
        while (conn_.read_answer(answer_, timeout_ms)) {
            if (answer_.tag.rfind("w:", 0) != 0)
                continue;
            const std::string session = answer_.tag.substr(2);
            std::size_t &taken = ungranted_[session];
            taken += answer_.output.size();
            if (taken >= WINDOW / 4) {
                send(CMD_GRANT, session, std::to_string(taken));
                taken = 0;
            }
            return answer_.output;
        }
        return "";
    }

    // Takes output until the shell has printed nothing for quiet_ms.
    void settle(int quiet_ms = 200)
    {
        while (!next_output(quiet_ms).empty()) { }
    }

private:
    void send(const char *cmd, const std::string &session, const std::string &data)
    {
        const std::string tag = std::string(cmd) == CMD_WATCH ? "w:" + session : conn_.next_tag();
        conn_.send(vostrel::request_text(cmd, data, session, "vtalice", tag));
    }

    vostrel::connection conn_;
    vostrel::answer answer_;
    std::map<std::string, std::size_t> ungranted_;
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

// Key echo of a typing session, alone or beside 15 idle sessions that the
// front end keeps polling: one request at a time (every poll waits for its
// answer, and a key waits for the request in flight), or pipelined (the idle
// polls go out together every 50 ms, and a key goes out the moment it is
// pressed). Keys are pressed at random moments by another thread.
std::vector<double> typing_echo(int keys, int idle_sessions, bool pipelined)
{
    sandbox::daemon_process daemon;
    front_end fe;
    fe.relay("typing", "exec cat\r");
    fe.settle("typing");
    std::vector<std::string> idle;
    for (int i = 0; i < idle_sessions; ++i) {
        idle.push_back("idle" + std::to_string(i));
        fe.settle(idle.back());
    }
    std::atomic<long> pressed_ns {0};  // when the unsent key was pressed; 0: none
    std::atomic<bool> done {false};
    std::thread presser([&] {
        std::mt19937 random(20261218);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 40000));
            long none = 0;
            pressed_ns.compare_exchange_strong(none, clock_type::now().time_since_epoch().count());
        }
    });
    std::vector<double> ms;
    auto key_pending = [&] { return pressed_ns.load() != 0; };
    auto echo_of_key = [&](const vostrel::answer &answer, long pressed) {
        if (answer.output.find('x') != std::string::npos)
            ms.push_back(static_cast<double>(clock_type::now().time_since_epoch().count() - pressed) / 1e6);
    };
    auto next_poll = clock_type::now();
    std::size_t round = 0;
    while (ms.size() < static_cast<std::size_t>(keys)) {
        if (pipelined) {
            if (key_pending()) {
                const long pressed = pressed_ns.exchange(0);
                fe.send("typing", "x");
                // Answers come in request order: the polls sent before it first.
                for (std::size_t ahead = fe.in_flight(); ahead > 1; --ahead)
                    fe.next();
                echo_of_key(fe.next(), pressed);
            } else if (!idle.empty() && clock_type::now() >= next_poll) {
                fe.send_together(idle);
                next_poll = clock_type::now() + 50ms;
            } else if (fe.in_flight() == 0 || !fe.next_ready()) {
                // Waiting for answers must not keep a key from going out.
                std::this_thread::sleep_for(100us);
            }
        } else if (key_pending()) {
            const long pressed = pressed_ns.exchange(0);
            echo_of_key(vostrel::answer {fe.relay("typing", "x"), "", ""}, pressed);
        } else if (!idle.empty()) {
            fe.relay(idle[round++ % idle.size()], "");
        } else {
            std::this_thread::sleep_for(100us);
        }
    }
    done = true;
    presser.join();
    while (fe.in_flight() > 0)
        fe.next();
    return ms;
}

// One key at a time to cat on one session, with nothing else going on.
std::vector<double> lone_echo(int keys)
{
    sandbox::daemon_process daemon;
    front_end fe;
    fe.relay("echo", "exec cat\r");
    fe.settle("echo");
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
        const auto start = clock_type::now();
        const std::string &answer = fe.relay("echo", "x");
        ms.push_back(seconds_since(start) * 1e3);
        if (answer.find('x') == std::string::npos)
            fprintf(stderr, "echo: answer without the key: %s\n", answer.c_str());
    }
    return ms;
}

// One key at a time to cat on a watched session, the terminal set as the
// bare pty's: from the input request to the second byte of output (the
// terminal's echo, then cat's copy), as the bare reader counts it.
std::vector<double> streamed_echo(int keys)
{
    sandbox::daemon_process daemon;
    stream_front_end fe;
    fe.watch("echo");
    fe.input("echo", "stty -icanon; exec cat\r");  // as the bare pty: cat reads each key
    fe.settle();
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
        const auto start = clock_type::now();
        fe.input("echo", "x");
        for (std::size_t seen = 0; seen < 2;) {
            const std::string output = fe.next_output();
            if (output.empty())
                break;
            seen += static_cast<std::size_t>(std::count(output.begin(), output.end(), 'x'));
        }
        ms.push_back(seconds_since(start) * 1e3);
    }
    return ms;
}

void echo_latency(int keys)
{
    const summary streamed = summarize(streamed_echo(keys));
    const summary alone = summarize(lone_echo(keys));
    const summary serial = summarize(typing_echo(keys, 15, false));
    const summary pipelined = summarize(typing_echo(keys, 15, true));

    bare_pty bare = start_bare("exec cat");
    std::this_thread::sleep_for(100ms);
    std::vector<double> bare_ms;
    for (int i = 0; i < keys; ++i) {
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
        for (int i = 0; i < keys / 4; ++i) {
            pollfd idle {pipe_fds[0], POLLIN, 0};
            const auto start = clock_type::now();
            poll(&idle, 1, static_cast<int>(QUIET_INTERVAL / 1000));
            late_ms.push_back(seconds_since(start) * 1e3 - static_cast<double>(QUIET_INTERVAL) / 1000.0);
        }
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }

    const summary b = summarize(bare_ms);
    const summary late = summarize(late_ms);
    const double quiet_ms = static_cast<double>(QUIET_INTERVAL) / 1000.0;
    auto with_p99 = [](const summary &x) { return fixed(x.median, 3) + " (p99 " + fixed(x.p99, 3) + ")"; };
    auto spread = [](const summary &x) { return fixed(x.low, 3) + "-" + fixed(x.high, 3); };
    table.push_back({"echo, watched session (ms)", with_p99(streamed), spread(streamed),
        "bare pty " + with_p99(b) + ", +" + fixed(streamed.median - b.median, 3), "within 0.1 of bare"});
    table.push_back({"echo, one session alone (ms)", with_p99(alone), spread(alone), "bare pty " + with_p99(b), ""});
    table.push_back({"echo beside 15 polled, one at a time (ms)", with_p99(serial), spread(serial), "", ""});
    table.push_back({"echo beside 15 polled, pipelined (ms)", with_p99(pipelined), spread(pipelined), "", "p99 <= 12"});
    table.push_back({"echo overhead above QUIET_INTERVAL (ms)", fixed(alone.median - quiet_ms, 3),
        fixed(alone.low - quiet_ms, 3) + "-" + fixed(alone.high - quiet_ms, 3),
        "10 ms poll ends " + fixed(late.median, 3) + " late", "<= 0.25"});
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

struct rate {
    double mib_per_s;
    double cpu_ms_per_mib;
    double client_ms_per_mib = 0;  // the front end's own CPU, this process's thread
};

// The daemon's rate for what command prints, driven with in_flight relays
// outstanding at any time (1: one request at a time); CPU is the daemon's.
rate daemon_rate(const std::string &command, double mib_printed, std::size_t in_flight, int run)
{
    sandbox::daemon_process daemon;
    front_end fe;
    const std::string session = "t" + std::to_string(run);
    fe.settle(session);
    const process_usage before = usage_of(daemon.pid());
    const auto start = clock_type::now();
    fe.send(session, command + "; echo END''MARK\r");
    std::string recent;
    bool ended = false;
    while (!ended || fe.in_flight() > 0) {
        while (!ended && fe.in_flight() < in_flight)
            fe.send(session, "");
        const std::string &output = fe.next().output;
        recent = recent.substr(recent.size() > 32 ? recent.size() - 32 : 0) + output;
        ended = ended || recent.find("ENDMARK") != std::string::npos;
    }
    const double elapsed = seconds_since(start);
    return {mib_printed / elapsed, (usage_of(daemon.pid()).cpu_seconds - before.cpu_seconds) * 1e3 / mib_printed};
}

// The same, the session watched: the output streams as it is printed.
rate streamed_rate(const std::string &command, double mib_printed)
{
    sandbox::daemon_process daemon;
    stream_front_end fe;
    fe.watch("s");
    fe.settle();
    const process_usage before = usage_of(daemon.pid());
    const double client_start = thread_cpu_seconds();
    const auto start = clock_type::now();
    fe.input("s", command + "; echo END''MARK\r");
    std::string recent;
    while (recent.find("ENDMARK") == std::string::npos) {
        const std::string output = fe.next_output();
        if (output.empty())
            break;
        recent = recent.substr(recent.size() > 32 ? recent.size() - 32 : 0) + output;
    }
    const double elapsed = seconds_since(start);
    return {mib_printed / elapsed, (usage_of(daemon.pid()).cpu_seconds - before.cpu_seconds) * 1e3 / mib_printed,
        (thread_cpu_seconds() - client_start) * 1e3 / mib_printed};
}

rate bare_rate(const std::string &command, double mib_printed)
{
    bare_pty bare = start_bare(command);
    const double cpu_start = thread_cpu_seconds();
    const auto start = clock_type::now();
    drain_bare(bare);
    const double elapsed = seconds_since(start);
    const double cpu = thread_cpu_seconds() - cpu_start;
    stop_bare(bare);
    return {mib_printed / elapsed, cpu * 1e3 / mib_printed};
}

// Interleaved runs of the bare reader and the daemon one request at a time
// and pipelined, so that all see the same machine.
void throughput(const std::string &kind, const std::string &command, int runs)
{
    const double mib_printed = 64.0;
    const std::size_t depths[] = {1, 2, 4};
    std::vector<double> bare_mib;
    std::vector<double> bare_cpu;
    std::vector<double> rates[3];
    std::vector<double> cpu[3];
    std::vector<double> streamed_mib;
    std::vector<double> streamed_cpu;
    std::vector<double> streamed_client;
    for (int run = 0; run < runs; ++run) {
        const rate bare = bare_rate(command, mib_printed);
        bare_mib.push_back(bare.mib_per_s);
        bare_cpu.push_back(bare.cpu_ms_per_mib);
        const rate streamed = streamed_rate(command, mib_printed);
        streamed_mib.push_back(streamed.mib_per_s);
        streamed_cpu.push_back(streamed.cpu_ms_per_mib);
        streamed_client.push_back(streamed.client_ms_per_mib);
        for (int d = 0; d < 3; ++d) {
            const rate r = daemon_rate(command, mib_printed, depths[d], run);
            rates[d].push_back(r.mib_per_s);
            cpu[d].push_back(r.cpu_ms_per_mib);
        }
    }
    const summary b = summarize(bare_mib);
    const summary bc = summarize(bare_cpu);
    table.push_back({"throughput, " + kind + ", bare pty (MiB/s)", fixed(b.median, 1),
        fixed(b.low, 1) + "-" + fixed(b.high, 1), "reader CPU " + fixed(bc.median, 3) + " ms/MiB", ""});
    const summary sm = summarize(streamed_mib);
    const summary sc = summarize(streamed_cpu);
    table.push_back(
        {"throughput, " + kind + ", watched (MiB/s)", fixed(sm.median, 1), fixed(sm.low, 1) + "-" + fixed(sm.high, 1),
            "ratio " + fixed(sm.median / b.median, 3) + ", CPU " + fixed(sc.median, 3) + " ms/MiB (" +
                fixed(sc.median / bc.median, 2) + "x), front end " + fixed(summarize(streamed_client).median, 3),
            ">= 0.9, CPU <= 1.3x"});
    const char *const modes[] = {"one at a time", "2 in flight", "4 in flight"};
    for (int d = 0; d < 3; ++d) {
        const summary m = summarize(rates[d]);
        const summary c = summarize(cpu[d]);
        table.push_back({"throughput, " + kind + ", " + modes[d] + " (MiB/s)", fixed(m.median, 1),
            fixed(m.low, 1) + "-" + fixed(m.high, 1),
            "ratio " + fixed(m.median / b.median, 3) + ", CPU " + fixed(c.median, 3) + " ms/MiB (" +
                fixed(c.median / bc.median, 2) + "x)",
            d == 0 ? "" : (kind == "long lines" ? ">= 0.8, CPU <= 1.5x" : ">= 0.7, CPU <= 1.5x")});
    }
}

void measure_memory(const std::string &setting)
{
    sandbox::daemon_process daemon;
    front_end fe;
    fe.relay("probe", "", "vtnosuch");  // accepted, refused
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
        while (fe.relay(session, "").empty()) { }
        ms.push_back(seconds_since(start) * 1e3);
        fe.relay(session, "exit\r");
        fe.relay(session, "");
    }
    return ms;
}

// A process's proportional set size, from smaps_rollup; 0 when gone.
long pss_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0)
            return std::strtol(line.c_str() + 4, nullptr, 10);
    }
    return 0;
}

// The 16 holders of the shells' PAM sessions (the daemon's children), each
// with its shell started.
long holders_pss_kib()
{
    sandbox::daemon_process daemon;
    front_end fe;
    for (int i = 0; i < MAX_TERMINALS; ++i) {
        const std::string session = "h" + std::to_string(i);
        while (fe.relay(session, "").empty()) { }
    }
    long total = 0;
    for (pid_t holder : sandbox::children_of(daemon.pid()))
        total += pss_kib(holder);
    return total;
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
    table.push_back(
        {"session holders, 16 sessions, PSS together (KiB)", std::to_string(holders_pss_kib()), "", "", "<= 4096"});
}

// The daemon alone, then with 16 watched sessions whose shells print
// nothing: neither should wake it.
void idle(int seconds)
{
    sandbox::daemon_process daemon;
    std::this_thread::sleep_for(200ms);
    const auto measure = [&](const std::string &name) {
        const process_usage before = usage_of(daemon.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const process_usage after = usage_of(daemon.pid());
        table.push_back({name + " " + std::to_string(seconds) + " s: CPU (ms), wake-ups",
            fixed((after.cpu_seconds - before.cpu_seconds) * 1e3, 1) + ", " +
                std::to_string(after.wakeups - before.wakeups),
            "", "", "no wake-ups"});
    };
    measure("idle");
    stream_front_end fe;
    for (int i = 0; i < MAX_TERMINALS; ++i)
        fe.watch("i" + std::to_string(i));
    // The shells' start-up goes on a few seconds after their prompts
    // (login scripts): the measure starts after it.
    fe.settle(2000);
    std::this_thread::sleep_for(3s);
    measure("16 watched idle");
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
        echo_latency(quick ? 100 : 400);
    if (wanted("throughput")) {
        throughput("long lines", "head -c 67108864 /dev/zero | tr '\\0' a", quick ? 2 : 5);
        throughput("colour and CJK", "cat /run/sandbox/bench-colour", quick ? 2 : 5);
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
