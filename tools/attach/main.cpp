// vostrel-attach: attaches the local terminal to a session of the daemon,
// or sends one text to it for scripts and health checks. It goes through
// vostrel-web's socket for terminal clients when that answers (any account
// may), and straight to the daemon's socket (root's) when not.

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
#include "client/input_pipe.h"
#include "client/recording.h"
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

// A daemon or vostrel-web slow to answer (stopped, swapping, a loaded
// board) is waited out, as the page does: told after ANSWER_NOTICE, given
// up after ANSWER_TIMEOUT.
constexpr milliseconds ANSWER_NOTICE {3000};
constexpr milliseconds ANSWER_TIMEOUT {30000};
constexpr char DETACH_KEY = 0x1d;  // Ctrl-]
constexpr std::size_t PIECE_SIZE = 4096;
// Keystrokes read ahead of what the session has taken: beyond this, input
// is not read until it takes more.
constexpr std::size_t INPUT_READ_AHEAD = std::size_t {64} << 10;

const char usage_text[] =
    "usage: vostrel-attach [-v] [--user NAME] [--session ID | --terminal ID [--read-only]] [--record FILE]\n"
    "                      [--socket PATH]\n"
    "       vostrel-attach --send TEXT [-v] [--user NAME] [--session ID | --terminal ID] [--wait MS]\n"
    "                      [--socket PATH]\n"
    "       vostrel-attach --list [-v] [--user NAME] [--socket PATH]\n"
    "       vostrel-attach --share ACCOUNT --terminal ID [--write] | --unshare ACCOUNT --terminal ID\n"
    "                      [-v] [--socket PATH]\n"
    "       vostrel-attach --help | --version\n";

const char help_text[] =
    "Attaches this terminal to a login shell of vostreld, the terminal daemon.\n"
    "\n"
    "  --user NAME     the account the shell runs as (default: the invoking one; only\n"
    "                  root may name another)\n"
    "  --session ID    the session, 1 to 31 bytes (default: a new one, printed at start;\n"
    "                  attaching to it again within 10 s finds the same shell)\n"
    "  --socket PATH   the socket to use (default: vostrel-web's, /run/vostrel-web/attach.socket,\n"
    "                  when it answers, else the daemon's, /var/run/vostrel.socket, root's only)\n"
    "  --list          list the account's terminals of vostrel-web, whichever client opened\n"
    "                  them, and those shared with it, one a line: its id, size, clients\n"
    "                  that show it now, start (seconds since 1970), title and sharing\n"
    "                  (\"shared by OWNER\", \"shared with ACCOUNT\"), tab-separated, then\n"
    "                  its address for a browser when vostrel-web listens on a port\n"
    "  --terminal ID   join that terminal of vostrel-web's, beside the pages and clients\n"
    "                  that show it: the same shell, its screen as it is, then its output\n"
    "  --read-only     with --terminal: watch it; nothing typed or resized here reaches it\n"
    "                  (Ctrl-] still detaches)\n"
    "  --share ACCOUNT let that local account watch the --terminal ID of this account's:\n"
    "                  it lists it as shared by this account and joins it read-only\n"
    "  --write         with --share: let it type in the terminal as well\n"
    "  --unshare ACCOUNT  end the share; it also ends with the terminal\n"
    "  --record FILE   also write what the terminal shows from now on to FILE, a new file,\n"
    "                  as an asciicast (asciinema play FILE plays it)\n"
    "  -v              say which socket is used\n"
    "  --send TEXT     send TEXT (escapes \\r \\n \\t \\e \\xNN \\\\) as keystrokes, print the\n"
    "                  output until it has been quiet for --wait MS (default 300), and exit\n"
    "\n"
    "Ctrl-] detaches. Standard input that is not a terminal is sent as it is read.\n"
    "Exit status: 0 done, 2 usage, 3 no daemon, 4 permission denied, 5 refused,\n"
    "6 no answer, 7 bad reply, 8 connection closed, 9 other failure.\n";

struct options {
    std::string user;
    std::string session;
    std::string socket;  // empty: vostrel-web's when it answers, else the daemon's
    std::optional<std::string> send;
    std::string terminal;  // vostrel-web's terminal to join
    std::string record;  // the asciicast to write
    bool read_only = false;
    bool list = false;
    std::string share;  // the account to share opts.terminal with, or to end its share
    bool unshare = false;
    bool write = false;
    int wait_ms = 300;
    bool verbose = false;
    bool through_web = false;  // the socket in use is vostrel-web's
    bool fell_back = false;  // to the daemon's, vostrel-web's not answering
};

// Who answers on the socket in use, for the messages.
const char *server(const options &opts)
{
    return opts.through_web ? "vostrel-web" : "the daemon";
}

std::string no_answer(const options &opts)
{
    return std::string("no answer from ") + server(opts) + " within 30 s: see its log, " +
        (opts.through_web ? "journalctl -u vostrel-web" : "journalctl -t vostreld");
}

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

enum class outcome { going, done, refused, failed, timed_out, failed_reply, ended_by_server };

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
    if (error.rfind(REFUSED_NOT_STARTED, 0) == 0)  // with its cause
        return "the daemon could not start a terminal (" + error.substr(sizeof REFUSED_NOT_STARTED + 1) +
            "): try again later";
    if (error == REFUSED_WATCHED)
        return "session " + opts.session + " is attached elsewhere: detach it there, or choose another --session";
    if (error == REFUSED_NOT_OWN_ACCOUNT)
        return "an account attaches to its own shells only: leave out --user " + opts.user +
            " (root may name any account)";
    if (error == REFUSED_NO_PASSWD_ENTRY)
        return "vostrel-web refuses this uid: it is not in the password database";
    if (error == REFUSED_ACCOUNT_NOT_ALLOWED)
        return "the account may not log in: vostrel-web refuses a nologin or false shell, or one outside its "
               "--allow-group (journalctl -u vostrel-web), and the host's PAM refuses an expired or locked account, "
               "or any but root's while /etc/nologin is there (journalctl -t vostreld)";
    if (error == REFUSED_TOO_MANY_CLIENTS)
        return "vostrel-web has as many terminal clients as it takes: try again when one has ended";
    if (error == REFUSED_ACCOUNT_TERMINALS)
        return "the account has as many terminals as vostrel-web allows, its pages' and its terminal clients' "
               "together: close one and try again";
    if (error == REFUSED_NO_SUCH_TERMINAL)
        return "the account has no terminal " + opts.terminal + ": vostrel-attach --list shows those it has";
    if (error == REFUSED_TOO_MANY_PLACES)
        return "terminal " + opts.terminal + " is shown in as many places as it may be: close one of them";
    if (error == REFUSED_READ_ONLY)
        return "terminal " + opts.terminal + " is shared with this account to watch: nothing typed reaches it";
    if (error == REFUSED_NOT_OWNER)
        return "terminal " + opts.terminal + " was shared with this account: only its owner shares it";
    if (error == REFUSED_ROOT_UNSHARED)
        return "root's terminals are not shared";
    if (error == REFUSED_NO_SUCH_ACCOUNT)
        return "there is no account " + opts.share + " that may log in here to share it with";
    if (error == REFUSED_TOO_MANY_SHARES)
        return "terminal " + opts.terminal + " is shared with as many accounts as it may be: end a share first";
    if (error == REFUSED_UNSHARED)
        return "the terminal's owner stopped sharing it, or made it view only (join it again with --read-only)";
    if (error == REFUSED_DAEMON_GONE)
        return "vostrel-web does not reach the daemon: is vostreld running? (systemctl start vostreld)";
    if (opts.through_web)
        return "vostrel-web refused the request (" + error + "): see its log, journalctl -u vostrel-web";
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
        if (opts.fell_back)
            say("vostrel-web is not running (nothing answers at " + std::string(ATTACH_SOCKET_PATH) +
                "): an account other than root attaches through it; start it (systemctl start vostrel-web), "
                "or run as root");
        else
            say("permission denied on " + opts.socket + ": the daemon's socket is root's only; run as root");
        return NO_PERMISSION;
    case vostrel::failure::timeout:
        say(no_answer(opts));
        return NO_ANSWER;
    case vostrel::failure::bad_reply:
        say(std::string(server(opts)) + "'s reply is not the expected JSON (" + conn.error() + "): is " + opts.socket +
            " a socket of vostreld or vostrel-web?");
        return BAD_REPLY;
    case vostrel::failure::closed:
        if (opts.through_web)
            say("vostrel-web closed the connection: it has stopped or restarted, and this shell with it; "
                "run vostrel-attach again for a new one");
        else
            say("the daemon closed the connection: another front end connected to it, or it stopped");
        return CLOSED;
    default:
        say(conn.error());
        return FAILED;
    }
}

// One watched session: its output streamed as the shell prints it, within
// a window granted back as standard output takes it; keystrokes queued in
// order (input_pipe.h); every request tagged, and each answered in order
// within ANSWER_TIMEOUT.
class session_stream {
public:
    session_stream(vostrel::connection &conn, const options &opts, vostrel::recording *record = nullptr)
        : conn_(conn), opts_(opts), record_(record)
    {
    }

    bool watch() { return send(CMD_WATCH, std::to_string(WINDOW), WATCH_TAG); }
    // vostrel-web's: the session names the terminal of opts.terminal from now on.
    bool join() { return send(CMD_JOIN, opts_.terminal + (opts_.read_only ? JOIN_READ_ONLY : "")); }
    // vostrel-web's: the account's terminals, printed as they come.
    bool list() { return send(CMD_LIST, ""); }
    // vostrel-web's: opts.terminal shared with opts.share, or its share ended.
    bool share()
    {
        return send(opts_.unshare ? CMD_UNSHARE : CMD_SHARE,
            opts_.terminal + ' ' + opts_.share + (opts_.write ? SHARE_WRITE : ""));
    }
    // vostrel-web's: the screen as it is, for a terminal that attaches to
    // a shell it has not shown.
    bool screen() { return send(CMD_SCREEN, ""); }
    bool wsize(const winsize &size)
    {
        return send("wsize", std::to_string(size.ws_col) + "," + std::to_string(size.ws_row));
    }
    void type(std::string_view keys)
    {
        if (!watching_)
            input_.push(keys);
    }
    // An attached terminal: a join that watches only (a share's) drops what
    // is typed, where a --send is refused.
    void attached() { attached_ = true; }
    [[nodiscard]] bool watching() const { return watching_ || opts_.read_only; }
    [[nodiscard]] std::size_t keys_pending() const { return input_.pending(); }
    [[nodiscard]] bool keys_sent() const { return input_.idle(); }
    // The last output, or the last keystrokes taken, whichever came later.
    [[nodiscard]] clock_type::time_point last_activity() const { return last_activity_; }

    // Sends what may go now: the next piece of keystrokes.
    bool send_ready()
    {
        const std::string piece = input_.next(clock_type::now());
        return piece.empty() || send(CMD_INPUT, piece);
    }

    // How long the caller may wait for the connection before something is
    // due here, in ms (-1: nothing is).
    [[nodiscard]] int wait_ms(int longest) const
    {
        auto due = clock_type::time_point::max();
        if (!sent_.empty())
            due = sent_.front().at + (told_waiting_ ? ANSWER_TIMEOUT : ANSWER_NOTICE);
        if (input_.waiting_to_retry())
            due = std::min(due, input_.retry_at());
        if (due == clock_type::time_point::max())
            return longest;
        const auto left = std::chrono::duration_cast<milliseconds>(due - clock_type::now()).count() + 1;
        return static_cast<int>(std::clamp<long>(left, 0, longest < 0 ? 3600000 : longest));
    }

    // Handles every answer received; outcome::going while the session goes on.
    outcome take_answers()
    {
        vostrel::answer a;
        while (conn_.buffered_answer(a)) {
            const outcome result = take(a);
            if (result != outcome::going)
                return result;
        }
        if (conn_.last_failure() != vostrel::failure::none)
            return outcome::failed;
        if (sent_.empty())
            return outcome::going;
        const auto waited = clock_type::now() - sent_.front().at;
        if (waited >= ANSWER_TIMEOUT) {
            say(no_answer(opts_));
            return outcome::timed_out;
        }
        if (waited >= ANSWER_NOTICE && !told_waiting_) {
            say(std::string(server(opts_)) + " has not answered for 3 s; waiting");
            told_waiting_ = true;
        }
        return outcome::going;
    }

private:
    struct sent {
        std::string tag;
        std::string cmd;
        clock_type::time_point at;
    };
    static constexpr std::size_t WINDOW = std::size_t {1} << 20;
    static constexpr char WATCH_TAG[] = "w";

    bool send(const char *cmd, const std::string &data, const std::string &tag = "")
    {
        const std::string t = tag.empty() ? conn_.next_tag() : tag;
        if (!conn_.send(vostrel::request_text(cmd, data, opts_.session, opts_.user, t)))
            return false;
        sent_.push_back({t, cmd, clock_type::now()});
        return true;
    }

    outcome take(const vostrel::answer &a)
    {
        // vostrel-web's last word before it closes the connection.
        if (a.tag.empty() && !a.error.empty()) {
            const bool stopped = a.error == REFUSED_WEB_STOPPING || a.error == REFUSED_DAEMON_GONE;
            if (!stopped) {
                say(refusal_words(a.error, opts_));
                return outcome::refused;
            }
            say(std::string(a.error == REFUSED_WEB_STOPPING ? "vostrel-web is stopping" : "the daemon has stopped") +
                ", and this shell with it: run vostrel-attach again once it is back (a new shell)");
            return outcome::ended_by_server;
        }
        if (!sent_.empty() && sent_.front().tag == a.tag) {
            const sent request = sent_.front();
            sent_.pop_front();
            told_waiting_ = false;
            if (request.cmd == CMD_INPUT && a.error == REFUSED_INPUT_FULL) {
                input_.refused(clock_type::now());
                return outcome::going;
            }
            // Keys typed before the join said it watches only, in an attached terminal.
            if (request.cmd == CMD_INPUT && a.error == REFUSED_READ_ONLY && watching_)
                return outcome::going;
            if (request.cmd == CMD_JOIN && a.error.empty() && a.output == JOINED_READ_ONLY && attached_ &&
                !opts_.read_only) {
                watching_ = true;
                input_ = {};
                say("terminal " + opts_.terminal +
                    " is shared with this account to watch: nothing typed here "
                    "reaches it (Ctrl-] detaches)");
            }
            if (request.cmd == CMD_SCREEN)
                return a.error.empty() ? show(a.output) : outcome::going;  // without it, the output as it comes
            if (!a.error.empty()) {
                say(refusal_words(a.error, opts_));
                return outcome::refused;
            }
            if (request.cmd == CMD_INPUT) {
                input_.taken();
                last_activity_ = clock_type::now();  // quiet counts from the keys' going in
            }
            if (request.cmd == CMD_LIST || request.cmd == CMD_SHARE || request.cmd == CMD_UNSHARE)
                return write_all(STDOUT_FILENO, a.output) ? outcome::done : outcome::failed;
        } else if (a.tag != WATCH_TAG) {
            say(std::string(server(opts_)) + "'s reply answers no request: is " + opts_.socket +
                " a socket of vostreld or vostrel-web?");
            return outcome::failed_reply;
        }
        if (a.tag == WATCH_TAG && show(a.output) != outcome::going)
            return outcome::failed;
        if (a.tag == WATCH_TAG && !a.error.empty()) {
            say(refusal_words(a.error, opts_));  // the host's PAM refused the shell
            return outcome::refused;
        }
        return a.ended ? outcome::done : outcome::going;
    }

    outcome show(const std::string &output)
    {
        if (output.empty())
            return outcome::going;
        if (!write_all(STDOUT_FILENO, output))
            return outcome::failed;
        if (std::string why; record_ != nullptr && !record_->output(output, why))
            say("the recording stops: " + why);
        last_activity_ = clock_type::now();
        // Granted back in quarters of the window: few requests, and the
        // shell never waits on a window the terminal has taken.
        ungranted_ += output.size();
        if (ungranted_ >= WINDOW / 4) {
            if (!send(CMD_GRANT, std::to_string(ungranted_)))
                return outcome::failed;
            ungranted_ = 0;
        }
        return outcome::going;
    }

    vostrel::connection &conn_;
    const options &opts_;
    vostrel::recording *record_;
    std::deque<sent> sent_;
    vostrel::input_pipe input_;
    bool attached_ = false;
    bool watching_ = false;
    std::size_t ungranted_ = 0;
    clock_type::time_point last_activity_ = clock_type::now();
    bool told_waiting_ = false;  // that the oldest request waits long
};

int status_of(outcome result, const vostrel::connection &conn, const options &opts)
{
    switch (result) {
    case outcome::done:
    case outcome::going:
        return OK;
    case outcome::refused:
        return REFUSED;
    case outcome::timed_out:
        return NO_ANSWER;
    case outcome::failed_reply:
        return BAD_REPLY;
    case outcome::ended_by_server:
        return CLOSED;
    default:
        return report(conn, opts);
    }
}

// Sends what may go, then waits for the connection, and for standard input
// when read_keys, up to longest ms (-1: until something is due), and
// handles what came. *read is what read() gave for standard input, or -2
// when it was not read.
outcome pass(vostrel::connection &conn, session_stream &stream, bool read_keys, int longest, char (&keys)[PIECE_SIZE],
    ssize_t *read_result)
{
    *read_result = -2;
    if (!stream.send_ready()) {
        // vostrel-web may have refused the connection and closed it while
        // keys were on their way: its refusal, already here, is what to say.
        if (conn.last_failure() == vostrel::failure::closed)
            conn.receive_ready();
        const outcome result = stream.take_answers();
        return result == outcome::going ? outcome::failed : result;
    }
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {read_keys ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, stream.wait_ms(longest));
    if (ready < 0 && errno != EINTR)
        return outcome::failed;
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0)
        *read_result = read(STDIN_FILENO, keys, sizeof keys);
    // What came before the end of the connection is still handled.
    if (ready > 0 && fds[0].revents != 0 && !conn.receive_ready() && conn.last_failure() != vostrel::failure::closed)
        return outcome::failed;
    return stream.take_answers();
}

// A request that could not be sent: vostrel-web may have refused the
// connection at once and closed it, its refusal already here to be read.
int unsent(vostrel::connection &conn, session_stream &stream, const options &opts)
{
    if (conn.last_failure() == vostrel::failure::closed) {
        conn.receive_ready();  // what came before the end
        const outcome result = stream.take_answers();
        if (result == outcome::refused || result == outcome::ended_by_server)
            return status_of(result, conn, opts);
    }
    return report(conn, opts);
}

// --send, and standard input that is not a terminal: the keystrokes, read
// as fast as the session takes them, then the output until it has been
// quiet for --wait milliseconds.
int send_text(
    vostrel::connection &conn, const options &opts, const std::optional<std::string> &text, vostrel::recording *record)
{
    session_stream stream(conn, opts, record);
    if ((!opts.terminal.empty() && !stream.join()) || !stream.watch())
        return unsent(conn, stream, opts);
    bool reading = !text.has_value();
    if (text)
        stream.type(*text);
    char keys[PIECE_SIZE];
    for (;;) {
        if (stop_signal != 0)
            return 128 + stop_signal;
        const bool typing = reading || !stream.keys_sent();
        const auto quiet = std::chrono::duration_cast<milliseconds>(clock_type::now() - stream.last_activity());
        if (!typing && quiet.count() >= opts.wait_ms)
            return OK;
        ssize_t n = 0;
        const outcome result = pass(conn, stream, reading && stream.keys_pending() < INPUT_READ_AHEAD,
            typing ? -1 : static_cast<int>(opts.wait_ms - quiet.count()), keys, &n);
        if (n > 0)
            stream.type(std::string_view(keys, static_cast<std::size_t>(n)));
        else if (n == 0 || (n == -1 && errno != EINTR))
            reading = false;
        if (result != outcome::going)
            return status_of(result, conn, opts);
    }
}

// Ctrl-] was typed: what was typed before it still goes in.
int detached(vostrel::connection &conn, session_stream &stream, const options &opts)
{
    char keys[PIECE_SIZE];
    ssize_t n = 0;
    while (!stream.keys_sent()) {
        const outcome result = pass(conn, stream, false, -1, keys, &n);
        if (result != outcome::going)
            return status_of(result, conn, opts);
    }
    if (opts.terminal.empty())
        say("detached; attach again within 10 s with --session " + opts.session);
    else
        say("detached; the terminal goes on: join it again with --terminal " + opts.terminal);
    return OK;
}

// --list, --share, --unshare: one request, then done.
int ask(vostrel::connection &conn, const options &opts)
{
    session_stream stream(conn, opts);
    if (!(opts.list ? stream.list() : stream.share()))
        return unsent(conn, stream, opts);
    char keys[PIECE_SIZE];
    for (;;) {
        ssize_t n = 0;
        const outcome result = pass(conn, stream, false, -1, keys, &n);
        if (result == outcome::going)
            continue;
        const int status = status_of(result, conn, opts);
        if (status == OK && opts.unshare)
            say("terminal " + opts.terminal + " is no longer shared with " + opts.share);
        else if (status == OK && !opts.list)
            say("terminal " + opts.terminal + " is shared with " + opts.share +
                (opts.write ? ", who may type in it" : ", who may watch it") + ": vostrel-attach --terminal " +
                opts.terminal + " joins it there");
        return status;
    }
}

bool local_size(winsize &size)
{
    return ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0;
}

// The attached terminal: keystrokes go out as they are typed, output comes
// back as it is printed.
int attach(vostrel::connection &conn, const options &opts, vostrel::recording *record)
{
    // Raw first, then the line that tells the session: what is typed from
    // then on is kept, not flushed.
    const raw_terminal raw(STDIN_FILENO);
    if (!opts.terminal.empty())
        say("terminal " + opts.terminal + (opts.read_only ? ", read-only" : "") + "; Ctrl-] detaches");
    else
        say("session " + opts.session + "; Ctrl-] detaches; attach again within 10 s with --session " + opts.session);
    session_stream stream(conn, opts, record);
    stream.attached();
    char keys[PIECE_SIZE];
    winsize size {};
    // One that watches only sets no size: it shows the terminal at its own.
    const bool sizes = !opts.read_only;
    if ((!opts.terminal.empty() && !stream.join()) || (sizes && local_size(size) && !stream.wsize(size)) ||
        !stream.watch() || (opts.through_web && !stream.screen()))
        return unsent(conn, stream, opts);
    for (;;) {
        if (stop_signal != 0)
            return 128 + stop_signal;
        if (window_changed != 0) {
            window_changed = 0;
            if (sizes && !stream.watching() && local_size(size) && !stream.wsize(size))
                return report(conn, opts);
        }
        // The keyboard is read only while the session takes what it sent.
        ssize_t n = 0;
        const outcome result = pass(conn, stream, stream.keys_pending() < INPUT_READ_AHEAD, -1, keys, &n);
        if (n == 0 || (n == -1 && errno != EINTR))
            return OK;
        if (n > 0) {
            const auto *detach = static_cast<const char *>(memchr(keys, DETACH_KEY, static_cast<std::size_t>(n)));
            const std::size_t typed =
                detach != nullptr ? static_cast<std::size_t>(detach - keys) : static_cast<std::size_t>(n);
            if (!stream.watching())
                stream.type(std::string_view(keys, typed));
            if (detach != nullptr)
                return detached(conn, stream, opts);
        }
        if (result == outcome::done) {
            say("the shell has ended");
            return OK;
        }
        if (result != outcome::going)
            return status_of(result, conn, opts);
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
        if (arg == "-v" || arg == "--read-only" || arg == "--list" || arg == "--write") {
            (arg == "-v"               ? opts.verbose
                    : arg == "--list"  ? opts.list
                    : arg == "--write" ? opts.write
                                       : opts.read_only) = true;
            continue;
        }
        const bool takes_value = arg == "--user" || arg == "--session" || arg == "--socket" || arg == "--send" ||
            arg == "--wait" || arg == "--terminal" || arg == "--record" || arg == "--share" || arg == "--unshare";
        if (!takes_value || i + 1 == argc) {
            fprintf(stderr, "vostrel-attach: %s %s\n%s", takes_value ? "missing value for" : "unknown option",
                arg.c_str(), usage_text);
            exit_status = USAGE;
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--user" && value.empty()) {
            // Not the invoking account: an empty name is a slip, not a choice.
            fputs("vostrel-attach: --user takes an account's name, not an empty one\n", stderr);
            exit_status = USAGE;
            return false;
        }
        if (arg == "--user")
            opts.user = value;
        else if (arg == "--session")
            opts.session = value;
        else if (arg == "--socket")
            opts.socket = value;
        else if (arg == "--send")
            opts.send = value;
        else if (arg == "--terminal")
            opts.terminal = value;
        else if (arg == "--record")
            opts.record = value;
        else if (arg == "--share" || arg == "--unshare") {
            opts.share = value;
            opts.unshare = arg == "--unshare";
        } else
            opts.wait_ms = milliseconds_of(value);
    }
    const char *conflict = !opts.terminal.empty() && !opts.session.empty() ? "--terminal and --session name one each"
        : opts.read_only && opts.terminal.empty()                          ? "--read-only watches a --terminal ID"
        : opts.read_only && opts.send ? "--read-only sends nothing: leave out --send"
        : opts.list && (!opts.terminal.empty() || !opts.session.empty() || opts.send || !opts.record.empty())
        ? "--list takes no --terminal, --session, --send or --record"
        : !opts.share.empty() &&
            (opts.terminal.empty() || opts.list || !opts.session.empty() || opts.send || !opts.record.empty() ||
                opts.read_only)
        ? "--share and --unshare name a --terminal ID, and take nothing else but --write"
        : opts.write && (opts.share.empty() || opts.unshare) ? "--write goes with --share"
                                                             : nullptr;
    if (conflict != nullptr) {
        fprintf(stderr, "vostrel-attach: %s\n%s", conflict, usage_text);
        exit_status = USAGE;
        return false;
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

// The socket named, or vostrel-web's when it answers, else the daemon's.
bool connect(vostrel::connection &conn, options &opts)
{
    if (!opts.socket.empty()) {
        opts.through_web = opts.socket == ATTACH_SOCKET_PATH;
        return conn.open(opts.socket);
    }
    opts.socket = ATTACH_SOCKET_PATH;
    opts.through_web = true;
    if (conn.open(opts.socket))
        return true;
    opts.socket = CONTROL_SOCKET_PATH;
    opts.through_web = false;
    opts.fell_back = true;
    return conn.open(opts.socket);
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
    if (!connect(conn, opts))
        return report(conn, opts);
    if (opts.verbose)
        say((opts.through_web ? "through vostrel-web at " : "to the daemon at ") + opts.socket);
    if ((opts.list || !opts.terminal.empty()) && !opts.through_web) {
        say(std::string(opts.list         ? "--list"
                    : !opts.share.empty() ? "--share"
                                          : "--terminal") +
            " needs vostrel-web, and " + opts.socket +
            " is the daemon's: is vostrel-web running? (systemctl start vostrel-web)");
        return NO_DAEMON;
    }
    if (opts.list || !opts.share.empty())
        return ask(conn, opts);
    vostrel::recording record;
    if (!opts.record.empty()) {
        winsize size {};
        const bool sized = local_size(size);
        if (std::string why; !record.open(opts.record, sized ? size.ws_col : 80, sized ? size.ws_row : 24, why)) {
            say("no recording: " + why);
            return FAILED;
        }
    }
    if (text || isatty(STDIN_FILENO) == 0)
        return send_text(conn, opts, text, &record);
    return attach(conn, opts, &record);
}
