#pragma once

// What a connection has to send, written in order, one write at a time:
// bytes queued while a write runs go out together after it. The bytes are
// wiped once written, since they may hold a password or a shell's keys.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "web/server/frames/privsep.h"

namespace vostrel::web {

template <class Stream> class write_queue {
public:
    using failure_handler = std::function<void(const boost::system::error_code &)>;

    write_queue(Stream &stream, failure_handler failed) : stream_(stream), failed_(std::move(failed)) { }

    // Append to it, then flush.
    std::string &pending() { return queued_; }
    void clear() { queued_.clear(); }
    // Bytes being written or waiting to be.
    [[nodiscard]] std::size_t waiting() const { return queued_.size() + sending_.size(); }
    // Nothing written or waiting: the stream is between whole messages.
    [[nodiscard]] bool idle() const { return !writing_ && queued_.empty(); }
    // done runs once everything queued is written (at once when it is), not
    // after a failure.
    void when_drained(std::function<void()> done)
    {
        drained_ = std::move(done);
        if (idle())
            std::exchange(drained_, nullptr)();
    }

    void flush()
    {
        if (writing_ || queued_.empty())
            return;
        writing_ = true;
        sending_ = std::move(queued_);
        queued_.clear();
        boost::asio::async_write(
            stream_, boost::asio::buffer(sending_), [this](boost::system::error_code ec, std::size_t) {
                writing_ = false;
                wipe(sending_);
                // A burst's buffer goes back once written: kept, it would
                // hold the queue's largest burst for the queue's life.
                if (sending_.capacity() > KEPT_CAPACITY)
                    std::string().swap(sending_);
                if (ec) {
                    failed_(ec);
                    return;
                }
                if (queued_.empty() && drained_) {
                    std::exchange(drained_, nullptr)();
                    return;
                }
                flush();
            });
    }

private:
    static constexpr std::size_t KEPT_CAPACITY = std::size_t {64} * 1024;
    Stream &stream_;
    failure_handler failed_;
    std::function<void()> drained_;
    bool writing_ = false;
    std::string queued_;
    std::string sending_;
};

}  // namespace vostrel::web
