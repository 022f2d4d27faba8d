#pragma once

#include <chrono>

namespace vostrel {

// How a terminal front end paces the empty relays that fetch a session's
// output: at once again while output flows, backing off to QUIET_POLL when
// the shell is quiet. Polls stay far closer together than the daemon's 10 s
// idle limit, so the session is never dropped while it is open.
class poll_pacer {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds FIRST_BACKOFF {5};
    static constexpr std::chrono::milliseconds QUIET_POLL {50};

    // After each answer: whether it brought output.
    void answered(bool had_output, clock::time_point now)
    {
        if (had_output)
            delay_ = std::chrono::milliseconds(0);
        else
            delay_ = std::min(QUIET_POLL, std::max(FIRST_BACKOFF, delay_ * 2));
        next_ = now + delay_;
    }
    // When the next empty relay is due.
    [[nodiscard]] clock::time_point next_poll() const { return next_; }
    // Whether output is flowing, so that more than one poll may be in flight.
    [[nodiscard]] bool flowing() const { return delay_.count() == 0; }

private:
    std::chrono::milliseconds delay_ {0};
    clock::time_point next_ {};
};

}  // namespace vostrel
