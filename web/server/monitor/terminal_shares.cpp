// A terminal's shares: its owner lets another local account watch it, or
// type in it too. The account must be one that may log in here; root's
// terminals are never shared, and only the owner shares. Every share, its
// end, and each client of another account that joins or leaves is logged
// to the host's authorization log, naming both accounts.

#include <pwd.h>

#include "include/protocol.h"
#include "web/server/monitor/login.h"
#include "web/server/monitor/web_terminals.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

// The accounts a terminal may be shared with at once.
constexpr std::size_t SHARES_MOST = 8;

const char *mode_words(share_mode mode)
{
    return mode == share_mode::write ? "writable" : "read-only";
}

}  // namespace

std::string web_terminals::share(const std::string &owner, const std::string &name, const std::string &account,
    share_mode mode, const std::string &who)
{
    const terminal_reach r = reach(owner, name);
    if (r.id == 0) {
        log_line("refused " + who + " a share of a terminal of " + log_shown(owner) + " it named: there is none");
        return REFUSED_NO_SUCH_TERMINAL;
    }
    if (!r.own) {
        audit_line("refused " + who + " a share of terminal " + std::to_string(r.id) + " of " + r.owner +
            ", which is not its own");
        return REFUSED_NOT_OWNER;
    }
    record &t = terminals_.at(r.id);
    const passwd *owner_entry = getpwnam(owner.c_str());
    if (t.root_only || owner_entry == nullptr || owner_entry->pw_uid == 0) {
        log_line("refused " + who + " a share of terminal " + std::to_string(r.id) + ": it is root's");
        return REFUSED_ROOT_UNSHARED;
    }
    const auto had = t.shares.find(account);
    if (mode == share_mode::none) {
        if (had == t.shares.end())
            return "";  // ended already: what was asked for holds
        t.shares.erase(had);
        audit_line(owner + " stopped sharing terminal " + std::to_string(r.id) + " with " + account + ", by " + who);
        tell_share(r.id, account, mode);
        end_shared(r.id, account, mode);
        return "";
    }
    // One that may not log in here is as none; nor is the owner another.
    const std::string refusal =
        account == owner ? "it is the owner" : policy_refusal(account.c_str(), {false, opts_.allow_group});
    if (!refusal.empty()) {
        log_line("refused " + who + " a share of terminal " + std::to_string(r.id) + " with " + log_shown(account) +
            ": " + refusal);
        return REFUSED_NO_SUCH_ACCOUNT;
    }
    if (had == t.shares.end() && t.shares.size() >= SHARES_MOST)
        return REFUSED_TOO_MANY_SHARES;
    if (had != t.shares.end() && had->second == mode)
        return "";
    t.shares[account] = mode;
    audit_line(owner + " shared terminal " + std::to_string(r.id) + " with " + account + ", " + mode_words(mode) +
        ", by " + who);
    tell_share(r.id, account, mode);
    end_shared(r.id, account, mode);  // a writer that now may only watch joins again
    return "";
}

void web_terminals::share(const frame &f)
{
    const share_fields asked = share_fields::from(f);
    const login_record *login = logins_.active(asked.login);
    const auto found = of_network(f.subject);
    if (login == nullptr || found == terminals_.end()) {
        refuse(f.id, login == nullptr ? REFUSED_NO_LOGIN : REFUSED_NO_SUCH_TERMINAL);
        return;
    }
    const std::string why = share(login->account, found->second.reattach, asked.account, asked.mode,
        "a page of login " + std::to_string(asked.login) + " of " + login->account);
    if (why.empty())
        send(frame_kind::done, f.id, f.subject, "");
    else
        refuse(f.id, why.c_str());
}

void web_terminals::share_view(const frame &f)
{
    const share_view_fields seen = share_view_fields::from(f);
    const login_record *login = logins_.active(seen.login);
    const auto found = of_network(f.subject);
    if (login == nullptr || found == terminals_.end() || found->second.shares.count(login->account) == 0)
        return;  // a share that has ended meanwhile logged its end
    const record &t = found->second;
    audit_line("a page of login " + std::to_string(seen.login) + " of " + login->account +
        (seen.leaving ? " left terminal " : " joined terminal ") + std::to_string(f.subject) + " of " + t.account +
        ", shared by " + t.account +
        (seen.leaving           ? ""
                : seen.watching ? ", read-only"
                                : ", writable"));
}

void web_terminals::end_shared(std::uint32_t id, const std::string &account, share_mode now)
{
    record &t = terminals_.at(id);
    std::vector<terminal_client *> ending;
    for (const auto &[client, j] : t.clients) {
        if (j.account == account && (now == share_mode::none || (now == share_mode::read && !j.read_only)))
            ending.push_back(client);
    }
    if (ending.empty())
        return;
    for (terminal_client *client : ending)
        t.clients.erase(client);
    count_clients(id);
    grant(t);
    expire_later(id);
    for (terminal_client *client : ending)
        client->ended(REFUSED_UNSHARED);
}

}  // namespace vostrel::web
