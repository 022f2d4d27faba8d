/*
 * Keeps the logins in a map keyed by a growing id, which is never used twice for two logins. A
 * login leaves the map in one of two ways: end_login drops it at once, while logout marks it and
 * lets a timer drop it after the grace; both finish in close_login. Requests that come as frames
 * are answered on network_ with done or refused, carrying the frame's id.
 */
#include "web/server/monitor/login_book.h"

#include "web/server/shared/web_log.h"

namespace vostrel::web {

login_book::login_book(boost::asio::io_context &io, const options &opts, supervised &network,
    std::function<bool(std::uint32_t)> shown, std::function<void(std::uint32_t)> close_terminals)
    : io_(io), opts_(opts), network_(network), shown_(std::move(shown)), close_terminals_(std::move(close_terminals))
{
}

void login_book::add_token_login()
{
    logins_[++next_login_].account = opts_.account;
}

std::uint32_t login_book::add(
    const std::string &account, pid_t holder, std::unique_ptr<boost::asio::local::stream_protocol::socket> session)
{
    const std::uint32_t id = ++next_login_;
    login_record &login = logins_[id];
    login.account = account;
    login.holder = holder;
    login.session = std::move(session);
    return id;
}

// Ends at most one login. With a cap of 3 and logins 2, 5 and 7, where a page shows 2, login 5
// goes. Logged-out logins don't count, and the token's login is never the one ended.
bool login_book::make_room(const std::string &account)
{
    std::vector<std::uint32_t> of_account;
    for (const auto &[id, login] : logins_) {
        if (!login.logged_out && login.account == account)
            of_account.push_back(id);
    }
    if (of_account.size() < static_cast<std::size_t>(opts_.max_account_logins))
        return true;
    for (const std::uint32_t id : of_account) {  // oldest first: ids grow
        if (!shown_(id) && id != token_login()) {
            end_login(id);
            return true;
        }
    }
    return false;
}

const login_record *login_book::active(std::uint32_t id) const
{
    const auto found = logins_.find(id);
    return found == logins_.end() || found->second.logged_out ? nullptr : &found->second;
}

std::size_t login_book::active_count() const
{
    std::size_t count = 0;
    for (const auto &[id, login] : logins_)
        count += login.logged_out ? 0 : 1;
    return count;
}

void login_book::end_login(std::uint32_t id)
{
    // Logged before close_login, which erases the record that holds the account.
    log_line("login " + std::to_string(id) + " of " + logins_.at(id).account +
        " has ended: a newer login of the account took its place");
    close_login(id);
    network_.send(frame_kind::login_ended, 0, id, "");
}

void login_book::close_login(std::uint32_t id)
{
    close_terminals_(id);
    logins_.erase(id);
}

void login_book::keep_login(const frame &f)
{
    const auto found = logins_.find(f.subject);
    keep_login_fields kept = keep_login_fields::from(f);
    const bool fits = !kept.cookie.empty() && !kept.page_secret.empty();
    // token_login() is 0 outside token mode, so a subject of 0 must not pass for the token's
    // login.
    const bool is_token = f.subject == token_login() && f.subject != 0;
    if (found == logins_.end() || found->second.logged_out || !fits || (is_token && token_used_)) {
        log_line("refused to keep a cookie for login " + std::to_string(f.subject));
        network_.send(frame_kind::refused, f.id, 0, REFUSED_NO_LOGIN);
        return;
    }
    if (is_token)
        token_used_ = true;
    found->second.cookie = std::move(kept.cookie);
    found->second.secret = std::move(kept.page_secret);
    // The login's age counts from here, when its cookie was kept, not from when the record was
    // added.
    found->second.created = login_record::clock_type::now();
    network_.send(frame_kind::done, f.id, f.subject, "");
}

void login_book::logout(const frame &f)
{
    const auto found = logins_.find(f.subject);
    if (found == logins_.end() || found->second.logged_out) {
        network_.send(frame_kind::refused, f.id, 0, REFUSED_NO_LOGIN);
        return;
    }
    login_record &login = found->second;
    // The record stays through the grace so that its account can still be looked up, but active()
    // no longer finds it and a second logout is refused, so only one timer runs per login.
    login.logged_out = true;
    login.cookie.clear();
    login.secret.clear();
    login.session.reset();
    log_line("login " + std::to_string(f.subject) + " of " + login.account + " has ended; its terminals end in " +
        std::to_string(opts_.grace_seconds) + " s");
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::seconds(opts_.grace_seconds));
    // The handler holds the timer's shared pointer, which keeps it alive until it fires.
    timer->async_wait([this, timer, id = f.subject](boost::system::error_code) { close_login(id); });
    network_.send(frame_kind::done, f.id, f.subject, "");
}

void login_book::collected(pid_t pid)
{
    for (auto &[id, login] : logins_) {
        // A collected pid may be reused by the system; left here, end_sessions would hand it out
        // to be killed.
        if (login.holder == pid)
            login.holder = -1;
    }
}

std::vector<pid_t> login_book::end_sessions()
{
    std::vector<pid_t> holders;
    for (auto &[id, login] : logins_) {
        login.session.reset();
        if (login.holder > 0)
            holders.push_back(login.holder);
    }
    return holders;
}

}  // namespace vostrel::web
