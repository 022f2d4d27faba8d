#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vostrel {

// Keystrokes on their way to a watched session, in order: one piece in
// flight at a time, so that a piece refused because the terminal's queue is
// full ("input queue full") can go again without anything overtaking it,
// after a pause that grows while the terminal takes nothing. A front end
// stops reading its own input while pending() is at its limit: that is the
// back-pressure a paste meets.
class input_pipe {
public:
    using clock = std::chrono::steady_clock;
    // Keystrokes a request, so that escaped as JSON (\u00XX at worst) the
    // request stays well within the daemon's 64 KiB request buffer.
    static constexpr std::size_t PIECE_MOST = 8192;
    static constexpr std::chrono::milliseconds FIRST_PAUSE {2};
    static constexpr std::chrono::milliseconds LONGEST_PAUSE {50};

    void push(std::string_view keys) { pending_.append(keys); }
    [[nodiscard]] std::size_t pending() const { return pending_.size(); }
    [[nodiscard]] bool idle() const { return pending_.empty() && !in_flight_; }

    // The next piece to send, when one may go now; empty otherwise.
    std::string next(clock::time_point now)
    {
        if (in_flight_ || pending_.empty() || now < retry_at_)
            return "";
        in_flight_ = true;
        piece_ = std::min(PIECE_MOST, pending_.size());
        return pending_.substr(0, piece_);
    }
    // When a piece refused for want of room may go again.
    [[nodiscard]] clock::time_point retry_at() const { return retry_at_; }
    [[nodiscard]] bool waiting_to_retry() const { return !in_flight_ && !pending_.empty() && pause_.count() > 0; }

    // The piece in flight was queued by the daemon.
    void taken()
    {
        pending_.erase(0, piece_);
        in_flight_ = false;
        pause_ = std::chrono::milliseconds(0);
    }
    // It was refused for want of room: it goes again after a pause.
    void refused(clock::time_point now)
    {
        in_flight_ = false;
        pause_ = std::min(LONGEST_PAUSE, std::max(FIRST_PAUSE, pause_ * 2));
        retry_at_ = now + pause_;
    }

private:
    std::string pending_;
    std::size_t piece_ = 0;
    bool in_flight_ = false;
    std::chrono::milliseconds pause_ {0};
    clock::time_point retry_at_ {};
};

}  // namespace vostrel
