#include "web/server/monitor/web_terminals.h"

#include <algorithm>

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
constexpr std::chrono::milliseconds RATE_SAMPLE {100};  // the page's drawing is measured over at least this
constexpr milliseconds LOOKUP_RETRY_MOST {4000};  // the longest pause before watching again
// Output kept for a network process that may replace this one: what pages
// have not drawn yet, which the window bounds already.
constexpr std::size_t UNCONSUMED_MOST = std::size_t {1024} * 1024;
constexpr milliseconds SCREEN_WAIT {1000};  // for a page's screen: without it, it gets the output kept

}  // namespace

web_terminals::web_terminals(boost::asio::io_context &io, const options &opts, daemon_link &link, supervised &network,
    login_book &logins, std::function<int(const std::string &)> client_terminals, screen_teller tell_screen)
    : io_(io), opts_(opts), link_(link), network_(network), logins_(logins),
      client_terminals_(std::move(client_terminals)), tell_screen_(std::move(tell_screen))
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
    int count = 0;
    for (const auto &[id, t] : terminals_)
        count += t.login == f.subject ? 1 : 0;
    const int of_account = this->of_account(login->account) + client_terminals_(login->account);
    if (count >= opts_.max_terminals || of_account >= opts_.max_account_terminals) {
        const bool login_full = count >= opts_.max_terminals;
        log_line("refused a terminal for " + login->account + ": " +
            (login_full
                    ? "the login has " + std::to_string(count)
                    : "the account has " + std::to_string(of_account) + " in all its logins and its terminal clients"));
        refuse(f.id, login_full ? REFUSED_TOO_MANY_TERMINALS : REFUSED_ACCOUNT_TERMINALS);
        return;
    }
    const std::uint32_t id = ++next_terminal_;
    record &t = terminals_[id];
    t.login = f.subject;
    // Where the person is, for the login records: as the network process
    // says (it alone sees the connection), and only ever as text there.
    t.host = f.body == LOCAL_CLIENT ? "" : f.body;
    t.window = WINDOW_FLOOR;
    t.session = random_hex(12);
    t.reattach = random_hex(16);
    log_line("terminal " + std::to_string(id) + " opened for " + login->account);
    send(frame_kind::opened, f.id, id, t.reattach);
    watch(id);
}

void web_terminals::close(const frame &f)
{
    close_terminal(f.subject);
    send(frame_kind::done, f.id, f.subject, "");
}

void web_terminals::shown(const frame &f)
{
    if (const auto found = terminals_.find(f.subject); found != terminals_.end())
        found->second.shown = !f.body.empty();
}

// A page has drawn output: it leaves the monitor's keeping, and the watch's
// window gets it back.
void web_terminals::consumed(const frame &f)
{
    const auto found = terminals_.find(f.subject);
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

// Grants the watch what its window has room for, in pieces of an eighth.
void web_terminals::grant(record &t)
{
    const std::size_t ahead = t.credit + t.unconsumed.size();
    if (!t.watched || ahead >= t.window || t.window - ahead < t.window / 8)
        return;
    const std::size_t more = t.window - ahead;
    t.credit += more;
    link_.request(CMD_GRANT, std::to_string(more), t.session, account_of(t), [](const answer *) {});
}

// The network process asks for a page's terminal's screen.
void web_terminals::ask_screen(const frame &f)
{
    const auto found = terminals_.find(f.subject);
    if (found == terminals_.end()) {
        send(frame_kind::screen_end, f.id, f.subject, "");
        return;
    }
    record &t = found->second;
    const std::uint32_t number = ++next_screen_ask_;
    t.asks.push_back({number, f.id, network_.generation(), t.sent});
    tell_screen_(frame_kind::client_screen, PAGE_SCREEN | f.subject, std::to_string(number));
    later_screen(f.subject, number);
}

void web_terminals::end_screen(std::uint32_t id, const screen_ask &ask, const std::string &shows)
{
    if (!ask.given_up && ask.generation == network_.generation())
        send(frame_kind::screen_end, ask.request, id, shows);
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
        const auto &ask = t.asks.front();
        if (!ask.given_up && ask.generation == network_.generation())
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
        const auto size = clamped_size(t.size).value_or(std::make_pair(80, 24));
        send(frame_kind::known_terminal, 0, id,
            known_terminal_fields {t.login, t.reattach, size.first, size.second, t.drawn, t.keys_position}.body());
        if (!t.title.empty())
            send(frame_kind::terminal_title, 0, id, t.title);
        if (!t.last_line.empty())
            send(frame_kind::terminal_line, 0, id, t.last_line);
        if (!t.not_started.empty())
            send(frame_kind::not_started, 0, id, t.not_started);
        const std::string kept = t.unconsumed.take_all();
        send_in_pieces(kept, [this, id = id](const std::string &piece) { send(frame_kind::output, 0, id, piece); });
        t.unconsumed.push(kept);
        t.sent = t.drawn + kept.size();
        for (auto &ask : t.asks)
            ask.given_up = true;  // the process that asked has gone
    }
}

int web_terminals::of_account(const std::string &account) const
{
    int count = 0;
    for (const auto &[id, t] : terminals_) {
        const login_record *owner = logins_.find(t.login);
        count += owner != nullptr && owner->account == account ? 1 : 0;
    }
    return count;
}

bool web_terminals::shown_of_login(std::uint32_t login) const
{
    for (const auto &[id, t] : terminals_) {
        if (t.login == login && t.shown)
            return true;
    }
    return false;
}

void web_terminals::close_of_login(std::uint32_t login)
{
    std::vector<std::uint32_t> ending;
    for (const auto &[id, t] : terminals_) {
        if (t.login == login)
            ending.push_back(id);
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
        if (!lookup_failed && t.not_started != a->error) {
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
        send(frame_kind::not_started, 0, id, "");
    }
    t.retry_delay = milliseconds(0);
    t.watched = true;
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
    keep_unconsumed(t, a.output);
    t.sent += a.output.size();
    // A stream that ends refused had no shell (the host's PAM refused the
    // account): what the terminal showed, then the refusal.
    const bool refused = a.ended && !a.error.empty();
    send(a.ended && !refused ? frame_kind::ended : frame_kind::output, 0, id, a.output);
    if (!a.output.empty())
        tell_screen_(frame_kind::client_output, PAGE_SCREEN | id, a.output);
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

void web_terminals::answer_relays(record &t, bool dropping)
{
    while (!t.relays.empty() && (dropping || t.relays.front().ends_at <= t.keys_taken)) {
        const pending_relay r = t.relays.front();
        t.relays.pop_front();
        if (r.generation == network_.generation())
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
    send(frame_kind::refused, 0, id, reason);
    forget_terminal(id);
}

void web_terminals::forget_terminal(std::uint32_t id)
{
    const auto found = terminals_.find(id);
    if (found == terminals_.end())
        return;
    link_.unwatch(found->second.watch);
    answer_relays(found->second, true);
    for (const auto &ask : found->second.asks)
        end_screen(id, ask, "");
    tell_screen_(frame_kind::client_gone, PAGE_SCREEN | id, "");
    terminals_.erase(found);
}

void web_terminals::forward(const frame &f)
{
    const auto found = terminals_.find(f.subject);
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
        t.input.push(f.body);
        t.keys_received += f.body.size();
        t.relays.push_back({f.id, network_.generation(), t.keys_received});
        answer_relays(t, false);  // an empty one at once
        send_keys(f.subject);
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

void web_terminals::keep_unconsumed(record &t, const std::string &output)
{
    if (output.empty())
        return;
    t.unconsumed.push(output);
    if (t.unconsumed.size() > UNCONSUMED_MOST)
        t.drawn += t.unconsumed.drop_front(t.unconsumed.size() - UNCONSUMED_MOST);  // past, for positions
}

}  // namespace vostrel::web
