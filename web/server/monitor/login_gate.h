#pragma once

// The monitor's gate for logins: each password from the network process is
// checked with PAM in a process of its own (login.h), and an account that
// keeps failing from an address is locked out there, an address that keeps
// failing everywhere, and an account that keeps failing from everywhere
// waits longer each time. Refusals take the same time whatever the reason.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "web/server/monitor/failure_count.h"
#include "web/server/monitor/login.h"
#include "web/server/monitor/login_book.h"

namespace vostrel::web {

class login_gate {
public:
    login_gate(boost::asio::io_context &io, const options &opts, supervised &network, login_book &logins);

    // The network process's authenticate frame; wipes its password.
    void authenticate(frame &f);
    // The network process's proxy_login frame: the account the trusted
    // proxy named, checked by PAM's account and session modules alone.
    void proxy_login(frame &f);
    // Stopping: no check goes on; the login processes still there.
    std::vector<pid_t> stop();

private:
    struct check {
        std::uint32_t id = 0;
        std::string account;  // as typed
        std::string address;
        std::unique_ptr<boost::asio::local::stream_protocol::socket> socket;
        std::string report;
        char buffer[512] {};
    };

    // The PAM check of a login in a process of its own.
    void start_check(std::uint32_t id, const std::string &account, secret &password, const std::string &address,
        bool authenticate = true);
    void read_report(pid_t pid, check &c);
    void checked(pid_t pid, const login_report &report);
    void refuse(std::uint32_t id, const char *reason) { network_.send(frame_kind::refused, id, 0, reason); }
    // A refusal waits PAM's delay, or the least delay if that is longer,
    // with a spread of its own, so that how long it took tells nothing.
    void refuse_later(std::uint32_t id, const char *reason, long pam_delay_us);

    boost::asio::io_context &io_;
    const options &opts_;
    supervised &network_;
    login_book &logins_;
    failure_count pairs_;  // by account NUL address
    failure_count accounts_;  // counted for the delay only
    failure_count addresses_;
    std::size_t delayed_ = 0;  // attempts waiting out their account's delay
    std::mt19937 random_;
    std::map<pid_t, std::unique_ptr<check>> checks_;
    bool stopping_ = false;
};

}  // namespace vostrel::web
