#pragma once

// An unprivileged process the monitor starts (the network process, the
// screen process), on a channel of frames, and starts again when it ends,
// a few times a minute at most.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "include/unique_fd.h"
#include "web/server/frames/channel.h"
#include "web/server/shared/processes.h"

namespace vostrel::web {

class supervised {
public:
    using clock_type = std::chrono::steady_clock;

    supervised(boost::asio::io_context &io, const char *noun, process_starter starter)
        : io_(io), noun_(noun), start_(std::move(starter))
    {
    }

    // Starts the process, on a channel that ends it (SIGKILL, logged) if it
    // sends what is not a frame of from's; each frame goes to on_frame.
    // False when it cannot be started.
    bool launch(side from, std::function<void(frame &)> on_frame);

    // The process has ended (collected). Whether another may start: the
    // monitor outlives an unprivileged process that fails, unless processes
    // keep failing (then, with the reason to stop in refusal, the service
    // stops, and systemd's own limits apply).
    bool may_restart(const std::string &why, std::string &refusal);

    void send(frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
    {
        if (channel_)
            channel_->send(kind, id, subject, body);
    }

    // See frame_channel::gather.
    void gather(bool on)
    {
        if (channel_)
            channel_->gather(on);
    }

    // Bytes sent that the process has not taken yet.
    [[nodiscard]] std::size_t waiting() const { return channel_ ? channel_->waiting() : 0; }
    [[nodiscard]] const char *noun() const { return noun_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Counted from the first: replies owed to one that has gone are not sent.
    [[nodiscard]] std::uint32_t generation() const { return generation_; }
    void ended() { pid_ = -1; }
    // The four bytes its report pipe holds, when it has ended: the screen
    // its watchdog caught it on. False when it wrote none.
    bool reported(std::uint32_t &screen);

private:
    boost::asio::io_context &io_;
    const char *noun_;  // "network process"
    process_starter start_;
    pid_t pid_ = -1;
    std::unique_ptr<frame_channel> channel_;
    unique_fd report_;
    std::uint32_t generation_ = 0;
    std::deque<clock_type::time_point> starts_;  // within the last minute
};

// How a child ended, in words.
std::string describe_status(int status);

}  // namespace vostrel::web
