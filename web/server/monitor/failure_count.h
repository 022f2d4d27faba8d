#pragma once

// Failed logins counted by a key (an account name as typed, a client
// address, or both). Each attempt counts as a failure from the moment it starts, so
// that attempts sent all at once are held to the limit too; a success takes
// its own attempt back. A key with `limit` counted is locked out until
// `lockout` has passed since its last attempt, and then starts afresh.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace vostrel::web {

class failure_count {
public:
    using clock = std::chrono::steady_clock;

    failure_count(unsigned limit, clock::duration lockout) : limit_(limit), lockout_(lockout) { }

    [[nodiscard]] bool locked(const std::string &key, clock::time_point now) const;
    // The key's failures that count now (none once `lockout` has passed).
    [[nodiscard]] unsigned failures(const std::string &key, clock::time_point now) const;
    void attempt(const std::string &key, clock::time_point now);
    // The key's attempts are forgotten (an account's own successful login).
    void forget(const std::string &key) { counts_.erase(key); }
    // One attempt was not a failure (another key's successful login).
    void take_back(const std::string &key);
    // When an attempt of the key that must wait `delay` may start: `delay`
    // after the later of now and the start given the key's attempt before,
    // so that attempts sent at once wait in turn, each its own delay.
    clock::time_point start_after(const std::string &key, clock::time_point now, clock::duration delay);
    [[nodiscard]] std::size_t keys() const { return counts_.size(); }

private:
    struct entry {
        unsigned count = 0;
        clock::time_point last;
        clock::time_point next_start;  // of the key's latest delayed attempt
    };
    unsigned limit_;
    clock::duration lockout_;
    std::map<std::string, entry> counts_;
};

}  // namespace vostrel::web
