#pragma once

// The monitor's record of who has logged in: each login's account as PAM
// named it, the process that holds its PAM session, and the cookie and
// secret the network process keeps for it, so that a network process that
// follows another knows them too. A login of an account at its cap makes
// room by ending the oldest one that no page shows.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/server/monitor/supervisor.h"

namespace vostrel::web {

struct login_record {
    using clock_type = std::chrono::steady_clock;
    std::string account;  // as PAM named it
    std::string cookie;  // the network process's, kept for the one that may follow it
    std::string secret;  // its page's, kept likewise
    clock_type::time_point created = clock_type::now();
    pid_t holder = -1;  // the process holding the PAM session; -1 for the token's login
    std::unique_ptr<boost::asio::local::stream_protocol::socket> session;  // closing it ends the PAM session
    bool logged_out = false;
};

class login_book {
public:
    // shown(login): whether a page shows one of its terminals;
    // close_terminals(login): its shells end at once.
    login_book(boost::asio::io_context &io, const options &opts, supervised &network,
        std::function<bool(std::uint32_t)> shown, std::function<void(std::uint32_t)> close_terminals);

    // Token mode: login 1, of the account named at start.
    void add_token_login();
    [[nodiscard]] std::uint32_t token_login() const { return opts_.account.empty() ? 0 : 1; }
    [[nodiscard]] bool token_used() const { return token_used_; }

    // A login PAM has accepted, its session held by holder on session.
    std::uint32_t add(
        const std::string &account, pid_t holder, std::unique_ptr<boost::asio::local::stream_protocol::socket> session);
    // Room for one more login of account: below its cap, or by ending its
    // oldest login that no page shows; false when every one has a page.
    bool make_room(const std::string &account);
    // A login that has not logged out; null for none.
    [[nodiscard]] const login_record *active(std::uint32_t id) const;
    [[nodiscard]] std::size_t active_count() const;
    // Any login, logged out or not (its terminals' grace); null for none.
    [[nodiscard]] const login_record *find(std::uint32_t id) const
    {
        const auto found = logins_.find(id);
        return found == logins_.end() ? nullptr : &found->second;
    }
    // The account of a login, logged out or not (its terminals' grace).
    [[nodiscard]] const std::string &account_of(std::uint32_t id) const { return logins_.at(id).account; }
    [[nodiscard]] const std::map<std::uint32_t, login_record> &all() const { return logins_; }

    // The network process's frames about logins.
    void keep_login(const frame &f);
    void logout(const frame &f);

    // A child has been collected: it holds no session any more.
    void collected(pid_t pid);
    // Stopping: every PAM session ends; the holders still there.
    std::vector<pid_t> end_sessions();

private:
    // A login ends at once, with its terminals (no page shows them), and the
    // network process forgets its cookie.
    void end_login(std::uint32_t id);
    // The login and its terminals, whose shells end at once.
    void close_login(std::uint32_t id);

    boost::asio::io_context &io_;
    const options &opts_;
    supervised &network_;
    std::function<bool(std::uint32_t)> shown_;
    std::function<void(std::uint32_t)> close_terminals_;
    std::map<std::uint32_t, login_record> logins_;
    std::uint32_t next_login_ = 0;
    bool token_used_ = false;
};

}  // namespace vostrel::web
