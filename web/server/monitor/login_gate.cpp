#include "web/server/monitor/login_gate.h"

#include <algorithm>
#include <climits>

#include "web/server/monitor/login.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using local = boost::asio::local::stream_protocol;

// Failed logins of one account from one client address before that pair is
// locked out, and of one address whichever the accounts, where the address
// tells people apart. An account is never locked out as such (anyone could
// do that to anyone): after ACCOUNT_FAILURES from all addresses together,
// each further attempt of it waits, ACCOUNT_DELAY_FIRST doubling up to
// ACCOUNT_DELAY_MOST, after the attempt before it: attempts sent at once
// from many addresses wait in turn.
constexpr unsigned PAIR_FAILURES = 5;
constexpr unsigned ADDRESS_FAILURES = 10;
constexpr unsigned ACCOUNT_FAILURES = 5;
constexpr auto LOCKOUT = std::chrono::minutes(5);
constexpr milliseconds ACCOUNT_DELAY_FIRST {1000};
constexpr milliseconds ACCOUNT_DELAY_MOST {16000};
constexpr std::size_t DELAYED_MOST = 32;  // attempts waiting out their account's delay
constexpr std::size_t CHECKS_MOST = 8;  // logins being checked at once
constexpr milliseconds FAIL_DELAY {2000};  // the least a refusal waits, whatever PAM asks
constexpr int FAIL_DELAY_SPREAD_MS = 500;

// Whether failures from an address count against it: every browser on the
// host itself is a loopback address (any of 127/8), and so is everyone
// behind a proxy that names none, so that locking such an address out, or
// an account from it, would lock its owner out with the guesser, who only
// moves to the next address. For those, the account's delay alone holds.
bool counts_as_one_client(const std::string &address)
{
    if (address == LOCAL_CLIENT)
        return false;
    error_code ec;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
    if (ec)
        return false;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        return !boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback();
    return !ip.is_loopback();
}

}  // namespace

login_gate::login_gate(boost::asio::io_context &io, const options &opts, supervised &network, login_book &logins)
    : io_(io), opts_(opts), network_(network), logins_(logins), pairs_(PAIR_FAILURES, LOCKOUT),
      accounts_(ACCOUNT_FAILURES, LOCKOUT), addresses_(ADDRESS_FAILURES, LOCKOUT), random_(std::random_device {}())
{
}

void login_gate::authenticate(frame &f)
{
    // The body whole is wiped; the password stays in the fields alone.
    authenticate_fields fields = authenticate_fields::from(f);
    wipe(f.body);
    const std::string &account = fields.account;
    secret &password = fields.password;
    const std::string &address = fields.address;
    if (!opts_.account.empty()) {
        log_line("refused a login: logins are off while a token admits");
        refuse(f.id, REFUSED_LOGIN_FAILED);
        return;
    }
    error_code bad_address;
    if (address != LOCAL_CLIENT)
        boost::asio::ip::make_address(address, bad_address);
    if (account.empty() || bad_address) {
        log_line("refused a login message with an empty account or a bad address");
        refuse(f.id, REFUSED_MALFORMED);
        return;
    }
    const std::string who = log_shown(account) + " from " + address;
    const auto now = clock_type::now();
    const std::string pair = account + '\0' + address;
    const bool one_client = counts_as_one_client(address);
    if (one_client && (pairs_.locked(pair, now) || addresses_.locked(address, now))) {
        log_line("login of " + who + " refused: locked out after repeated failures");
        refuse_later(f.id, REFUSED_LOCKED_OUT, 0);
        return;
    }
    if (logins_.active_count() + checks_.size() >= static_cast<std::size_t>(opts_.max_logins) ||
        checks_.size() >= CHECKS_MOST) {
        const bool full = checks_.size() < CHECKS_MOST;
        log_line("login of " + who + " refused: " + (full ? "the logins are at their limit" : "too many at once"));
        refuse(f.id, full ? REFUSED_TOO_MANY_LOGINS : REFUSED_BUSY);
        return;
    }
    const unsigned failures = accounts_.failures(account, now);
    if (failures >= ACCOUNT_FAILURES && delayed_ >= DELAYED_MOST) {
        log_line("login of " + who + " refused: too many waiting out their accounts' delays");
        refuse(f.id, REFUSED_BUSY);
        return;
    }
    accounts_.attempt(account, now);
    if (one_client) {
        pairs_.attempt(pair, now);
        addresses_.attempt(address, now);
    }
    if (failures < ACCOUNT_FAILURES) {
        start_check(f.id, account, password, address);
        return;
    }
    const milliseconds delay =
        std::min(ACCOUNT_DELAY_MOST, ACCOUNT_DELAY_FIRST * (1 << std::min(failures - ACCOUNT_FAILURES, 5U)));
    const auto start = accounts_.start_after(account, now, delay);
    log_line("login of " + who + " waits " +
        std::to_string(std::chrono::duration_cast<milliseconds>(start - now).count()) +
        " ms: " + std::to_string(failures) + " failed logins of the account lately, from all addresses");
    ++delayed_;
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, start);
    // Wiped however the wait ends, a stop included.
    auto kept = std::make_shared<secret>(std::move(password));
    timer->async_wait([this, timer, kept, id = f.id, account, address](error_code ec) {
        --delayed_;
        if (!ec && !stopping_)
            start_check(id, account, *kept, address);
    });
}

void login_gate::proxy_login(frame &f)
{
    const proxy_login_fields fields = proxy_login_fields::from(f);
    if (opts_.trust_proxy_user.empty() || opts_.listen_unix.empty() || !opts_.account.empty()) {
        log_line("refused a login the proxy named: --trust-proxy-user is not given");
        refuse(f.id, REFUSED_LOGIN_FAILED);
        return;
    }
    error_code bad_address;
    if (fields.address != LOCAL_CLIENT)
        boost::asio::ip::make_address(fields.address, bad_address);
    if (fields.account.empty() || bad_address) {
        log_line("refused a login message with an empty account or a bad address");
        refuse(f.id, REFUSED_MALFORMED);
        return;
    }
    const std::string who = log_shown(fields.account) + " from " + fields.address;
    if (logins_.active_count() + checks_.size() >= static_cast<std::size_t>(opts_.max_logins)) {
        log_line("login of " + who + " refused: the logins are at their limit");
        refuse(f.id, REFUSED_TOO_MANY_LOGINS);
        return;
    }
    log_line("login of " + who + ", named by the proxy's " + opts_.trust_proxy_user + " header");
    secret none;
    start_check(f.id, fields.account, none, fields.address, false);
}

void login_gate::start_check(
    std::uint32_t id, const std::string &account, secret &password, const std::string &address, bool authenticate)
{
    if (checks_.size() >= CHECKS_MOST) {
        log_line("login of " + log_shown(account) + " from " + address + " refused: too many at once");
        refuse(id, REFUSED_BUSY);
        return;
    }
    int fd = -1;
    const pid_t pid =
        start_login(account, password.text(), address, {opts_.allow_root, opts_.allow_group}, &fd, authenticate);
    if (pid < 0) {
        refuse_later(id, REFUSED_LOGIN_FAILED, 0);
        return;
    }
    auto c = std::make_unique<check>();
    c->id = id;
    c->account = account;
    c->address = address;
    c->socket = std::make_unique<local::socket>(io_);
    c->socket->assign(local(), fd);
    check &kept = *c;
    checks_[pid] = std::move(c);
    read_report(pid, kept);
}

void login_gate::read_report(pid_t pid, check &c)
{
    c.socket->async_read_some(boost::asio::buffer(c.buffer), [this, pid, &c](error_code ec, std::size_t n) {
        if (stopping_)
            return;
        login_report report;
        if (!ec)
            c.report.append(c.buffer, n);
        const frame_status status = ec ? frame_status::bad : take_login_report(c.report, report);
        if (status == frame_status::incomplete) {
            read_report(pid, c);
            return;
        }
        if (status == frame_status::bad) {
            report = {};
            report.status = "failed";
            report.why = ec ? "the login process ended without a report" : "the login process sent what is no report";
        }
        checked(pid, report);
    });
}

void login_gate::checked(pid_t pid, const login_report &report)
{
    const std::unique_ptr<check> c = std::move(checks_[pid]);
    checks_.erase(pid);
    const std::string who = log_shown(c->account) + " from " + c->address;
    if (report.status != "ok") {
        log_line("login of " + who + " refused: " + report.why);
        refuse_later(c->id, report.status == "expired" ? REFUSED_PASSWORD_EXPIRED : REFUSED_LOGIN_FAILED,
            static_cast<long>(std::min<std::uint64_t>(report.delay_us, LONG_MAX)));
        return;
    }
    pairs_.forget(c->account + '\0' + c->address);
    accounts_.forget(c->account);
    if (counts_as_one_client(c->address))
        addresses_.take_back(c->address);
    if (!logins_.make_room(report.account)) {
        // Its PAM session ends as c goes, with its socket.
        log_line("login of " + who + " refused: the account has " + std::to_string(opts_.max_account_logins) +
            " logins, each with a page open");
        refuse(c->id, REFUSED_ACCOUNT_LOGINS);
        return;
    }
    const std::uint32_t id = logins_.add(report.account, pid, std::move(c->socket));
    log_line("login of " + who + " accepted as " + log_shown(report.account) + " (login " + std::to_string(id) + ")");
    network_.send(frame_kind::logged_in, c->id, id, report.account);
}

void login_gate::refuse_later(std::uint32_t id, const char *reason, long pam_delay_us)
{
    std::uniform_int_distribution<int> spread(0, FAIL_DELAY_SPREAD_MS);
    const milliseconds delay = std::max(FAIL_DELAY, milliseconds(pam_delay_us / 1000)) + milliseconds(spread(random_));
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([this, timer, id, reason](error_code ec) {
        if (!ec)
            refuse(id, reason);
    });
}

std::vector<pid_t> login_gate::stop()
{
    stopping_ = true;
    std::vector<pid_t> pids;
    for (const auto &[pid, c] : checks_)
        pids.push_back(pid);
    return pids;
}

}  // namespace vostrel::web
