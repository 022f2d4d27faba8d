#include "web/server/monitor/attach_service.h"

#include "web/server/shared/terminal_size.h"
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string_view>

#include "include/constants.h"
#include "include/protocol.h"
#include "src/request/answer.h"
#include "web/server/frames/write_queue.h"
#include "web/server/monitor/client_request.h"
#include "web/server/monitor/login.h"
#include "web/server/shared/terminal_size.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using error_code = boost::system::error_code;

constexpr std::size_t CLIENTS_MOST = 64;
constexpr std::size_t ACCOUNT_CLIENTS_MOST = 8;  // of one uid
// Requests of a client not answered yet: beyond, it is not read until they are.
constexpr std::size_t IN_FLIGHT_MOST = 64;
// What a client has not taken: the window bounds it, so more is a fault.
constexpr std::size_t QUEUED_MOST = std::size_t {4} << 20;
// Output a session's watch may have on its way to its client, granted back
// as the client takes it; kept whole while no client is attached.
constexpr std::size_t WINDOW = std::size_t {1} << 20;
constexpr std::chrono::seconds KEEP_DETACHED {IDLE_TIMEOUT};
constexpr std::chrono::milliseconds ACCEPT_PAUSE {100};
// The screen process keeps the screens: the longest wait for one, within
// a client's own wait for an answer. Without it in time, no screen.
constexpr std::chrono::milliseconds SCREEN_WAIT {1000};
constexpr std::chrono::seconds LAST_WORD_WAIT {1};  // for a client to take the answer that ends it

// An answer as the daemon writes one (json-c's spaced form, byte for
// byte), of any length: { "answer": ..., "tag": ..., "error": ..., "ended": true }
// with each member after the answer only where it has one.
std::string answer_text(const std::string &output, const std::string &tag, const std::string &error, bool ended)
{
    std::string text(6 * (output.size() + tag.size() + error.size()) + 64, '\0');
    char *end = text.data();
    const auto put = [&end](std::string_view literal) {
        memcpy(end, literal.data(), literal.size());
        end += literal.size();
    };
    put("{ \"answer\": \"");
    end = append_json_escaped(end, output.data(), output.size());
    if (!tag.empty()) {
        put("\", \"tag\": \"");
        end = append_json_escaped(end, tag.data(), tag.size());
    }
    if (!error.empty()) {
        put("\", \"error\": \"");
        end = append_json_escaped(end, error.data(), error.size());
    }
    put(ended ? "\", \"ended\": true }" : "\" }");
    text.resize(static_cast<std::size_t>(end - text.data()));
    return text;
}

// A positive number of bytes up to most, or 0.
std::size_t byte_count(const std::string &text, std::size_t most)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const std::size_t value = strtoul(text.c_str(), nullptr, 10);
    return value <= most ? value : 0;
}

// Refuses a connection before it has sent anything: one untagged answer.
void refuse_now(local::socket &socket, const char *reason)
{
    const std::string text = answer_text("", "", reason, false);
    const ssize_t sent = ::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // a client that does not take it is gone anyway
}

}  // namespace

struct attach_service::client {
    client(local::socket s, std::function<void(const error_code &)> failed)
        : socket(std::move(s)), writer(socket, std::move(failed))
    {
    }
    struct reply {
        std::string tag;
        std::string text;
        bool ready = false;
    };
    std::uint64_t id = 0;
    uid_t uid = 0;
    std::string account;  // the peer's own
    std::string who;  // for the log
    local::socket socket;
    write_queue<local::socket> writer;
    std::string received;
    // Answers in the order of the requests, stream output among them;
    // slot numbers count from first_slot.
    std::deque<reply> replies;
    std::size_t first_slot = 0;
    std::set<std::string> held;  // the sessions it is attached to
    bool reading = false;
    bool taking = false;
    bool gone = false;
    bool told_other_account = false;  // logged once a client
    char buffer[16384] {};
};

struct attach_service::session {
    explicit session(asio::io_context &io) : expiry(io), screen_wait(io) { }
    std::string account;
    std::uint32_t screen = 0;  // the screen process's name for its screen
    bool root = false;  // a shell of root's: nothing of it goes to an unprivileged process
    std::string size;  // as the client last set it
    std::uint64_t opener = 0;  // the client that opened it: it has seen all of it
    std::string daemon_id;  // never told to a client
    std::string watch;  // the link's tag for the watch
    bool watched = false;  // the daemon has answered the watch
    std::uint64_t holder = 0;  // the attached client, 0 for none
    std::string holder_tag;  // its watch's tag
    std::optional<std::size_t> watch_slot;  // the holder's watch, answered once the daemon has answered
    std::string kept;  // output while no client is attached
    std::size_t outstanding = 0;  // sent to the holder, not granted back yet
    asio::steady_timer expiry;  // while no client is attached
    // A screen asked of the screen process: its number, the slot its answer
    // goes in, and the pieces so far.
    std::uint32_t screen_asked = 0;
    std::size_t screen_slot = 0;
    std::string screen_text;
    asio::steady_timer screen_wait;
};

attach_service::attach_service(asio::io_context &io, daemon_link &link, const options &opts,
    std::function<int(const std::string &)> web_terminals, screen_teller tell_screen)
    : io_(io), link_(link), opts_(opts), web_terminals_(std::move(web_terminals)), tell_screen_(std::move(tell_screen))
{
}

attach_service::~attach_service() = default;

bool attach_service::start()
{
    const std::string &path = opts_.attach_socket;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty() && mkdir(folder.c_str(), 0755) < 0 && errno != EEXIST) {
        log_line("no socket for terminal clients: " + folder + ": " + strerror(errno));
        return false;
    }
    // Only root may be able to put another socket in its place.
    struct stat info { };
    if (!folder.empty() &&
        (lstat(folder.c_str(), &info) < 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        log_line("no socket for terminal clients: " + folder + " is not a folder that only root may write");
        return false;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line(std::string("no socket for terminal clients: ") + strerror(errno));
        return false;
    }
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answers =
            probe >= 0 && connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        if (probe >= 0)
            close(probe);
        if (answers) {
            log_line("another vostrel-web serves terminal clients at " + path + "; this one does not");
            close(fd);
            return false;
        }
        unlink(path.c_str());  // left by a run that has ended
    }
    const mode_t mask = umask(0111);  // 0666: any account connects; its uid says who it is
    const bool bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || listen(fd, SOMAXCONN) < 0) {
        log_line("no socket for terminal clients at " + path + ": " + strerror(errno));
        close(fd);
        return false;
    }
    acceptor_ = std::make_unique<local::acceptor>(io_);
    acceptor_->assign(local(), fd);
    log_line("terminal clients attach at " + path);
    accept();
    return true;
}

void attach_service::stop()
{
    if (!acceptor_)
        return;
    error_code ignored;
    acceptor_->close(ignored);
    unlink(opts_.attach_socket.c_str());
    stopping_ = true;  // the loop stops next: the last word goes now or not at all
    std::vector<std::uint64_t> ids;
    for (const auto &[id, c] : clients_)
        ids.push_back(id);
    for (const std::uint64_t id : ids)
        drop(id, "", REFUSED_WEB_STOPPING);
}

void attach_service::daemon_lost()
{
    std::vector<std::uint64_t> ids;
    for (const auto &[id, c] : clients_)
        ids.push_back(id);
    for (const std::uint64_t id : ids)
        drop(id, "", REFUSED_DAEMON_GONE);
    // The daemon's end of every watch has gone with it.
    for (const auto &[key, s] : sessions_)
        tell_screen(*s, frame_kind::client_gone, "");
    sessions_.clear();
}

int attach_service::terminals_of(const std::string &account) const
{
    int count = 0;
    for (const auto &[key, s] : sessions_)
        count += s->account == account ? 1 : 0;
    return count;
}

void attach_service::accept()
{
    acceptor_->async_accept([this](error_code ec, local::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_->is_open())
            return;
        if (ec) {
            // Out of descriptors or memory: a pause, not a spin.
            auto timer = std::make_shared<asio::steady_timer>(io_, ACCEPT_PAUSE);
            timer->async_wait([this, timer](error_code) {
                if (acceptor_->is_open())
                    accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

void attach_service::admit(local::socket socket)
{
    ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0)
        return;
    // A client dropped but not closed yet (its last word still going out)
    // counts for its account too: no account holds more than its share.
    std::size_t of_uid = 0;
    for (const auto &[id, c] : clients_)
        of_uid += c->uid == peer.uid ? 1 : 0;
    const std::string pid = " (uid " + std::to_string(peer.uid) + ", pid " + std::to_string(peer.pid) + ")";
    if (clients_.size() >= CLIENTS_MOST || of_uid >= ACCOUNT_CLIENTS_MOST) {
        if (!cap_reported_)
            log_line("refused a terminal client" + pid + ": " +
                (of_uid >= ACCOUNT_CLIENTS_MOST ? "its account has " + std::to_string(of_uid) + " attached"
                                                : std::to_string(clients_.size()) + " are attached") +
                "; more are refused at once");
        cap_reported_ = true;
        refuse_now(socket, REFUSED_TOO_MANY_CLIENTS);
        return;
    }
    std::string account = "root";
    if (peer.uid != 0) {
        // The account database, as for a login; root may attach whatever it is.
        const passwd *found = getpwuid(peer.uid);
        account = found != nullptr ? found->pw_name : "";  // a copy: the lookups below reuse the entry
        const std::string why = found == nullptr ? "the uid is not in the password database"
                                                 : policy_refusal(account.c_str(), {false, opts_.allow_group});
        if (!why.empty()) {
            log_line("refused a terminal client" + pid + ": " + why);
            refuse_now(socket, found == nullptr ? REFUSED_NO_PASSWD_ENTRY : REFUSED_ACCOUNT_NOT_ALLOWED);
            return;
        }
    }
    const std::uint64_t id = ++next_client_;
    auto c = std::make_unique<client>(
        std::move(socket), [this, id](const error_code &ec) { drop(id, "writing: " + ec.message()); });
    c->id = id;
    c->uid = peer.uid;
    c->account = account;
    c->who = "terminal client " + std::to_string(id) + " of " + log_shown(account) + " (pid " +
        std::to_string(peer.pid) + ")";
    clients_[id] = std::move(c);
    read(id);
}

void attach_service::read(std::uint64_t id)
{
    client &c = *clients_.at(id);
    c.reading = true;
    c.socket.async_read_some(asio::buffer(c.buffer), [this, id](error_code ec, std::size_t n) {
        const auto found = clients_.find(id);
        if (found == clients_.end() || found->second->gone)
            return;
        client &kept = *found->second;
        kept.reading = false;
        if (ec) {
            drop(id, "");
            return;
        }
        kept.received.append(kept.buffer, n);
        take_requests(kept);
        if (!kept.gone && !kept.reading && kept.replies.size() < IN_FLIGHT_MOST)
            read(id);
    });
}

void attach_service::take_requests(client &c)
{
    if (c.taking)
        return;
    c.taking = true;
    client_request r;
    std::string why;
    while (!c.gone && c.replies.size() < IN_FLIGHT_MOST) {
        const request_status status = take_client_request(c.received, r, why);
        if (status == request_status::incomplete)
            break;
        if (status == request_status::bad) {
            drop(c.id, why, REFUSED_MALFORMED_REQUEST);
            break;
        }
        const std::size_t slot = reserve(c, r.tag);
        const char *missing = !r.has_cmd ? REFUSED_MISSING_CMD
            : !r.has_data                ? REFUSED_MISSING_DATA
            : !r.has_session             ? REFUSED_MISSING_SESSION
            : !r.has_user                ? REFUSED_MISSING_USER
                                         : nullptr;
        if (missing != nullptr)
            fill(c.id, slot, "", missing);
        else
            handle(c, r.cmd, r.data, r.session, r.user, slot);
    }
    c.taking = false;
}

void attach_service::handle(client &c, const std::string &cmd, const std::string &data, const std::string &name,
    const std::string &user, std::size_t slot)
{
    if (user != c.account && c.uid != 0) {
        if (!c.told_other_account)
            log_line("refused " + c.who + " a session of another account");
        c.told_other_account = true;
        fill(c.id, slot, "", REFUSED_NOT_OWN_ACCOUNT);
        return;
    }
    if (user.empty() || user.size() > ACCOUNT_MOST) {
        fill(c.id, slot, "", REFUSED_INVALID_USER);
        return;
    }
    if (name.empty() || name.size() >= SESSION_ID_SIZE) {
        fill(c.id, slot, "", name.empty() ? REFUSED_EMPTY_SESSION : REFUSED_LONG_SESSION);
        return;
    }
    const std::string key = user + '\0' + name;
    const auto found = sessions_.find(key);
    session *s = found == sessions_.end() ? nullptr : found->second.get();
    if (cmd == CMD_WATCH) {
        if (byte_count(data, WATCH_WINDOW_MOST) == 0) {
            fill(c.id, slot, "", REFUSED_INVALID_WINDOW);
            return;
        }
        if ((s = s != nullptr ? s : open(c, user, key, slot)) != nullptr)
            watch(c, key, *s, slot);
    } else if (cmd == "wsize") {
        if ((s = s != nullptr ? s : open(c, user, key, slot)) != nullptr) {
            // A size beyond the largest is the largest, for the shell and its screen alike.
            const auto size = clamped_size(data);
            const std::string asked = size ? size_text(*size) : data;
            s->size = asked;
            tell_screen(*s, frame_kind::client_size, asked);
            forward(c, *s, cmd, asked, slot);
        }
    } else if (cmd == CMD_SCREEN) {
        if (s == nullptr || s->holder != c.id)
            fill(c.id, slot, "", REFUSED_NOT_WATCHED);
        else
            ask_screen(key, *s, slot);
    } else if (cmd == CMD_INPUT || cmd == CMD_GRANT) {
        if (s == nullptr || s->holder != c.id) {
            fill(c.id, slot, "", REFUSED_NOT_WATCHED);
        } else if (cmd == CMD_INPUT) {
            forward(c, *s, cmd, data, slot);
        } else {
            const std::size_t granted = std::min(byte_count(data, WATCH_WINDOW_MOST), s->outstanding);
            s->outstanding -= granted;
            if (granted > 0)
                link_.request(CMD_GRANT, std::to_string(granted), s->daemon_id, s->account, [](const answer *) {});
            fill(c.id, slot, "", "");
        }
    } else if (cmd == CMD_CLOSE) {
        if (s != nullptr) {
            link_.request(CMD_CLOSE, "", s->daemon_id, s->account, [](const answer *) {});
            forget(key, true);
        }
        fill(c.id, slot, "", "");
    } else {
        fill(c.id, slot, "", REFUSED_INVALID_CMD);
    }
}

attach_service::session *attach_service::open(
    client &c, const std::string &account, const std::string &key, std::size_t slot)
{
    const int of_account = terminals_of(account) + web_terminals_(account);
    if (of_account >= opts_.max_account_terminals) {
        log_line("refused " + c.who + " a terminal of " + log_shown(account) + ": the account has " +
            std::to_string(of_account) + " in all, the web's with these");
        fill(c.id, slot, "", REFUSED_ACCOUNT_TERMINALS);
        return nullptr;
    }
    if (!link_.connected()) {
        fill(c.id, slot, "", REFUSED_DAEMON_GONE);
        return nullptr;
    }
    auto made = std::make_unique<session>(io_);
    session &s = *made;
    s.account = account;
    const passwd *named = getpwnam(account.c_str());
    s.root = named == nullptr || named->pw_uid == 0;  // the daemon refuses an unknown one anyway
    s.daemon_id = random_hex(12);
    s.screen = ++next_screen_;
    s.opener = c.id;
    sessions_[key] = std::move(made);
    log_line(c.who + " opened a terminal of " + log_shown(account));
    s.watch = link_.watch(
        s.daemon_id, account, WINDOW, "", [this, key](const answer &a) { streamed(key, a); },
        [this, key](const answer *a) { watched(key, a); });
    keep_detached(key, s);
    return sessions_.count(key) != 0 ? &s : nullptr;
}

void attach_service::keep_detached(const std::string &key, session &s)
{
    s.expiry.expires_after(KEEP_DETACHED);
    s.expiry.async_wait([this, key](error_code ec) {
        const auto found = sessions_.find(key);
        if (ec || found == sessions_.end() || found->second->holder != 0)
            return;
        link_.request(CMD_CLOSE, "", found->second->daemon_id, found->second->account, [](const answer *) {});
        forget(key, false);
    });
}

void attach_service::watch(client &c, const std::string &key, session &s, std::size_t slot)
{
    if (s.holder != 0) {
        fill(c.id, slot, "", REFUSED_WATCHED);
        return;
    }
    s.holder = c.id;
    s.holder_tag = c.replies[slot - c.first_slot].tag;
    s.expiry.cancel();
    c.held.insert(key);
    if (!s.watched) {
        s.watch_slot = slot;
        return;
    }
    fill(c.id, slot, "", "");
    hand_kept(s);
}

// What came while no client was attached goes to the one that now is.
void attach_service::hand_kept(session &s)
{
    const auto holder = clients_.find(s.holder);
    if (s.kept.empty() || holder == clients_.end())
        return;
    s.outstanding += s.kept.size();
    deliver(*holder->second, answer_text(s.kept, s.holder_tag, "", false));
    s.kept.clear();
}

// What the screen process keeps of a session's screen: never anything of
// root's shells, which stay with root.
void attach_service::tell_screen(const session &s, frame_kind kind, const std::string &body)
{
    if (!s.root)
        tell_screen_(kind, s.screen, body);
}

// The screen as the screen process keeps it; nothing for the client that
// opened the session, which has drawn all of it, nor for root's shells,
// whose reattach gets only the output kept while detached.
void attach_service::ask_screen(const std::string &key, session &s, std::size_t slot)
{
    if (s.opener == s.holder || s.screen_asked != 0 || s.root) {
        fill(s.holder, slot, "", "");
        return;
    }
    s.screen_asked = ++next_screen_ask_;
    s.screen_slot = slot;
    s.screen_text.clear();
    tell_screen(s, frame_kind::client_screen, std::to_string(s.screen_asked));
    s.screen_wait.expires_after(SCREEN_WAIT);
    s.screen_wait.async_wait([this, key, asked = s.screen_asked](error_code ec) {
        const auto found = sessions_.find(key);
        if (!ec && found != sessions_.end() && found->second->screen_asked == asked)
            screen_end(found->second->screen, "");
    });
}

void attach_service::screen_piece(std::uint32_t screen, const std::string &piece)
{
    for (auto &[key, s] : sessions_) {
        if (s->screen == screen && s->screen_asked != 0)
            s->screen_text += piece;
    }
}

void attach_service::screens_lost()
{
    for (auto &[key, s] : sessions_) {
        if (s->screen_asked != 0)
            screen_end(s->screen, "");
        if (!s->size.empty())
            tell_screen(*s, frame_kind::client_size, s->size);
    }
}

// The screen asked for has come (asked: the number it was asked with), or
// will not in time (asked empty).
void attach_service::screen_end(std::uint32_t screen, const std::string &asked)
{
    for (auto &[key, s] : sessions_) {
        if (s->screen != screen || s->screen_asked == 0)
            continue;
        if (!asked.empty() && asked != std::to_string(s->screen_asked)) {
            s->screen_text.clear();  // the pieces were an earlier question's
            return;
        }
        s->screen_wait.cancel();
        s->screen_asked = 0;
        fill(s->holder, s->screen_slot, asked.empty() ? "" : s->screen_text, "");
        s->screen_text.clear();
        return;
    }
}

void attach_service::watched(const std::string &key, const answer *a)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end() || a == nullptr)
        return;  // the daemon has gone: every client ends with it (daemon_lost)
    session &s = *found->second;
    const std::string &error = a->error;
    if (s.watch_slot)
        fill(s.holder, *s.watch_slot, "", error);
    s.watch_slot.reset();
    if (!error.empty()) {
        log_line("a terminal of " + log_shown(s.account) + " for terminal clients refused: " + error);
        forget(key, false);
        return;
    }
    s.watched = true;
    hand_kept(s);
}

void attach_service::streamed(const std::string &key, const answer &a)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return;
    session &s = *found->second;
    send_in_pieces(
        a.output, [this, &s](const std::string &piece) { tell_screen(s, frame_kind::client_output, piece); });
    const auto holder = clients_.find(s.holder);
    if (holder != clients_.end() && !holder->second->gone) {
        s.outstanding += a.output.size();
        deliver(*holder->second, answer_text(a.output, s.holder_tag, a.error, a.ended));
    } else {
        s.kept += a.output;
    }
    if (a.ended)
        forget(key, false);
}

void attach_service::forward(client &c, session &s, const std::string &cmd, const std::string &data, std::size_t slot)
{
    link_.request(cmd, data, s.daemon_id, s.account, [this, id = c.id, slot](const answer *a) {
        if (a != nullptr)  // else the daemon has gone: every client ends with it
            fill(id, slot, a->output, a->error, a->ended);
    });
}

// The client leaves the session: what it was sent counts as taken, and the
// shell waits KEEP_DETACHED for the next.
void attach_service::detach(const std::string &key)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return;
    session &s = *found->second;
    if (s.outstanding > 0 && link_.connected())
        link_.request(CMD_GRANT, std::to_string(s.outstanding), s.daemon_id, s.account, [](const answer *) {});
    s.outstanding = 0;
    s.holder = 0;
    s.holder_tag.clear();
    s.watch_slot.reset();
    s.screen_asked = 0;
    s.screen_wait.cancel();
    keep_detached(key, s);
}

void attach_service::forget(const std::string &key, bool tell_holder)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return;
    session &s = *found->second;
    link_.unwatch(s.watch);
    tell_screen(s, frame_kind::client_gone, "");
    const auto holder = clients_.find(s.holder);
    if (holder != clients_.end()) {
        holder->second->held.erase(key);
        if (tell_holder)
            deliver(*holder->second, answer_text("", s.holder_tag, "", true));
    }
    sessions_.erase(found);
}

std::size_t attach_service::reserve(client &c, const std::string &tag)
{
    c.replies.push_back({tag, "", false});
    return c.first_slot + c.replies.size() - 1;
}

void attach_service::fill(
    std::uint64_t id, std::size_t slot, const std::string &output, const std::string &error, bool ended)
{
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second->gone)
        return;
    client &c = *found->second;
    client::reply &r = c.replies.at(slot - c.first_slot);
    r.text = answer_text(output, r.tag, error, ended);
    r.ready = true;
    flush(c);
}

void attach_service::deliver(client &c, std::string text)
{
    c.replies.push_back({"", std::move(text), true});
    flush(c);
}

void attach_service::flush(client &c)
{
    while (!c.replies.empty() && c.replies.front().ready) {
        c.writer.pending() += c.replies.front().text;
        c.replies.pop_front();
        ++c.first_slot;
    }
    if (c.writer.pending().size() > QUEUED_MOST) {
        drop(c.id, "takes no output (" + std::to_string(QUEUED_MOST) + " bytes waiting)");
        return;
    }
    c.writer.flush();
    if (!c.reading && !c.gone && c.replies.size() < IN_FLIGHT_MOST) {
        take_requests(c);
        if (!c.gone && !c.reading && c.replies.size() < IN_FLIGHT_MOST)
            read(c.id);
    }
}

void attach_service::drop(std::uint64_t id, const std::string &why, const char *reason)
{
    const auto found = clients_.find(id);
    if (found == clients_.end() || found->second->gone)
        return;
    client &c = *found->second;
    c.gone = true;
    if (!why.empty())
        log_line(c.who + " dropped: " + why);
    for (const std::string &key : c.held)
        detach(key);
    c.held.clear();
    cap_reported_ = false;
    if (reason == nullptr || stopping_) {
        // Said only on a boundary between answers.
        if (reason != nullptr && c.writer.idle())
            refuse_now(c.socket, reason);
        close_client(id);
        return;
    }
    // The last word after what it has been sent, then the end, or the end
    // alone if the client does not take it in time.
    c.writer.pending() += answer_text("", "", reason, false);
    c.writer.flush();
    c.writer.when_drained([this, id] { close_client(id); });
    auto timer = std::make_shared<asio::steady_timer>(io_, LAST_WORD_WAIT);
    timer->async_wait([this, id, timer](error_code) { close_client(id); });
}

void attach_service::close_client(std::uint64_t id)
{
    const auto found = clients_.find(id);
    if (found == clients_.end() || !found->second->socket.is_open())
        return;
    error_code ignored;
    found->second->socket.close(ignored);
    // Its handlers still hold it: it goes once they have run.
    asio::post(io_, [this, id] { clients_.erase(id); });
}

}  // namespace vostrel::web
