// vostrel-attach: attaches the local terminal to a session of the daemon,
// or sends one text to it for scripts and health checks.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "client/connection.h"
#include "client/pacer.h"
#include "include/constants.h"
#include "include/protocol.h"
#include "tools/attach/escapes.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Exit statuses, for scripts to branch on.
enum status : int {
    OK = 0,
    USAGE = 2,
    NO_DAEMON = 3,  // no socket at the path, or nothing listens on it
    NO_PERMISSION = 4,  // the socket is root's only
    REFUSED = 5,  // the daemon refused the request
    NO_ANSWER = 6,  // no answer within ANSWER_TIMEOUT
    BAD_REPLY = 7,  // a reply that is not an answer
    CLOSED = 8,  // the daemon closed the connection
    FAILED = 9,  // any other system error
};

constexpr milliseconds ANSWER_TIMEOUT {2000};
constexpr char DETACH_KEY = 0x1d;  // Ctrl-]
constexpr std::size_t PIECE_SIZE = 4096;
constexpr std::size_t IN_FLIGHT_WHILE_FLOWING = 2;

const char usage_text[] = "usage: vostrel-attach [--user NAME] [--session ID] [--socket PATH]\n"
                          "       vostrel-attach --send TEXT [--user NAME] [--session ID] [--wait MS] [--socket PATH]\n"
                          "       vostrel-attach --help | --version\n";

const char help_text[] = "Attaches this terminal to a login shell of vostreld, the terminal daemon.\n"
                         "\n"
                         "  --user NAME     the account the shell runs as (default: the invoking one)\n"
                         "  --session ID    the session, 1 to 31 bytes (default: a new one, printed at start;\n"
                         "                  attaching to it again within 10 s finds the same shell)\n"
                         "  --socket PATH   the daemon's socket (default: /var/run/vostrel.socket)\n"
                         "  --send TEXT     send TEXT (escapes \\r \\n \\t \\e \\xNN \\\\) as keystrokes, print the\n"
                         "                  output until it has been quiet for --wait MS (default 300), and exit\n"
                         "\n"
                         "Ctrl-] detaches. Standard input that is not a terminal is sent as it is read.\n"
                         "Exit status: 0 done, 2 usage, 3 no daemon, 4 permission denied, 5 refused,\n"
                         "6 no answer, 7 bad reply, 8 connection closed, 9 other failure.\n";

struct options {
    std::string user;
    std::string session;
    std::string socket = CONTROL_SOCKET_PATH;
    std::optional<std::string> send;
    int wait_ms = 300;
};

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t window_changed = 0;

void on_stop(int signal_number)
{
    stop_signal = signal_number;
}

void on_window_change(int /*signal_number*/)
{
    window_changed = 1;
}

// One line on standard error; in raw mode a line needs its carriage return.
bool raw_mode = false;
void say(const std::string &text)
{
    const std::string line = "vostrel-attach: " + text + (raw_mode ? "\r\n" : "\n");
    if (write(STDERR_FILENO, line.data(), line.size()) < 0)
        return;
}

// The local terminal in raw mode for as long as it lives, restored however
// the program ends but by SIGKILL.
class raw_terminal {
public:
    explicit raw_terminal(int fd) : fd_(fd)
    {
        if (tcgetattr(fd_, &saved_) != 0)
            return;
        termios raw = saved_;
        cfmakeraw(&raw);
        active_ = tcsetattr(fd_, TCSADRAIN, &raw) == 0;
        raw_mode = active_;
    }
    raw_terminal(const raw_terminal &) = delete;
    raw_terminal &operator=(const raw_terminal &) = delete;
    ~raw_terminal()
    {
        if (active_)
            tcsetattr(fd_, TCSADRAIN, &saved_);
        raw_mode = false;
    }

private:
    int fd_;
    termios saved_ {};
    bool active_ = false;
};

bool write_all(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A refusal in words, with what to do about it.
std::string refusal_words(const std::string &error, const options &opts)
{
    if (error == REFUSED_UNKNOWN_ACCOUNT)
        return "the daemon knows no account " + opts.user + ": name one with --user";
    if (error == REFUSED_LOOKUP_FAILED)
        return "the daemon could not read the account database (see its log, journalctl -t vostreld): try again";
    if (error == REFUSED_NO_FREE_TERMINAL)
        return "the daemon has no free terminal (16 are in use): try again when one closes";
    if (error == REFUSED_OTHER_ACCOUNT)
        return "session " + opts.session + " belongs to another account: choose another --session";
    if (error == REFUSED_EMPTY_SESSION || error == REFUSED_LONG_SESSION)
        return "the session id must be 1 to 31 bytes";
    if (error == REFUSED_NOT_STARTED)
        return "the daemon could not start a terminal: see its log, journalctl -t vostreld";
    return "the daemon refused the request (" + error + "): see its log, journalctl -t vostreld";
}

// Tells why the connection failed and returns the exit status for it.
int report(const vostrel::connection &conn, const options &opts)
{
    switch (conn.last_failure()) {
    case vostrel::failure::no_socket:
        say("no daemon socket at " + opts.socket + ": is vostreld running? (systemctl start vostreld)");
        return NO_DAEMON;
    case vostrel::failure::refused:
        say("nothing listens on " + opts.socket + ": is vostreld running? (systemctl start vostreld)");
        return NO_DAEMON;
    case vostrel::failure::permission:
        say("permission denied on " + opts.socket + ": the daemon's socket is root's only; run as root");
        return NO_PERMISSION;
    case vostrel::failure::timeout:
        say("no answer from the daemon within 2 s: see its log, journalctl -t vostreld");
        return NO_ANSWER;
    case vostrel::failure::bad_reply:
        say("the daemon's reply is not the expected JSON (" + conn.error() + "): is " + opts.socket +
            " vostreld's socket?");
        return BAD_REPLY;
    case vostrel::failure::closed:
        say("the daemon closed the connection: another front end connected to it, or it stopped");
        return CLOSED;
    default:
        say(conn.error());
        return FAILED;
    }
}

// One session's traffic: tagged requests in flight, their answers in order.
class session_link {
public:
    session_link(vostrel::connection &conn, const options &opts) : conn_(conn), opts_(opts) { }

    bool relay(const std::string &data) { return send("relay", data); }
    bool wsize(const winsize &size)
    {
        return send("wsize", std::to_string(size.ws_col) + "," + std::to_string(size.ws_row));
    }
    [[nodiscard]] std::size_t in_flight() const { return sent_.size(); }
    // When the oldest request in flight has waited too long.
    [[nodiscard]] clock_type::time_point answer_due() const { return sent_.front() + ANSWER_TIMEOUT; }

    // The next answer; false on failure (the connection's).
    bool next(vostrel::answer &out, int timeout_ms)
    {
        if (!conn_.read_answer(out, timeout_ms))
            return false;
        sent_.pop_front();
        return true;
    }
    bool next_ready(vostrel::answer &out)
    {
        if (!conn_.buffered_answer(out))
            return false;
        sent_.pop_front();
        return true;
    }

private:
    bool send(const char *cmd, const std::string &data)
    {
        if (!conn_.send(vostrel::request_text(cmd, data, opts_.session, opts_.user, conn_.next_tag())))
            return false;
        sent_.push_back(clock_type::now());
        return true;
    }

    vostrel::connection &conn_;
    const options &opts_;
    std::deque<clock_type::time_point> sent_;
};

enum class outcome { going, done, refused, failed };

// Writes an answer's output; tells a refusal, and whether the shell ended.
outcome take_answer(const vostrel::answer &answer, const options &opts, vostrel::poll_pacer &pacer)
{
    if (!answer.error.empty()) {
        say(refusal_words(answer.error, opts));
        return outcome::refused;
    }
    if (!answer.output.empty() && !write_all(STDOUT_FILENO, answer.output))
        return outcome::failed;
    pacer.answered(!answer.output.empty(), clock_type::now());
    return answer.ended ? outcome::done : outcome::going;
}

int status_of(outcome result, const vostrel::connection &conn, const options &opts)
{
    switch (result) {
    case outcome::done:
    case outcome::going:
        return OK;
    case outcome::refused:
        return REFUSED;
    default:
        return report(conn, opts);
    }
}

// --send: the text as one relay, then empty relays until the output has
// been quiet for --wait milliseconds.
int send_once(vostrel::connection &conn, const options &opts, const std::string &text)
{
    session_link link(conn, opts);
    vostrel::poll_pacer pacer;
    vostrel::answer answer;
    auto quiet_since = clock_type::now();
    if (!link.relay(text))
        return report(conn, opts);
    for (;;) {
        if (!link.next(answer, static_cast<int>(ANSWER_TIMEOUT.count())))
            return report(conn, opts);
        const outcome result = take_answer(answer, opts, pacer);
        if (result != outcome::going)
            return status_of(result, conn, opts);
        const auto now = clock_type::now();
        if (!answer.output.empty())
            quiet_since = now;
        else if (now - quiet_since >= milliseconds(opts.wait_ms))
            return OK;
        const auto due = pacer.next_poll();
        if (due > now)
            usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(due - now).count()));
        if (!link.relay(""))
            return report(conn, opts);
    }
}

// Standard input that is not a terminal: each piece waits for its answer;
// at its end the output is collected until quiet, as --send does.
int send_input(vostrel::connection &conn, const options &opts)
{
    session_link link(conn, opts);
    vostrel::poll_pacer pacer;
    vostrel::answer answer;
    char piece[PIECE_SIZE];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, piece, sizeof piece);
        if (n < 0 && errno == EINTR && stop_signal == 0)
            continue;
        if (n <= 0)
            break;
        if (!link.relay(std::string(piece, static_cast<std::size_t>(n))) ||
            !link.next(answer, static_cast<int>(ANSWER_TIMEOUT.count())))
            return report(conn, opts);
        const outcome result = take_answer(answer, opts, pacer);
        if (result != outcome::going)
            return status_of(result, conn, opts);
    }
    return send_once(conn, opts, "");
}

bool local_size(winsize &size)
{
    return ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
}

// The attached terminal: keystrokes go out as they are typed, output comes
// back as it is printed.
int attach(vostrel::connection &conn, const options &opts)
{
    // Raw first, then the line that tells the session: what is typed from
    // then on is kept, not flushed.
    const raw_terminal raw(STDIN_FILENO);
    say("session " + opts.session + "; Ctrl-] detaches; attach again within 10 s with --session " + opts.session);
    session_link link(conn, opts);
    vostrel::poll_pacer pacer;
    vostrel::answer answer;
    winsize size {};
    if ((local_size(size) && !link.wsize(size)) || !link.relay(""))
        return report(conn, opts);
    for (;;) {
        if (stop_signal != 0)
            return 128 + stop_signal;
        if (window_changed != 0) {
            window_changed = 0;
            if (local_size(size) && !link.wsize(size))
                return report(conn, opts);
        }
        // Keystrokes first; an empty relay when one is due and room allows.
        const auto now = clock_type::now();
        const std::size_t room = pacer.flowing() ? IN_FLIGHT_WHILE_FLOWING : 1;
        if (link.in_flight() < room && now >= pacer.next_poll() && !link.relay(""))
            return report(conn, opts);
        auto wake = link.in_flight() > 0 ? link.answer_due() : pacer.next_poll();
        if (link.in_flight() < room)
            wake = std::min(wake, pacer.next_poll());
        const auto wait = std::chrono::duration_cast<milliseconds>(wake - now).count();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {conn.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::max<long>(0, wait) + 1));
        if (ready < 0 && errno != EINTR)
            return report(conn, opts);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char keys[PIECE_SIZE];
            const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
            if (n <= 0)
                return OK;
            const auto *detach = static_cast<const char *>(memchr(keys, DETACH_KEY, static_cast<std::size_t>(n)));
            const std::size_t typed =
                detach != nullptr ? static_cast<std::size_t>(detach - keys) : static_cast<std::size_t>(n);
            if (typed > 0 && !link.relay(std::string(keys, typed)))
                return report(conn, opts);
            if (detach != nullptr) {
                say("detached; attach again within 10 s with --session " + opts.session);
                return OK;
            }
        }
        if (ready > 0 && fds[1].revents != 0 && !conn.receive_ready() &&
            conn.last_failure() != vostrel::failure::closed)
            return report(conn, opts);
        while (link.next_ready(answer)) {
            const outcome result = take_answer(answer, opts, pacer);
            if (result == outcome::done) {
                say("the shell has ended");
                return OK;
            }
            if (result != outcome::going)
                return status_of(result, conn, opts);
        }
        if (conn.last_failure() != vostrel::failure::none)
            return report(conn, opts);
        if (link.in_flight() > 0 && clock_type::now() >= link.answer_due()) {
            say("no answer from the daemon within 2 s: see its log, journalctl -t vostreld");
            return NO_ANSWER;
        }
    }
}

// A positive number of milliseconds, or 0 for anything else.
int milliseconds_of(const std::string &text)
{
    char *end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && value > 0 && value <= 3600000 ? static_cast<int>(value) : 0;
}

bool parse_options(int argc, char **argv, options &opts, int &exit_status)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            fputs(usage_text, stdout);
            fputs(help_text, stdout);
            exit_status = OK;
            return false;
        }
        if (arg == "--version") {
            printf("vostrel-attach %s\n", VOSTREL_VERSION);
            exit_status = OK;
            return false;
        }
        const bool takes_value =
            arg == "--user" || arg == "--session" || arg == "--socket" || arg == "--send" || arg == "--wait";
        if (!takes_value || i + 1 == argc) {
            fprintf(stderr, "vostrel-attach: %s %s\n%s", takes_value ? "missing value for" : "unknown option",
                arg.c_str(), usage_text);
            exit_status = USAGE;
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--user")
            opts.user = value;
        else if (arg == "--session")
            opts.session = value;
        else if (arg == "--socket")
            opts.socket = value;
        else if (arg == "--send")
            opts.send = value;
        else
            opts.wait_ms = milliseconds_of(value);
    }
    if (opts.session.size() >= SESSION_ID_SIZE || (opts.wait_ms <= 0)) {
        fprintf(stderr, "vostrel-attach: %s\n%s",
            opts.wait_ms <= 0 ? "--wait takes a number of milliseconds" : "a session id has at most 31 bytes",
            usage_text);
        exit_status = USAGE;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    options opts;
    int exit_status = OK;
    if (!parse_options(argc, argv, opts, exit_status))
        return exit_status;
    std::optional<std::string> text;
    if (opts.send) {
        text = decode_escapes(*opts.send);
        if (!text) {
            fputs("vostrel-attach: --send: TEXT has an unknown escape; use \\r \\n \\t \\e \\xNN or \\\\\n", stderr);
            return USAGE;
        }
    }
    if (opts.user.empty()) {
        const passwd *self = getpwuid(getuid());
        if (self == nullptr) {
            fprintf(stderr, "vostrel-attach: the invoking account has no name: name one with --user\n");
            return USAGE;
        }
        opts.user = self->pw_name;
    }
    if (opts.session.empty())
        opts.session = vostrel::random_hex(12);  // 24 characters: a fresh session id

    struct sigaction handler { };
    handler.sa_handler = on_stop;
    sigemptyset(&handler.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signal_number, &handler, nullptr);
    handler.sa_handler = on_window_change;
    sigaction(SIGWINCH, &handler, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vostrel::connection conn;
    if (!conn.open(opts.socket))
        return report(conn, opts);
    if (text)
        return send_once(conn, opts, *text);
    if (isatty(STDIN_FILENO) == 0)
        return send_input(conn, opts);
    return attach(conn, opts);
}
