#include "web/server/network/network_state.h"

#include "web/server/shared/tls_context.h"

#include <json-c/json.h>

#include <cstdlib>

#include "client/connection.h"
#include "web/server/frames/privsep.h"
#include "web/server/network/http_text.h"
#include "web/server/network/page_protocol.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

constexpr std::chrono::seconds SWEEP_EVERY {1};  // how often cookies are checked for expiry
// The most of a terminal's screen, as the monitor hands it in pieces, that
// a page is shown: the largest screen with its scrollback, and room to spare.
constexpr std::size_t SCREEN_MOST = std::size_t {16} * 1024 * 1024;
constexpr std::size_t CONSUMED_PIECE = 4096;  // acknowledged output is told to the monitor once this much has gathered
// The places a terminal may be shown at once: pages and terminal clients.
constexpr std::size_t CLIENTS_MOST = 8;
// Output kept behind the page that is furthest behind, for a page whose
// connection broke, to be sent what follows what it drew.
constexpr std::size_t HISTORY = std::size_t {256} * 1024;
// The most kept while no page keeps up: as much as the monitor keeps for a
// network process that may follow.
constexpr std::size_t KEPT_MOST = std::size_t {1024} * 1024;
// Every page that shows a terminal draws all of its output, and the slowest
// sets the pace; one that has drawn nothing of what it was sent for this
// long, while others show the terminal, holds them up no longer.
constexpr std::chrono::seconds LAG_TIME {5};
constexpr std::size_t PAGES_KEPT = 16;  // departed pages' input positions kept, a terminal

// Why the terminal's shell has not started, while it is tried again; an
// empty message once it has.
std::string size_note(const terminal &t)
{
    return note(page_protocol::SIZE, {{"cols", std::to_string(t.cols)}, {"rows", std::to_string(t.rows)}});
}

std::string waiting_note(const terminal &t)
{
    return note(page_protocol::WAITING,
        {{"message",
            t.not_started.empty() ? ""
                                  : refusal_words(t.not_started) + " Trying again; what you type is kept for it."}});
}

}  // namespace

viewer *terminal::viewer_of(const page_view *page)
{
    for (viewer &v : viewers) {
        if (v.page.lock().get() == page)
            return &v;
    }
    return nullptr;
}

share_mode terminal::reach(const std::string &who) const
{
    if (who.empty())
        return share_mode::none;
    if (who == account)
        return share_mode::write;
    const auto found = shares.find(who);
    return found == shares.end() ? share_mode::none : found->second;
}

network_state::network_state(boost::asio::io_context &context, options settings, int channel)
    : io(context), opts(std::move(settings)), link(io, channel, [this](frame &f) { notice(f); }), sweep_timer_(io)
{
}

bool network_state::start()
{
    if (!link.read_what_is_known())
        return false;
    link.start();
    sweep();
    return true;
}

void network_state::notice(frame &f)
{
    if (f.kind == frame_kind::tls_pair) {
        tls_pair_fields pair = tls_pair_fields::from(f);
        std::string why;
        if (auto context = make_tls_context(pair.chain, pair.key.text(), why)) {
            log_line(
                tls ? "the certificate and key are read again: new connections are served with them" : "serving HTTPS");
            tls = std::move(context);
        } else {
            log_line("the certificate and key the monitor sent are not used (" + why + "); kept the ones before");
        }
    } else if (f.kind == frame_kind::login_ended) {
        for (auto it = cookies.begin(); it != cookies.end();)
            it = it->second.login == f.subject ? cookies.erase(it) : std::next(it);
    } else if (f.kind == frame_kind::token_login) {
        token_login_fields known = token_login_fields::from(f);
        token_login = f.subject;
        token_account = std::move(known.account);
        start_token = std::move(known.token);
        token_used = known.used;
    } else if (f.kind == frame_kind::known_login) {
        known_login_fields known = known_login_fields::from(f);
        login_cookie &c = cookies[known.cookie];
        c.login = f.subject;
        c.account = std::move(known.account);
        c.secret = std::move(known.page_secret);
        c.created = clock_type::now() - std::chrono::seconds(known.age_seconds);
    } else if (f.kind == frame_kind::known_terminal) {
        const known_terminal_fields known = known_terminal_fields::from(f);
        auto t = std::make_shared<terminal>(io);
        t->id = f.subject;
        t->login = known.login;
        t->account = known.account;
        t->reattach = known.reattach;
        t->cols = known.cols;
        t->rows = known.rows;
        // The output that follows stands there in the stream, as the
        // process before this one counted it.
        t->reported = t->received = known.drawn;
        t->keys_relayed = known.keys_relayed;
        add_terminal(t);
        detach(t, nullptr);
    } else if (f.kind == frame_kind::output || f.kind == frame_kind::ended || f.kind == frame_kind::refused) {
        if (const std::shared_ptr<terminal> t = terminal_by_id(f.subject))
            answered(t, f);  // which may close it, and erase it here
    } else if (f.kind == frame_kind::daemon_state) {
        daemon_changed(f.subject);
    } else if (f.kind == frame_kind::not_started) {
        if (const std::shared_ptr<terminal> t = terminal_by_id(f.subject)) {
            t->not_started = f.body;
            tell_pages(*t, waiting_note(*t));
        }
    } else if (f.kind == frame_kind::terminal_size) {
        if (const std::shared_ptr<terminal> t = terminal_by_id(f.subject);
            t && (t->cols != f.cols || t->rows != f.rows)) {
            t->cols = f.cols;
            t->rows = f.rows;
            tell_pages(*t, size_note(*t));
        }
    } else if (f.kind == frame_kind::terminal_clients) {
        if (const std::shared_ptr<terminal> t = terminal_by_id(f.subject)) {
            t->clients = static_cast<std::uint32_t>(f.numbers[0]);
            if (t->clients > 0)
                t->grace_timer.cancel();
            else if (!t->shown())
                detach(t, nullptr);
        }
    } else if (f.kind == frame_kind::terminal_share) {
        if (const std::shared_ptr<terminal> t = terminal_by_id(f.subject)) {
            const terminal_share_fields share = terminal_share_fields::from(f);
            if (share.mode == share_mode::none)
                t->shares.erase(share.account);
            else
                t->shares[share.account] = share.mode;
            share_changed(t, share.account);
        }
    } else if (f.kind == frame_kind::terminal_title || f.kind == frame_kind::terminal_line) {
        if (const std::shared_ptr<terminal> t = terminal_by_id(f.subject))
            (f.kind == frame_kind::terminal_title ? t->title : t->last_line) = f.body;
    }
}

void network_state::add_terminal(const std::shared_ptr<terminal> &t)
{
    terminals_[t->id] = t;
    by_token_[t->reattach] = t->id;
}

std::shared_ptr<terminal> network_state::terminal_by_id(std::uint32_t id)
{
    const auto found = terminals_.find(id);
    return found == terminals_.end() ? nullptr : found->second;
}

login_cookie *network_state::find_login(const std::string &cookie)
{
    const auto found = cookies.find(cookie);
    if (found == cookies.end() || expired(found->second, clock_type::now()))
        return nullptr;
    found->second.last_seen = clock_type::now();
    return &found->second;
}

bool network_state::expired(const login_cookie &c, clock_type::time_point now) const
{
    return now - c.last_seen >= std::chrono::seconds(opts.login_idle_seconds) ||
        now - c.created >= std::chrono::seconds(opts.login_max_seconds);
}

std::pair<std::string, std::string> network_state::add_login(std::uint32_t login, const std::string &account)
{
    const std::string cookie = random_hex(16);
    const std::string secret = random_hex(16);
    cookies[cookie] = {login, account, secret};
    link.request(frame_kind::keep_login, login, keep_login_fields {cookie, secret}.body(), [](const frame &) {});
    return {cookie, secret};
}

// A login whose pages are open is in use, whichever terminal they show;
// one idle too long, or too old, ends as a logout would.
void network_state::sweep()
{
    const auto now = clock_type::now();
    for (auto &[id, t] : terminals_) {
        for (const viewer &v : t->viewers) {
            const auto page = v.page.lock();
            for (auto &[cookie, c] : cookies) {
                if (page && c.login == page->login())
                    c.last_seen = now;
            }
        }
    }
    for (auto it = cookies.begin(); it != cookies.end();) {
        if (expired(it->second, now)) {
            const login_cookie ended = it->second;
            it = cookies.erase(it);
            end_login(ended, "Your login has expired. Reload to log in again.", "expired");
        } else {
            ++it;
        }
    }
    sweep_timer_.expires_after(SWEEP_EVERY);
    sweep_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec)
            sweep();
    });
}

void network_state::end_login(const login_cookie &c, const std::string &words, const std::string &why)
{
    log_line("the login of " + c.account + " has " + why);
    bool shared = false;
    for (const auto &[cookie, other] : cookies)
        shared = shared || other.login == c.login;
    if (!shared)
        link.request(frame_kind::logout, c.login, "", [](const frame &) {});
    for (const auto &[id, t] : terminals_) {
        for (const viewer &v : t->viewers) {
            const auto page = v.page.lock();
            if (page && page->login() == c.login) {
                page->send_note(note(page_protocol::ERROR, {{"message", words}}));
                page->close_after_sending();
            }
        }
    }
}

std::string network_state::account_of(std::uint32_t login) const
{
    if (login != 0 && login == token_login)
        return token_account;
    for (const auto &[cookie, c] : cookies) {
        if (c.login == login)
            return c.account;
    }
    return {};
}

void network_state::open_terminal(
    std::uint32_t login, const std::shared_ptr<page_view> &page, const std::string &client)
{
    link.request(frame_kind::open, login, client, [this, login, weak = std::weak_ptr(page)](const frame &f) {
        const auto waiting = weak.lock();
        if (f.kind != frame_kind::opened) {
            log_line("a terminal was refused: " + f.body);
            if (waiting) {
                waiting->send_note(note(page_protocol::ERROR, {{"message", refusal_words(f.body)}}));
                waiting->close_after_sending();
            }
            return;
        }
        auto t = std::make_shared<terminal>(io);
        t->id = f.subject;
        t->login = login;
        t->account = account_of(login);
        t->reattach = f.body;
        add_terminal(t);
        if (waiting)
            waiting->opened(t);
        else
            detach(t, nullptr);
    });
}

std::shared_ptr<terminal> network_state::terminal_of(std::uint32_t login, const std::string &reattach)
{
    const auto found = by_token_.find(reattach);
    if (reattach.empty() || found == by_token_.end())
        return nullptr;
    std::shared_ptr<terminal> t = terminal_by_id(found->second);
    return t && !t->closed && t->reach(account_of(login)) != share_mode::none ? t : nullptr;
}

std::string network_state::offer(std::uint32_t login)
{
    const std::string account = account_of(login);
    json_object *list = json_object_new_array();
    int of_login = 0;
    int of_account = 0;
    for (const auto &[id, t] : terminals_) {
        const share_mode reach = t->closed ? share_mode::none : t->reach(account);
        if (reach == share_mode::none)
            continue;
        const bool own = t->account == account;
        of_login += t->login == login ? 1 : 0;
        of_account += own ? 1 : 0;
        json_object *entry = json_object_new_object();
        // Another account's: its owner, and whether this one may type in it.
        json_object_object_add(entry, "owner", json_object_new_string(own ? "" : t->account.c_str()));
        json_object_object_add(entry, "write", json_object_new_boolean(reach == share_mode::write ? 1 : 0));
        json_object_object_add(entry, "reattach", json_object_new_string(t->reattach.c_str()));
        const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(t->started.time_since_epoch());
        json_object_object_add(entry, "started", json_object_new_int64(started.count()));
        json_object_object_add(entry, "cols", json_object_new_int(t->cols));
        json_object_object_add(entry, "rows", json_object_new_int(t->rows));
        json_object_object_add(entry, "title", json_object_new_string(t->title.c_str()));
        json_object_object_add(entry, "line", json_object_new_string(t->last_line.c_str()));
        json_object_object_add(entry, "places", json_object_new_int(static_cast<int>(t->viewers.size() + t->clients)));
        json_object_array_add(list, entry);
    }
    std::string text;
    if (json_object_array_length(list) > 0) {
        json_object *offer = json_object_new_object();
        json_object_object_add(offer, "type", json_object_new_string(page_protocol::DETACHED));
        json_object_object_add(offer, "terminals", json_object_get(list));
        json_object_object_add(offer, "more",
            json_object_new_boolean(of_login < opts.max_terminals && of_account < opts.max_account_terminals ? 1 : 0));
        text = json_object_to_json_string_ext(offer, JSON_C_TO_STRING_PLAIN);
        json_object_put(offer);
    }
    json_object_put(list);
    return text;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): held while it is erased
void network_state::close_terminal(std::shared_ptr<terminal> t, const std::string &why)
{
    if (t->closed)
        return;
    t->closed = true;
    t->grace_timer.cancel();
    by_token_.erase(t->reattach);
    terminals_.erase(t->id);
    link.request(frame_kind::close, t->id, "", [](const frame &) {});
    log_line("terminal " + std::to_string(t->id) + " closed: " + why);
}

void network_state::tell_pages(const terminal &t, const std::string &json)
{
    for (const viewer &v : t.viewers) {
        if (const auto page = v.page.lock())
            page->send_note(json);
    }
}

std::string network_state::sharing_note(const terminal &t, const std::string &account, const std::string &message) const
{
    std::string with;
    if (account == t.account) {
        for (const auto &[other, mode] : t.shares)
            with += (with.empty() ? "" : ", ") + other + (mode == share_mode::write ? " (may type)" : "");
    }
    const bool own = account == t.account;
    return note(page_protocol::SHARING,
        {{"owner", own ? "" : t.account}, {"write", !own && t.reach(account) == share_mode::write ? "yes" : ""},
            {"with", with}, {"message", message}});
}

void network_state::share_changed(const std::shared_ptr<terminal> &t, const std::string &account)
{
    const share_mode now = t->reach(account);
    for (const viewer &v : t->viewers) {
        const auto page = v.page.lock();
        const std::string of = page ? account_of(v.login) : "";
        if (of != t->account && of != account)
            continue;
        if (of == account && (now == share_mode::none || (now == share_mode::read && !v.read_only))) {
            page->send_note(note(page_protocol::ERROR,
                {{"message",
                    now == share_mode::none ? t->account + " stopped sharing this terminal."
                                            : t->account + " made this terminal view only. Reload to watch it."}}));
            page->close_after_sending();
        } else {
            page->send_note(sharing_note(*t, of, ""));
        }
    }
}

void network_state::share(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page,
    const std::string &account, share_mode mode)
{
    const std::string owner = account_of(page->login());
    // A name no account has, as the monitor would say of it: none goes to it
    // that does not fit its frame.
    if (account.empty() || account.size() > ACCOUNT_MOST || account.find('\0') != std::string::npos) {
        page->send_note(sharing_note(*t, owner, refusal_words(REFUSED_NO_SUCH_ACCOUNT)));
        return;
    }
    link.request(frame_kind::share, t->id, share_fields {page->login(), account, mode}.body(),
        [this, weak = std::weak_ptr(t), waiting = std::weak_ptr(page), owner, account, mode](const frame &f) {
            const auto kept = weak.lock();
            const auto asking = waiting.lock();
            if (!kept || !asking)
                return;
            const std::string message = f.kind != frame_kind::done ? refusal_words(f.body)
                : mode == share_mode::none                         ? "No longer shared with " + account + "."
                : mode == share_mode::write
                ? "Shared with " + account + ", who may type in it: it is in " + account + "'s list of terminals."
                : "Shared with " + account + ", who may watch it: it is in " + account + "'s list of terminals.";
            asking->send_note(sharing_note(*kept, owner, message));
        });
}

void network_state::detach(const std::shared_ptr<terminal> &t, const page_view *page)
{
    const viewer *leaving = t->viewer_of(page);
    const std::optional<std::size_t> drawn = leaving != nullptr ? std::optional(leaving->drawn) : std::nullopt;
    if (leaving != nullptr && leaving->shared)
        link.tell(frame_kind::share_view, t->id, share_view_fields {leaving->login, true, leaving->read_only}.body());
    std::erase_if(t->viewers, [page](const viewer &v) { return v.page.expired() || v.page.lock().get() == page; });
    link.tell(frame_kind::shown, t->id, t->shown() ? std::to_string(t->viewers.size()) : "");
    if (t->shown()) {
        report_consumed(t);  // it may have held the others back
        return;
    }
    // What the last page drew is not sent again: the next page that says
    // nothing of its own is sent what follows.
    if (drawn && *drawn > t->kept_from())
        t->kept.drop_front(std::min(*drawn, t->received) - t->kept_from());
    if (t->clients > 0)
        return;  // a terminal client shows it
    t->grace_timer.expires_after(std::chrono::seconds(opts.grace_seconds));
    t->grace_timer.async_wait([this, weak = std::weak_ptr(t)](boost::system::error_code ec) {
        const std::shared_ptr<terminal> kept = weak.lock();
        if (!ec && kept && !kept->shown() && kept->clients == 0)
            close_terminal(kept, "no page came back within the grace period");
    });
}

// A page that has drawn nothing yet is shown the screen as the output has
// drawn it, as the screen process keeps it, in place of the output that
// screen shows, which counts as drawn; one that has (a connection that
// broke), or one whose screen does not come, gets what it missed.
bool network_state::attach(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page, bool fresh,
    std::optional<std::uint64_t> drawn, bool read_only, const std::string &page_id)
{
    if (t->viewers.size() + t->clients >= CLIENTS_MOST) {
        log_line("terminal " + std::to_string(t->id) + " refused a page: it is shown in " +
            std::to_string(CLIENTS_MOST) + " places");
        page->send_note(note(page_protocol::ERROR,
            {{"message",
                "This terminal is open in " + std::to_string(CLIENTS_MOST) +
                    " places, as many as it may be. Close one of them, or open another terminal."}}));
        page->close_after_sending();
        return false;
    }
    t->grace_timer.cancel();
    const share_mode reach = t->reach(account_of(page->login()));
    viewer &v = t->viewers.emplace_back();
    v.page = page;
    v.read_only = read_only || reach != share_mode::write;  // a share to watch is watched, whatever is asked
    v.page_id = page_id;
    v.login = page->login();
    v.shared = account_of(v.login) != t->account;
    if (v.shared)
        link.tell(frame_kind::share_view, t->id, share_view_fields {v.login, false, v.read_only}.body());
    if (t->page_keys.count(page_id) == 0) {
        // A page new here: the least recently added count of a page that
        // shows it no longer makes room, past PAGES_KEPT.
        for (auto it = t->page_keys.begin(); t->page_keys.size() >= PAGES_KEPT && it != t->page_keys.end();) {
            const bool shown = std::any_of(t->viewers.begin(), t->viewers.end(),
                [&it](const viewer &other) { return other.page_id == it->first; });
            it = shown ? std::next(it) : t->page_keys.erase(it);
        }
        t->page_keys[page_id] = t->keys_relayed;
    }
    link.tell(frame_kind::shown, t->id, std::to_string(t->viewers.size()));
    if (fresh) {
        restore(t, page);
        return true;
    }
    // A page that comes back has drawn all it was sent, acknowledged or
    // not (its acknowledgements may have been lost with its connection):
    // that is not sent again. One whose place has left the keeping is shown
    // the screen; one that says nothing, or a place the stream never
    // reached, gets all that is kept.
    if (drawn && *drawn < t->kept_from()) {
        restore(t, page);
        return true;
    }
    const bool believed = drawn && *drawn >= t->kept_from() && *drawn <= t->received;
    v.drawn = believed ? *drawn : t->kept_from();
    ready(t, v, "");
    if (believed)
        report_consumed(t);
    return true;
}

void network_state::restore(const std::shared_ptr<terminal> &t, const std::shared_ptr<page_view> &page)
{
    viewer *asking = page ? t->viewer_of(page.get()) : nullptr;
    if (asking == nullptr)
        return;
    // What comes meanwhile waits in the keeping, and follows the screen.
    asking->restoring = true;
    asking->lagging = false;
    asking->drawn = t->kept_from();
    auto text = std::make_shared<std::string>();
    link.request(frame_kind::screen, t->id, "",
        [this, text, weak = std::weak_ptr(t), waiting = std::weak_ptr(page)](const frame &f) {
            if (f.kind == frame_kind::screen_piece) {
                // A screen larger than any should be is none: not a part of it.
                if (text->size() + f.body.size() > SCREEN_MOST)
                    text->assign(1, '\0');
                else if (text->empty() || text->front() != '\0')
                    *text += f.body;
                return;
            }
            const auto kept = weak.lock();
            const auto shown = waiting.lock();
            viewer *restored = kept && shown && !kept->closed ? kept->viewer_of(shown.get()) : nullptr;
            if (restored == nullptr || !restored->restoring)
                return;
            restored->restoring = false;
            // The screen shows the stream up to shows: what is kept before
            // it is drawn with it.
            const bool whole = !text->empty() && text->front() != '\0';
            const std::size_t shows = f.kind == frame_kind::screen_end && !f.body.empty() && whole ? f.numbers[0] : 0;
            if (shows < restored->drawn || shows > kept->received) {
                ready(kept, *restored, "");
                return;
            }
            restored->drawn = shows;
            ready(kept, *restored, *text);
            report_consumed(kept);
        });
}

// The page is told its terminal is there, shown its screen when it has
// drawn nothing, and sent what it missed.
void network_state::ready(const std::shared_ptr<terminal> &t, viewer &v, const std::string &screen) const
{
    const auto page = v.page.lock();
    if (!page)
        return;
    page->starts_at(v.drawn);  // everything after what was drawn goes to it
    v.written = v.drawn;
    v.last_drawn = std::chrono::steady_clock::now();
    page->send_note(note(page_protocol::READY,
        {{"reattach", t->reattach}, {"logout", token_mode() ? "" : "yes"}, {"position", std::to_string(v.drawn)},
            {"keys", std::to_string(t->page_keys[v.page_id])}, {"watching", v.read_only ? "yes" : ""}}));
    page->send_note(size_note(*t));
    if (v.shared || !t->shares.empty())
        page->send_note(sharing_note(*t, account_of(v.login), ""));
    if (!screen.empty())
        page->send_note(note(page_protocol::SCREEN, {{"data", screen}}));
    if (!daemon_up_)
        page->send_note(note(page_protocol::STATUS, {{"state", "reconnecting"}}));
    if (!t->not_started.empty())
        page->send_note(waiting_note(*t));
    v.next = t->received;
    if (v.drawn < t->received)
        page->send_output(t->kept.after(v.drawn - t->kept_from()));
}

void network_state::deliver(const std::shared_ptr<terminal> &t, const std::string &bytes)
{
    t->received += bytes.size();
    t->kept.push(bytes);
    for (viewer &v : t->viewers) {
        const auto page = v.page.lock();
        if (page && !v.restoring && !v.lagging) {
            page->send_output(bytes);
            v.next = t->received;
        }
    }
    trim(*t);
    if (t->viewers.size() > 1)
        check_lag(t);
}

void network_state::check_lag(const std::shared_ptr<terminal> &t)
{
    if (t->lag_check)
        return;
    t->lag_check = true;
    t->lag_timer.expires_after(LAG_TIME);
    t->lag_timer.async_wait([this, weak = std::weak_ptr(t)](boost::system::error_code ec) {
        const std::shared_ptr<terminal> kept = weak.lock();
        if (ec || !kept || kept->closed)
            return;
        kept->lag_check = false;
        trim(*kept);
        report_consumed(kept);
        if (kept->viewers.size() > 1 && kept->reported < kept->received)
            check_lag(kept);
    });
}

// A page that has drawn nothing of what it was sent for LAG_TIME, while
// others show the terminal, lags; what pages may still need stays kept:
// HISTORY before where the furthest behind of those that keep up has
// drawn, and from where a page waiting for its screen started.
void network_state::trim(terminal &t)
{
    const auto now = std::chrono::steady_clock::now();
    std::size_t keep = t.received;
    bool any = false;
    for (viewer &v : t.viewers) {
        if (!v.restoring && !v.lagging && v.next > v.drawn && now - v.last_drawn >= LAG_TIME && t.viewers.size() > 1) {
            v.lagging = true;
            log_line("terminal " + std::to_string(t.id) + ": a page has drawn nothing for " +
                std::to_string(LAG_TIME.count()) + " s; the others go on, and it is sent the screen once it draws");
        }
        if (v.restoring) {
            keep = std::min(keep, v.drawn);
            any = true;
        } else if (!v.lagging) {
            keep = std::min(keep, v.drawn > HISTORY ? v.drawn - HISTORY : 0);
            any = true;
        }
    }
    // While no page keeps up (a terminal client's alone draws it), what is
    // kept is bounded all the same: a page that comes is shown the screen.
    if (!any && t.kept.size() > KEPT_MOST)
        keep = t.received - KEPT_MOST;
    if ((any || t.kept.size() > KEPT_MOST) && keep > t.kept_from())
        t.kept.drop_front(keep - t.kept_from());
}

void network_state::input(
    const std::shared_ptr<terminal> &t, const page_view *page, const std::string &keys, std::optional<std::uint64_t> at)
{
    viewer *v = t->viewer_of(page);
    if (v == nullptr || v->read_only)
        return;  // a page that watches types nothing
    if (v->cols > 0 && (v->cols != t->cols || v->rows != t->rows))
        take_size(t, v->cols, v->rows);
    // Sent again after a reconnect: only what has not been passed on, by
    // the page's own count.
    std::uint64_t &counted = t->page_keys[v->page_id];
    std::size_t skip = 0;
    if (at && *at < counted)
        skip = static_cast<std::size_t>(std::min<std::uint64_t>(counted - *at, keys.size()));
    t->keys_relayed += keys.size() - skip;
    for (std::size_t from = skip; from < keys.size(); from += KEYS_PIECE) {
        const std::string piece = keys.substr(from, KEYS_PIECE);
        t->keys_in_flight += piece.size();
        counted += piece.size();
        link.request(frame_kind::relay, t->id, piece,
            [weak = std::weak_ptr(t), typist = v->page_id, size = piece.size(), end = counted](const frame &) {
                const std::shared_ptr<terminal> kept = weak.lock();
                if (!kept)
                    return;
                kept->keys_in_flight -= size;
                // The page that typed them is told, on each of its
                // connections; any page paused for the terminal's keys reads again.
                for (const viewer &shown : kept->viewers) {
                    if (const auto told = shown.page.lock())
                        told->keys_taken(shown.page_id == typist ? end : 0);
                }
            });
    }
}

void network_state::resize(const std::shared_ptr<terminal> &t, const page_view *page, unsigned cols, unsigned rows)
{
    viewer *v = t->viewer_of(page);
    if (v == nullptr)
        return;
    v->cols = static_cast<int>(cols);
    v->rows = static_cast<int>(rows);
    if (v->read_only) {
        if (const auto shown = v->page.lock())
            shown->send_note(size_note(*t));  // it shows the terminal at the terminal's size
        return;
    }
    take_size(t, v->cols, v->rows);
}

void network_state::take_size(const std::shared_ptr<terminal> &t, int cols, int rows)
{
    const bool changed = t->cols != cols || t->rows != rows;
    t->cols = cols;
    t->rows = rows;
    link.request(frame_kind::resize, t->id, std::to_string(cols) + "," + std::to_string(rows), [](const frame &) {});
    if (changed)
        tell_pages(*t, size_note(*t));
}

// A terminal's output, its end, or its refusal, as the monitor tells it.
void network_state::answered(const std::shared_ptr<terminal> &t, const frame &f)
{
    if (t->closed)
        return;
    if (f.kind == frame_kind::refused) {
        log_line("terminal " + std::to_string(t->id) + " refused: " + f.body);
        tell_pages(*t, note(page_protocol::ERROR, {{"message", refusal_words(f.body)}}));
        close_terminal(t, "refused");
        return;
    }
    if (!f.body.empty())
        deliver(t, f.body);
    if (f.kind == frame_kind::ended) {
        tell_pages(*t, note(page_protocol::ENDED, {{"message", "The shell has ended. Reload for a new one."}}));
        close_terminal(t, "the shell ended");
    }
}

void network_state::daemon_changed(std::uint32_t state)
{
    const bool up = state != DAEMON_DOWN;
    if (up == daemon_up_)
        return;
    daemon_up_ = up;
    for (const auto &[id, t] : terminals_) {
        tell_pages(*t,
            note(page_protocol::STATUS,
                {{"state", up ? "connected" : "reconnecting"}, {"shell", state == DAEMON_SAME ? "same" : "new"}}));
    }
}

// Acknowledgements are told to the monitor in pieces, so that a key's echo
// costs it no message: what waits is far less than any window, and a page
// that comes back says itself what it has drawn. A page that lagged, once
// it has drawn all it was sent, is shown the screen as it is by then.
void network_state::acknowledged(const std::shared_ptr<terminal> &t, const page_view *page, std::size_t bytes)
{
    viewer *v = t->viewer_of(page);
    if (v == nullptr || v->restoring)
        return;
    v->drawn = std::min(v->drawn + bytes, v->next);
    if (bytes > 0)
        v->last_drawn = std::chrono::steady_clock::now();
    if (v->lagging && v->drawn == v->next) {
        restore(t, v->page.lock());
        return;
    }
    trim(*t);
    report_consumed(t, CONSUMED_PIECE);
}

void network_state::output_written(const std::shared_ptr<terminal> &t, const page_view *page, std::size_t written)
{
    if (viewer *v = t->viewer_of(page); v != nullptr) {
        v->written = std::max(v->written, written);
        report_consumed(t, CONSUMED_PIECE);
    }
}

// Drawn output is consumed: up to what every page that keeps up has drawn.
// While a page's messages wait unread (its keystrokes wait for the
// terminal), its acknowledgements wait with them: what its connection has
// taken counts then, so that the shell's output never waits on keystrokes
// that wait on that output. While no page shows it, nothing is.
void network_state::report_consumed(const std::shared_ptr<terminal> &t, std::size_t least)
{
    std::size_t upto = t->received;
    bool any = false;
    for (const viewer &v : t->viewers) {
        const auto page = v.page.lock();
        if (!page || v.restoring || v.lagging)
            continue;
        upto = std::min(upto, page->reading_paused() ? std::max(v.drawn, v.written) : v.drawn);
        any = true;
    }
    if (!any || upto <= t->reported || upto - t->reported < least)
        return;
    link.tell(frame_kind::consumed, t->id, std::to_string(upto - t->reported));
    t->reported = upto;
}

}  // namespace vostrel::web
