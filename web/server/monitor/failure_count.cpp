#include "web/server/monitor/failure_count.h"

#include <algorithm>
#include <iterator>

namespace vostrel::web {

namespace {

// Keys whose lockout has passed are dropped once there are this many, so
// that a stream of made-up names cannot grow the map without end.
constexpr std::size_t PRUNE_AT = 1024;

}  // namespace

bool failure_count::locked(const std::string &key, clock::time_point now) const
{
    return failures(key, now) >= limit_;
}

unsigned failure_count::failures(const std::string &key, clock::time_point now) const
{
    const auto found = counts_.find(key);
    return found != counts_.end() && now - found->second.last < lockout_ ? found->second.count : 0;
}

void failure_count::attempt(const std::string &key, clock::time_point now)
{
    if (counts_.size() >= PRUNE_AT) {
        for (auto it = counts_.begin(); it != counts_.end();)
            it = now - it->second.last >= lockout_ ? counts_.erase(it) : std::next(it);
    }
    entry &e = counts_[key];
    if (e.count > 0 && now - e.last >= lockout_)
        e.count = 0;
    ++e.count;
    e.last = now;
}

failure_count::clock::time_point failure_count::start_after(
    const std::string &key, clock::time_point now, clock::duration delay)
{
    entry &e = counts_[key];
    e.next_start = std::max(now, e.next_start) + delay;
    return e.next_start;
}

void failure_count::take_back(const std::string &key)
{
    const auto found = counts_.find(key);
    if (found != counts_.end() && found->second.count > 0 && --found->second.count == 0)
        counts_.erase(found);
}

}  // namespace vostrel::web
