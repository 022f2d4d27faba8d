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
constexpr std::chrono::milliseconds ACCEPT_PAUSE {100};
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
    std::set<std::string> unjoined;  // session names whose join was refused
    bool reading = false;
    bool taking = false;
    bool gone = false;
    bool told_other_account = false;  // logged once a client
    char buffer[16384] {};
};

// A session name of an account's, and the terminal it names: one its
// client opened (it has seen all of it), or one it joined.
struct attach_service::session : terminal_client {
    session(attach_service &service, std::string name) : owner(service), key(std::move(name)) { }
    void output(const std::string &bytes) override { owner.streamed(*this, bytes); }
    void ended(const std::string &error) override { owner.ended(key, error); }

    attach_service &owner;
    std::string key;  // account NUL name
    std::string account;
    std::uint32_t terminal = 0;  // the terminals' id
    std::string terminal_name;  // its name, to tell that it is still there
    bool opener = false;  // its name opened the terminal: the name stays while the terminal does
    std::uint64_t opened_by = 0;  // the client that opened it, which has drawn all of it
    bool read_only = false;
    std::string sharer;  // another account's, that shared the terminal with this one; empty for its own
    bool joined = false;  // the holder shows the terminal
    std::uint64_t holder = 0;  // the attached client, 0 for none
    std::string holder_tag;  // its watch's tag
};

attach_service::attach_service(asio::io_context &io, const options &opts, web_terminals &terminals)
    : io_(io), opts_(opts), terminals_(terminals)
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
    // Their shells have gone with the daemon: a name opens a new one.
    sessions_.clear();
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
    // A name whose join was refused opens nothing: the requests the client
    // sent behind the join are refused as it was.
    if (cmd != CMD_JOIN && c.unjoined.count(key) != 0) {
        fill(c.id, slot, "", REFUSED_NO_SUCH_TERMINAL);
        return;
    }
    session *s = find(key);
    if (cmd == CMD_LIST) {
        fill(c.id, slot, list(user), "");
    } else if (cmd == CMD_JOIN) {
        join(c, user, key, data, slot);
    } else if (cmd == CMD_SHARE || cmd == CMD_UNSHARE) {
        share(c, user, cmd == CMD_SHARE, data, slot);
    } else if (cmd == CMD_WATCH) {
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
            terminals_.client_size(s->terminal, s->read_only, size ? size_text(*size) : data,
                [this, id = c.id, slot](const std::string &error) { fill(id, slot, "", error); });
        }
    } else if (cmd == CMD_SCREEN || cmd == CMD_INPUT || cmd == CMD_GRANT) {
        if (s == nullptr || s->holder != c.id || !s->joined) {
            fill(c.id, slot, "", REFUSED_NOT_WATCHED);
        } else if (cmd == CMD_SCREEN) {
            // Nothing for the client that opened the terminal, which has drawn all of it.
            if (s->opened_by == c.id)
                fill(c.id, slot, "", "");
            else
                terminals_.client_screen(
                    s->terminal, [this, id = c.id, slot](const std::string &screen) { fill(id, slot, screen, ""); });
        } else if (cmd == CMD_INPUT) {
            terminals_.client_input(s->terminal, *s, data,
                [this, id = c.id, slot](const std::string &error) { fill(id, slot, "", error); });
        } else {
            terminals_.client_granted(s->terminal, *s, byte_count(data, WATCH_WINDOW_MOST));
            fill(c.id, slot, "", "");
        }
    } else if (cmd == CMD_CLOSE) {
        // The shell ends for every client; one that watches only leaves it.
        if (s != nullptr && !s->read_only)
            terminals_.close_for_client(s->terminal);
        else if (s != nullptr)
            forget(key);
        fill(c.id, slot, "", "");
    } else {
        fill(c.id, slot, "", REFUSED_INVALID_CMD);
    }
}

attach_service::session *attach_service::find(const std::string &key)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return nullptr;
    session &s = *found->second;
    if (terminals_.named(s.account, s.terminal_name) == s.terminal)
        return &s;
    sessions_.erase(found);  // its terminal has ended meanwhile
    return nullptr;
}

attach_service::session *attach_service::open(
    client &c, const std::string &account, const std::string &key, std::size_t slot)
{
    const passwd *named = getpwnam(account.c_str());
    // Only root names root (or an account the daemon knows not, which it refuses).
    const bool root = named == nullptr || named->pw_uid == 0;
    std::string why;
    const std::uint32_t id = terminals_.open_for_client(account, root, c.who, why);
    if (id == 0) {
        fill(c.id, slot, "", why);
        return nullptr;
    }
    auto made = std::make_unique<session>(*this, key);
    made->account = account;
    made->terminal = id;
    made->opener = true;
    made->opened_by = c.id;
    made->terminal_name = terminals_.name_of(id);
    session *s = made.get();
    sessions_[key] = std::move(made);
    return s;
}

// The session name becomes the client's for the terminal that data names,
// of its account's alone: one of another account's is as none.
void attach_service::join(
    client &c, const std::string &account, const std::string &key, const std::string &data, std::size_t slot)
{
    const bool read_only = data.size() > strlen(JOIN_READ_ONLY) &&
        data.compare(data.size() - strlen(JOIN_READ_ONLY), std::string::npos, JOIN_READ_ONLY) == 0;
    const std::string name = read_only ? data.substr(0, data.size() - strlen(JOIN_READ_ONLY)) : data;
    const terminal_reach r = name.empty() ? terminal_reach {} : terminals_.reach(account, name);
    if (r.id == 0) {
        log_line("refused " + c.who + " a terminal of " + log_shown(account) + " it named: there is none");
        if (c.unjoined.size() < IN_FLIGHT_MOST)
            c.unjoined.insert(key);
        fill(c.id, slot, "", REFUSED_NO_SUCH_TERMINAL);
        return;
    }
    c.unjoined.erase(key);
    if (session *s = find(key); s != nullptr && s->holder != 0) {
        fill(c.id, slot, "", REFUSED_WATCHED);
        return;
    }
    auto made = std::make_unique<session>(*this, key);
    made->account = account;
    made->terminal = r.id;
    made->terminal_name = name;
    made->read_only = read_only || !r.write;  // a share to watch is watched, whatever is asked
    made->sharer = r.own ? "" : r.owner;
    const std::string joined = c.who + " joined terminal " + std::to_string(r.id) + " of " + log_shown(r.owner);
    if (r.own)
        log_line(joined + (read_only ? ", read-only" : ""));
    else
        audit_line(joined + ", shared by " + r.owner + (made->read_only ? ", read-only" : ", writable"));
    const bool watching = made->read_only;
    sessions_[key] = std::move(made);
    fill(c.id, slot, watching ? JOINED_READ_ONLY : "", "");
}

// "NAME ACCOUNT", then " write" for a share to type in.
void attach_service::share(client &c, const std::string &owner, bool sharing, const std::string &data, std::size_t slot)
{
    const bool write = sharing && data.size() > strlen(SHARE_WRITE) &&
        data.compare(data.size() - strlen(SHARE_WRITE), std::string::npos, SHARE_WRITE) == 0;
    const std::string named = write ? data.substr(0, data.size() - strlen(SHARE_WRITE)) : data;
    const std::size_t space = named.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == named.size() ||
        named.find(' ', space + 1) != std::string::npos) {
        fill(c.id, slot, "", REFUSED_NO_SUCH_ACCOUNT);
        return;
    }
    const share_mode mode = !sharing ? share_mode::none : write ? share_mode::write : share_mode::read;
    fill(c.id, slot, "", terminals_.share(owner, named.substr(0, space), named.substr(space + 1), mode, c.who));
}

std::string attach_service::list(const std::string &account) const
{
    const std::string page = page_address_.empty() ? "" : page_address_ + "#terminal=";
    std::string text;
    for (const terminal_entry &e : terminals_.list(account)) {
        const auto size = clamped_size(e.size).value_or(std::make_pair(80, 24));
        const auto started = std::chrono::duration_cast<std::chrono::seconds>(e.started.time_since_epoch());
        std::string title = e.title;
        for (char &ch : title)
            ch = ch == '\t' || ch == '\n' || ch == '\r' ? ' ' : ch;
        text += e.name + '\t' + std::to_string(size.first) + 'x' + std::to_string(size.second) + '\t' +
            std::to_string(e.places) + '\t' + std::to_string(started.count()) + '\t' + title + '\t' + e.sharing +
            (page.empty() ? "" : '\t' + page + e.name) + '\n';
    }
    return text;
}

void attach_service::watch(client &c, const std::string &key, session &s, std::size_t slot)
{
    if (s.holder != 0) {
        fill(c.id, slot, "", REFUSED_WATCHED);
        return;
    }
    std::string why;
    if (!terminals_.join(s.terminal, s, s.account, s.read_only, why)) {
        fill(c.id, slot, "", why);
        return;
    }
    s.holder = c.id;
    s.holder_tag = c.replies[slot - c.first_slot].tag;
    s.joined = true;
    c.held.insert(key);
    fill(c.id, slot, "", "");
    // What a shell of root's printed while no client showed it.
    if (const std::string kept = terminals_.take_kept(s.terminal); !kept.empty())
        streamed(s, kept);
}

void attach_service::streamed(session &s, const std::string &output)
{
    const auto holder = clients_.find(s.holder);
    if (holder != clients_.end() && !holder->second->gone)
        deliver(*holder->second, answer_text(output, s.holder_tag, "", false));
}

// The terminal has ended: its client is told, and its name forgotten.
void attach_service::ended(const std::string &key, const std::string &error)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return;
    session &s = *found->second;
    s.joined = false;
    if (s.holder != 0 && !s.sharer.empty())
        left(s);
    const auto holder = clients_.find(s.holder);
    if (holder != clients_.end()) {
        holder->second->held.erase(key);
        if (!holder->second->gone)
            deliver(*holder->second, answer_text("", s.holder_tag, error, true));
    }
    sessions_.erase(found);
}

// The client leaves the session: what it was sent counts as taken. The name
// stays for the terminal it opened, for the next client; one it joined goes.
void attach_service::detach(const std::string &key)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return;
    session &s = *found->second;
    if (s.joined)
        terminals_.leave(s.terminal, s);
    if (s.holder != 0 && !s.sharer.empty())
        left(s);
    s.joined = false;
    s.holder = 0;
    s.holder_tag.clear();
    if (!s.opener)
        sessions_.erase(found);
}

void attach_service::forget(const std::string &key)
{
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return;
    session &s = *found->second;
    if (s.joined)
        terminals_.leave(s.terminal, s);
    if (s.holder != 0 && !s.sharer.empty())
        left(s);
    const auto holder = clients_.find(s.holder);
    if (holder != clients_.end()) {
        holder->second->held.erase(key);
        deliver(*holder->second, answer_text("", s.holder_tag, "", true));
    }
    sessions_.erase(found);
}

void attach_service::left(const session &s)
{
    const auto holder = clients_.find(s.holder);
    audit_line((holder != clients_.end() ? holder->second->who : "a terminal client of " + s.account) +
        " left terminal " + std::to_string(s.terminal) + " of " + s.sharer + ", shared by " + s.sharer);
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
    const std::set<std::string> held = std::move(c.held);
    c.held.clear();
    for (const std::string &key : held)
        detach(key);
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
