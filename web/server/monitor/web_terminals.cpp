#include "web/server/monitor/web_terminals.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "include/constants.h"

#include "web/server/shared/terminal_size.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Output a terminal may have on its way to a page that has not drawn it
// (what the daemon may still send, and what it has sent that no page has
// drawn): a quarter of a second of what the page draws, within these.
// Nothing beyond it waits, so Ctrl-C on a slow link shows its prompt soon.
constexpr std::size_t WINDOW_FLOOR = std::size_t {64} * 1024;
constexpr std::size_t WINDOW_MOST = std::size_t {512} * 1024;
constexpr std::chrono::milliseconds WINDOW_TIME {250};
// A terminal client grants its output back in quarters of the window it
// asks for (vostrel-attach: 1 MiB): with one joined, the window is that.
constexpr std::size_t CLIENT_WINDOW = std::size_t {1} << 20;
constexpr std::chrono::milliseconds RATE_SAMPLE {100};  // the page's drawing is measured over at least this
constexpr milliseconds LOOKUP_RETRY_MOST {4000};  // the longest pause before watching again
// Output kept for a network process that may replace this one: what pages
// have not drawn yet, which the window bounds already.
constexpr std::size_t UNCONSUMED_MOST = std::size_t {1024} * 1024;
constexpr milliseconds SCREEN_WAIT {1000};  // for a page's screen: without it, it gets the output kept
// Output that waits for a network process that takes none (stopped, or
// slow) beyond this holds back every terminal's window until it has taken
// half: what goes to it stays bounded whoever draws the output.
constexpr std::size_t NETWORK_QUEUE_MOST = std::size_t {8} * 1024 * 1024;
constexpr milliseconds NETWORK_CHECK {100};
// The places a terminal may be shown at once: pages and terminal clients.
constexpr std::size_t PLACES_MOST = 8;
// A terminal client's terminal that nothing shows, as its shell would
// without vostrel-web: it ends after this.
constexpr std::chrono::seconds KEEP_DETACHED {IDLE_TIMEOUT};

}  // namespace

web_terminals::web_terminals(boost::asio::io_context &io, const options &opts, daemon_link &link, supervised &network,
    login_book &logins, screen_teller tell_screen)
    : io_(io), opts_(opts), link_(link), network_(network), logins_(logins), tell_screen_(std::move(tell_screen))
{
}

void web_terminals::open(const frame &f)
{
    const login_record *login = logins_.active(f.subject);
    if (login == nullptr) {
        log_line("refused a terminal for login " + std::to_string(f.subject) + ", which is not a login of now");
        refuse(f.id, REFUSED_NO_LOGIN);
        return;
    }
    // Where the person is, for the login records: as the network process
    // says (it alone sees the connection), and only ever as text there.
    std::string why;
    const std::uint32_t id = add(f.subject, login->account, f.body == LOCAL_CLIENT ? "" : f.body, why);
    if (id == 0) {
        refuse(f.id, why.c_str());
        return;
    }
    log_line("terminal " + std::to_string(id) + " opened for " + login->account);
    send(frame_kind::opened, f.id, id, terminals_.at(id).reattach);
    watch(id);
}

std::uint32_t web_terminals::add(
    std::uint32_t login, const std::string &account, const std::string &host, std::string &why)
{
    int count = 0;
    for (const auto &[id, t] : terminals_)
        count += login != 0 && t.login == login ? 1 : 0;
    const int of_account = this->of_account(account);
    if (count >= opts_.max_terminals || of_account >= opts_.max_account_terminals) {
        const bool login_full = count >= opts_.max_terminals;
        log_line("refused a terminal for " + log_shown(account) + ": " +
            (login_full ? "the login has " + std::to_string(count)
                        : "the account has " + std::to_string(of_account) + " in all, of all its clients"));
        why = login_full ? REFUSED_TOO_MANY_TERMINALS : REFUSED_ACCOUNT_TERMINALS;
        return 0;
    }
    const std::uint32_t id = ++next_terminal_;
    record &t = terminals_[id];
    t.login = login;
    t.account = account;
    t.host = host;
    t.window = WINDOW_FLOOR;
    t.session = random_hex(12);
    t.reattach = random_hex(16);
    return id;
}

std::uint32_t web_terminals::open_for_client(
    const std::string &account, bool root_only, const std::string &who, std::string &why)
{
    if (!link_.connected()) {
        why = REFUSED_DAEMON_GONE;
        return 0;
    }
    const std::uint32_t id = add(0, account, "", why);
    if (id == 0)
        return 0;
    record &t = terminals_.at(id);
    t.root_only = root_only;
    log_line(who + " opened terminal " + std::to_string(id) + " of " + log_shown(account));
    if (!root_only) {
        // Pages of the account list it, and may show it.
        send(frame_kind::known_terminal, 0, id, known_terminal_fields {0, account, t.reattach, 80, 24, 0, 0}.body());
    }
    watch(id);
    expire_later(id);
    return id;
}

std::uint32_t web_terminals::named(const std::string &account, const std::string &name) const
{
    return reach(account, name).id;
}

terminal_reach web_terminals::reach(const std::string &account, const std::string &name) const
{
    for (const auto &[id, t] : terminals_) {
        if (t.reattach != name)
            continue;
        if (t.account == account)
            return {id, true, true, t.account};
        const auto share = t.shares.find(account);
        if (share != t.shares.end())
            return {id, false, share->second == share_mode::write, t.account};
        break;
    }
    return {};
}

std::string web_terminals::name_of(std::uint32_t id) const
{
    const auto found = terminals_.find(id);
    return found == terminals_.end() ? "" : found->second.reattach;
}

std::vector<terminal_entry> web_terminals::list(const std::string &account) const
{
    std::vector<terminal_entry> entries;
    for (const auto &[id, t] : terminals_) {
        std::string sharing;
        if (t.account == account) {
            for (const auto &[with, mode] : t.shares)
                sharing +=
                    (sharing.empty() ? "shared with " : ", ") + with + (mode == share_mode::write ? " (writable)" : "");
        } else if (const auto share = t.shares.find(account); share != t.shares.end()) {
            sharing = "shared by " + t.account + (share->second == share_mode::write ? ", writable" : "");
        } else {
            continue;
        }
        entries.push_back({id, t.reattach, t.size, t.pages + t.clients.size(), t.started, t.title, sharing});
    }
    return entries;
}

bool web_terminals::join(
    std::uint32_t id, terminal_client &c, const std::string &account, bool read_only, std::string &why)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) {
        why = REFUSED_NO_SUCH_TERMINAL;
        return false;
    }
    record &t = found->second;
    if (t.pages + t.clients.size() >= PLACES_MOST) {
        log_line("terminal " + std::to_string(id) + " refused a terminal client: it is shown in " +
            std::to_string(PLACES_MOST) + " places");
        why = REFUSED_TOO_MANY_PLACES;
        return false;
    }
    joined &j = t.clients[&c];
    j.account = account;
    j.read_only = read_only;
    if (t.expiry)
        t.expiry->cancel();
    count_clients(id);
    grant(t);
    return true;
}

void web_terminals::leave(std::uint32_t id, terminal_client &c)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end() || found->second.clients.erase(&c) == 0)
        return;
    count_clients(id);
    grant(found->second);  // what it had not granted back counts as taken
    expire_later(id);
}

void web_terminals::count_clients(std::uint32_t id)
{
    const record &t = terminals_.at(id);
    if (!t.root_only)
        send(frame_kind::terminal_clients, 0, id, std::to_string(t.clients.size()));
}

void web_terminals::expire_later(std::uint32_t id)
{
    record &t = terminals_.at(id);
    if (t.login != 0 || t.pages > 0 || !t.clients.empty())
        return;  // a page's terminal is kept as its pages' grace says
    if (!t.expiry)
        t.expiry = std::make_unique<boost::asio::steady_timer>(io_);
    t.expiry->expires_after(KEEP_DETACHED);
    t.expiry->async_wait([this, id](error_code ec) {
        const auto found = terminals_.find(id);
        if (!ec && found != terminals_.end() && found->second.pages == 0 && found->second.clients.empty())
            close_terminal(id);
    });
}

void web_terminals::client_input(
    std::uint32_t id, terminal_client &c, const std::string &keys, std::function<void(const std::string &error)> done)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) {
        done(REFUSED_NO_SUCH_TERMINAL);
        return;
    }
    record &t = found->second;
    const auto place = t.clients.find(&c);
    if (place == t.clients.end() || place->second.read_only) {
        done(REFUSED_READ_ONLY);
        return;
    }
    if (!link_.connected()) {
        done(REFUSED_DAEMON_GONE);
        return;
    }
    t.keys_position += keys.size();
    queue_keys(id, t, keys, {0, 0, 0, std::move(done)});
}

void web_terminals::queue_keys(std::uint32_t id, record &t, const std::string &keys, pending_relay r)
{
    t.input.push(keys);
    t.keys_received += keys.size();
    r.ends_at = t.keys_received;
    t.relays.push_back(std::move(r));
    answer_relays(t, false);  // an empty one at once
    send_keys(id);
}

void web_terminals::client_size(
    std::uint32_t id, bool read_only, const std::string &size, std::function<void(const std::string &error)> done)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) {
        done(REFUSED_NO_SUCH_TERMINAL);
        return;
    }
    record &t = found->second;
    if (read_only) {
        done("");  // one that watches shows the terminal at its size
        return;
    }
    t.size = size;
    if (!t.root_only) {
        tell_screen_(frame_kind::client_size, PAGE_SCREEN | id, t.size);
        send(frame_kind::terminal_size, 0, id, t.size);
    }
    if (!t.watched) {
        done("");  // set once the watch stands
        return;
    }
    link_.request("wsize", t.size, t.session, account_of(t),
        [done = std::move(done)](const answer *a) { done(a == nullptr ? REFUSED_DAEMON_GONE : a->error); });
}

void web_terminals::client_granted(std::uint32_t id, terminal_client &c, std::size_t bytes)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end())
        return;
    const auto place = found->second.clients.find(&c);
    if (place == found->second.clients.end())
        return;
    place->second.outstanding -= std::min(bytes, place->second.outstanding);
    grant(found->second);
}

void web_terminals::client_screen(std::uint32_t id, std::function<void(const std::string &screen)> done)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end() || found->second.root_only) {
        done("");
        return;
    }
    record &t = found->second;
    const std::uint32_t number = ++next_screen_ask_;
    t.asks.push_back({number, 0, 0, t.sent, false, std::move(done), ""});
    tell_screen_(frame_kind::client_screen, PAGE_SCREEN | id, std::to_string(number));
    later_screen(id, number);
}

void web_terminals::grant_later()
{
    if (network_check_)
        return;
    network_check_ = std::make_unique<boost::asio::steady_timer>(io_, NETWORK_CHECK);
    network_check_->async_wait([this](error_code ec) {
        network_check_.reset();
        if (ec)
            return;
        if (network_.waiting() > NETWORK_QUEUE_MOST / 2) {
            grant_later();
            return;
        }
        for (auto &[id, t] : terminals_)
            grant(t);
    });
}

std::string web_terminals::take_kept(std::uint32_t id)
{
    const auto found = terminals_.find(id);
    return found == terminals_.end() ? "" : std::exchange(found->second.kept, "");
}

void web_terminals::close_for_client(std::uint32_t id)
{
    close_terminal(id);
}

// A terminal the network process may name: none of root's that root's
// terminal client opened, which it never learns of.
std::map<std::uint32_t, web_terminals::record>::iterator web_terminals::of_network(std::uint32_t id)
{
    const auto found = terminals_.find(id);
    return found == terminals_.end() || found->second.root_only ? terminals_.end() : found;
}

void web_terminals::close(const frame &f)
{
    if (of_network(f.subject) != terminals_.end())
        close_terminal(f.subject);
    send(frame_kind::done, f.id, f.subject, "");
}

void web_terminals::shown(const frame &f)
{
    const auto found = of_network(f.subject);
    if (found == terminals_.end())
        return;
    record &t = found->second;
    t.pages = static_cast<std::size_t>(f.numbers[0]);
    if (t.pages > 0 && t.expiry)
        t.expiry->cancel();
    grant(t);
    expire_later(f.subject);
}

// A page has drawn output: it leaves the monitor's keeping, and the watch's
// window gets it back.
void web_terminals::consumed(const frame &f)
{
    const auto found = of_network(f.subject);
    if (found == terminals_.end())
        return;
    record &t = found->second;
    const std::size_t drawn = t.unconsumed.drop_front(f.numbers[0]);
    t.drawn += drawn;
    measure_drawing(t, drawn);
    grant(t);
}

// The rate at which pages draw the terminal's output, over samples of at
// least RATE_SAMPLE, sets its window. A page that draws slowly, or has
// little to draw, gets the floor: a flood then widens it within a sample.
void web_terminals::measure_drawing(record &t, std::size_t drawn)
{
    const auto now = clock_type::now();
    t.sample_bytes += drawn;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - t.sample_start);
    if (elapsed < RATE_SAMPLE)
        return;
    const std::size_t in_window =
        t.sample_bytes * static_cast<std::size_t>(WINDOW_TIME.count()) / static_cast<std::size_t>(elapsed.count());
    t.window = std::clamp(in_window, WINDOW_FLOOR, WINDOW_MOST);
    t.sample_start = now;
    t.sample_bytes = 0;
}

// What may be ahead of the terminal's clients: what the daemon may still
// send, and the most that one of them has not drawn. Pages count while one
// shows it, or while no terminal client does.
std::size_t web_terminals::ahead(const record &t) const
{
    std::size_t most = t.pages > 0 || t.clients.empty() ? t.unconsumed.size() : 0;
    for (const auto &[client, j] : t.clients)
        most = std::max(most, j.outstanding);
    return t.credit + most;
}

// Grants the watch what its window has room for, in pieces of an eighth.
void web_terminals::grant(record &t)
{
    if (!t.root_only && network_.waiting() > NETWORK_QUEUE_MOST) {
        grant_later();
        return;
    }
    const std::size_t window = t.clients.empty() ? t.window : std::max(t.window, CLIENT_WINDOW);
    const std::size_t ahead = this->ahead(t);
    if (!t.watched || ahead >= window || window - ahead < window / 8)
        return;
    const std::size_t more = window - ahead;
    t.credit += more;
    link_.request(CMD_GRANT, std::to_string(more), t.session, account_of(t), [](const answer *) {});
}

// The network process asks for a page's terminal's screen.
void web_terminals::ask_screen(const frame &f)
{
    const auto found = of_network(f.subject);
    if (found == terminals_.end()) {
        send(frame_kind::screen_end, f.id, f.subject, "");
        return;
    }
    record &t = found->second;
    const std::uint32_t number = ++next_screen_ask_;
    t.asks.push_back({number, f.id, network_.generation(), t.sent, false, nullptr, ""});
    tell_screen_(frame_kind::client_screen, PAGE_SCREEN | f.subject, std::to_string(number));
    later_screen(f.subject, number);
}

void web_terminals::end_screen(std::uint32_t id, const screen_ask &ask, const std::string &shows)
{
    if (ask.to_client) {
        if (!ask.given_up)
            ask.to_client(shows.empty() ? "" : ask.text);
    } else if (!ask.given_up && ask.generation == network_.generation()) {
        send(frame_kind::screen_end, ask.request, id, shows);
    }
}

void web_terminals::later_screen(std::uint32_t id, std::uint32_t number)
{
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, SCREEN_WAIT);
    timer->async_wait([this, timer, id, number](error_code) {
        const auto found = terminals_.find(id);
        if (found == terminals_.end())
            return;
        for (auto &ask : found->second.asks) {
            if (ask.number == number && !ask.given_up) {
                end_screen(id, ask, "");
                ask.given_up = true;
            }
        }
    });
}

void web_terminals::from_screen(std::uint32_t id, const frame &f)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end())
        return;
    record &t = found->second;
    if (f.kind == frame_kind::screen_title) {
        t.title = f.body;
        send(frame_kind::terminal_title, 0, id, t.title);
    } else if (f.kind == frame_kind::screen_line) {
        t.last_line = f.body;
        send(frame_kind::terminal_line, 0, id, t.last_line);
    } else if (f.kind == frame_kind::client_screen_piece && !t.asks.empty()) {
        auto &ask = t.asks.front();
        if (ask.to_client)
            ask.text += f.body;
        else if (!ask.given_up && ask.generation == network_.generation())
            send(frame_kind::screen_piece, ask.request, id, f.body);
    } else if (f.kind == frame_kind::client_screen_end) {
        while (!t.asks.empty()) {
            const screen_ask ask = t.asks.front();
            t.asks.pop_front();
            const bool this_one = ask.number == f.numbers[0];
            end_screen(id, ask, this_one ? std::to_string(ask.shows) : "");
            if (this_one)
                break;
        }
    }
}

void web_terminals::screen_lost()
{
    for (auto &[id, t] : terminals_) {
        for (const auto &ask : t.asks)
            end_screen(id, ask, "");
        t.asks.clear();
    }
}

void web_terminals::tell_known()
{
    for (auto &[id, t] : terminals_) {
        if (t.root_only)
            continue;
        const auto size = clamped_size(t.size).value_or(std::make_pair(80, 24));
        send(frame_kind::known_terminal, 0, id,
            known_terminal_fields {t.login, t.account, t.reattach, size.first, size.second, t.drawn, t.keys_position}
                .body());
        if (!t.clients.empty())
            send(frame_kind::terminal_clients, 0, id, std::to_string(t.clients.size()));
        if (!t.title.empty())
            send(frame_kind::terminal_title, 0, id, t.title);
        if (!t.last_line.empty())
            send(frame_kind::terminal_line, 0, id, t.last_line);
        if (!t.not_started.empty())
            send(frame_kind::not_started, 0, id, t.not_started);
        for (const auto &[account, mode] : t.shares)
            tell_share(id, account, mode);
        const std::string kept = t.unconsumed.take_all();
        send_in_pieces(kept, [this, id = id](const std::string &piece) { send(frame_kind::output, 0, id, piece); });
        t.unconsumed.push(kept);
        t.sent = t.drawn + kept.size();
        for (auto &ask : t.asks)
            ask.given_up = ask.given_up || !ask.to_client;  // the process that asked has gone
    }
}

int web_terminals::of_account(const std::string &account) const
{
    int count = 0;
    for (const auto &[id, t] : terminals_)
        count += t.account == account ? 1 : 0;
    return count;
}

bool web_terminals::shown_of_login(std::uint32_t login) const
{
    for (const auto &[id, t] : terminals_) {
        if (t.login == login && t.pages > 0)
            return true;
    }
    return false;
}

// The login's own pages have gone by now (a grace period after its end):
// a terminal that another place still shows (a page of another login, a
// terminal client, an account it is shared with) is no longer the login's
// but the account's alone, and ends once nothing shows it, as a terminal
// client's does. The rest end at once.
void web_terminals::close_of_login(std::uint32_t login)
{
    std::vector<std::uint32_t> ending;
    for (auto &[id, t] : terminals_) {
        if (t.login != login)
            continue;
        if (t.pages == 0 && t.clients.empty()) {
            ending.push_back(id);
            continue;
        }
        t.login = 0;
        log_line("terminal " + std::to_string(id) + " outlives login " + std::to_string(login) + ": it is shown in " +
            std::to_string(t.pages + t.clients.size()) + " other places");
    }
    for (const std::uint32_t id : ending)
        close_terminal(id);
}

void web_terminals::watch(std::uint32_t id)
{
    record &t = terminals_.at(id);
    if (!link_.connected())
        return;  // once the daemon is back
    // What no page has drawn yet, from a watch before this one, counts.
    t.credit = t.window > t.unconsumed.size() ? t.window - t.unconsumed.size() : 0;
    t.watched = false;
    t.watch = link_.watch(
        t.session, account_of(t), t.credit, t.host, [this, id](const answer &a) { streamed(id, a); },
        [this, id](const answer *a) { watch_answered(id, a); });
}

void web_terminals::watch_answered(std::uint32_t id, const answer *a)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end() || a == nullptr)
        return;  // closed meanwhile, or the daemon has gone: watched again once it is back
    record &t = found->second;
    const bool lookup_failed = a->error == REFUSED_LOOKUP_FAILED;
    if (lookup_failed || a->error.rfind(REFUSED_NOT_STARTED, 0) == 0) {
        // The daemon could not read the account database, or start the
        // shell (out of descriptors, processes, pseudo-terminals): both
        // pass, so the terminal stays, with its keys, and is watched again
        // later. A shell that did not start is the page's to know.
        if (t.retry_delay == milliseconds(0)) {
            log_line("terminal " + std::to_string(id) +
                (lookup_failed ? ": the daemon could not look up its account; trying again"
                               : ": its shell could not be started (" + a->error + "); trying again"));
        }
        if (!lookup_failed && t.not_started != a->error && !t.root_only) {
            t.not_started = a->error;
            send(frame_kind::not_started, 0, id, a->error);
        }
        t.retry_delay = std::min(std::max(t.retry_delay * 2, milliseconds(100)), LOOKUP_RETRY_MOST);
        later(id, t.retry_delay, [this, id] { watch(id); });
        return;
    }
    if (!a->error.empty()) {
        refuse_terminal(id, a->error);
        return;
    }
    if (!t.not_started.empty()) {
        t.not_started.clear();
        if (!t.root_only)
            send(frame_kind::not_started, 0, id, "");
    }
    t.retry_delay = milliseconds(0);
    t.watched = true;
    grant(t);  // a terminal client joined meanwhile widens the window
    // Set again whenever the shell may be a new one (the daemon restarted).
    link_.request("wsize", t.size, t.session, account_of(t), [](const answer *) {});
    send_keys(id);
}

void web_terminals::streamed(std::uint32_t id, const answer &a)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end())
        return;
    record &t = found->second;
    t.credit -= std::min(t.credit, a.output.size());
    t.sent += a.output.size();
    record_output(id, t, a.output);
    // A stream that ends refused had no shell (the host's PAM refused the
    // account): what the terminal showed, then the refusal.
    const bool refused = a.ended && !a.error.empty();
    if (!t.root_only) {
        keep_unconsumed(t, a.output);
        send(a.ended && !refused ? frame_kind::ended : frame_kind::output, 0, id, a.output);
        if (!a.output.empty())
            tell_screen_(frame_kind::client_output, PAGE_SCREEN | id, a.output);
    } else if (t.clients.empty()) {
        t.kept += a.output;  // bounded by the window: nothing grants it back meanwhile
    }
    if (!a.output.empty()) {
        for (auto &[client, j] : t.clients) {
            j.outstanding += a.output.size();
            client->output(a.output);
        }
    }
    if (refused)
        refuse_terminal(id, a.error);
    else if (a.ended)
        forget_terminal(id);
}

void web_terminals::later(std::uint32_t id, milliseconds delay, std::function<void()> then)
{
    record &t = terminals_.at(id);
    if (!t.timer)
        t.timer = std::make_unique<boost::asio::steady_timer>(io_);
    t.timer->expires_after(delay);
    t.timer->async_wait([this, id, then = std::move(then)](error_code ec) {
        if (!ec && terminals_.count(id) != 0)
            then();
    });
}

void web_terminals::send_keys(std::uint32_t id)
{
    record &t = terminals_.at(id);
    if (!t.watched)
        return;
    const std::string piece = t.input.next(clock_type::now());
    if (piece.empty()) {
        if (t.input.waiting_to_retry())
            later(id, std::chrono::duration_cast<milliseconds>(t.input.retry_at() - clock_type::now()),
                [this, id] { send_keys(id); });
        return;
    }
    const std::string watch = t.watch;
    link_.request(CMD_INPUT, piece, t.session, account_of(t), [this, id, watch, size = piece.size()](const answer *a) {
        const auto found = terminals_.find(id);
        if (found == terminals_.end() || found->second.watch != watch)
            return;  // closed, or its keys dropped with the watch they were for
        record &kept = found->second;
        if (a != nullptr && a->error == REFUSED_INPUT_FULL) {
            kept.input.refused(clock_type::now());
        } else if (a != nullptr && a->error.empty()) {
            kept.input.taken();
            kept.keys_taken += size;
            answer_relays(kept, false);
        } else {
            drop_keys(kept);
            return;
        }
        send_keys(id);
    });
}

void web_terminals::answer_relays(record &t, bool dropping, const char *why)
{
    while (!t.relays.empty() && (dropping || t.relays.front().ends_at <= t.keys_taken)) {
        const pending_relay r = std::move(t.relays.front());
        t.relays.pop_front();
        if (r.to_client)
            r.to_client(dropping ? why : "");
        else if (r.generation == network_.generation())
            send(dropping ? frame_kind::refused : frame_kind::done, r.id, 0, dropping ? REFUSED_DAEMON_GONE : "");
    }
}

void web_terminals::drop_keys(record &t)
{
    t.input = {};
    t.keys_taken = t.keys_received;
    answer_relays(t, true);
}

void web_terminals::daemon_changed(bool up)
{
    for (auto &[id, t] : terminals_) {
        if (up) {
            watch(id);
        } else {
            t.watch.clear();
            t.watched = false;
            drop_keys(t);
        }
    }
}

void web_terminals::close_terminal(std::uint32_t id)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end())
        return;
    if (!found->second.watch.empty() && link_.connected())
        link_.request(CMD_CLOSE, "", found->second.session, account_of(found->second), [](const answer *) {});
    forget_terminal(id);
}

void web_terminals::refuse_terminal(std::uint32_t id, const std::string &reason)
{
    log_line("terminal " + std::to_string(id) + " refused: " + reason);
    if (!terminals_.at(id).root_only)
        send(frame_kind::refused, 0, id, reason);
    forget_terminal(id, reason);
}

void web_terminals::forget_terminal(std::uint32_t id, const std::string &why)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end())
        return;
    link_.unwatch(found->second.watch);
    // A terminal client's keys for a shell that ended go with it, as its
    // end says; or as the refusal that ended it says.
    answer_relays(found->second, true, why.c_str());
    for (const auto &ask : found->second.asks)
        end_screen(id, ask, "");
    if (!found->second.root_only)
        tell_screen_(frame_kind::client_gone, PAGE_SCREEN | id, "");
    for (const auto &[account, mode] : found->second.shares)
        audit_line("terminal " + std::to_string(id) + " of " + found->second.account + " ended, and its share with " +
            account + " with it");
    std::vector<terminal_client *> clients;
    for (const auto &[client, j] : found->second.clients)
        clients.push_back(client);
    terminals_.erase(found);
    for (terminal_client *client : clients)
        client->ended(why);
}

void web_terminals::forward(const frame &f)
{
    const auto found = of_network(f.subject);
    if (found == terminals_.end()) {
        log_line("refused a message for terminal " + std::to_string(f.subject) + ", which is not open");
        refuse(f.id, REFUSED_NO_TERMINAL);
        return;
    }
    record &t = found->second;
    const bool is_relay = f.kind == frame_kind::relay;
    if (is_relay)
        t.keys_position += f.body.size();
    // Keys typed while the daemon is down would reach a shell that no page
    // has shown yet, the one its restart starts: they go nowhere, and the
    // page says so.
    if (is_relay && !link_.connected()) {
        send(frame_kind::done, f.id, f.subject, "");
        return;
    }
    if (is_relay) {
        queue_keys(f.subject, t, f.body, {f.id, network_.generation(), 0, nullptr});
        return;
    }
    t.size = size_text({f.cols, f.rows});
    tell_screen_(frame_kind::client_size, PAGE_SCREEN | f.subject, t.size);
    if (!t.watched) {
        send(frame_kind::done, f.id, f.subject, "");  // set once the watch stands
        return;
    }
    const std::uint32_t generation = network_.generation();
    link_.request("wsize", t.size, t.session, account_of(t),
        [this, id = f.id, terminal = f.subject, generation](const answer *a) {
            if (generation != network_.generation())
                return;
            if (a == nullptr)
                refuse(id, REFUSED_DAEMON_GONE);
            else
                send(frame_kind::done, id, terminal, "");
        });
}

void web_terminals::tell_share(std::uint32_t id, const std::string &account, share_mode mode)
{
    send(frame_kind::terminal_share, 0, id, terminal_share_fields {account, mode}.body());
}

// One file a terminal, named by its account, start and number, made anew
// (never one that is there); written as the output comes, a line an output.
void web_terminals::record_output(std::uint32_t id, record &t, const std::string &output)
{
    if (opts_.record_dir.empty() || output.empty())
        return;
    std::string why;
    if (!t.recording_tried) {
        t.recording_tried = true;
        std::string name = t.account;
        for (char &ch : name)
            ch = isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '-' || ch == '_' ? ch : '_';
        char started[32];
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        strftime(started, sizeof started, "%Y%m%d-%H%M%S", localtime_r(&now, &local));
        const std::string path = opts_.record_dir + "/" + name + "-" + started + "-" + std::to_string(id) + ".cast";
        const auto size = clamped_size(t.size).value_or(std::make_pair(80, 24));
        t.recorded = std::make_unique<vostrel::recording>();
        if (!t.recorded->open(path, size.first, size.second, why)) {
            log_line("terminal " + std::to_string(id) + " is not recorded: " + why);
            t.recorded.reset();
            return;
        }
        log_line("terminal " + std::to_string(id) + " of " + log_shown(t.account) + " is recorded in " + path);
    }
    if (t.recorded && !t.recorded->output(output, why)) {
        log_line("the recording of terminal " + std::to_string(id) + " stops: " + why);
        t.recorded.reset();
    }
}

void web_terminals::keep_unconsumed(record &t, const std::string &output)
{
    if (output.empty())
        return;
    t.unconsumed.push(output);
    if (t.unconsumed.size() > UNCONSUMED_MOST)
        t.drawn += t.unconsumed.drop_front(t.unconsumed.size() - UNCONSUMED_MOST);  // past, for positions
}

}  // namespace vostrel::web
