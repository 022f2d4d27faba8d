#pragma once

// Parses the terminals' screens in the network process's loop without
// holding it: a slice of at most PARSE_SLICE at a time. Screens with output
// kept are parsed in the background, one slice every PARSE_PAUSE for all of
// them together; a screen a page or a terminal client waits for is parsed
// in slices back to back, between which the loop serves everything else,
// and its snapshot is taken at the output it had when it was asked for.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "web/server/screen.h"

namespace vostrel::web {

inline constexpr std::chrono::microseconds PARSE_SLICE {2000};
inline constexpr std::chrono::milliseconds PARSE_PAUSE {20};

class screen_parser {
public:
    explicit screen_parser(boost::asio::io_context &io) : io_(io), timer_(io) { }

    // The model has been fed: parse it in the background.
    void fed(const std::shared_ptr<screen_model> &model);
    // ready runs once the model has parsed what it was fed so far, which it
    // keeps until then (it may be fed meanwhile).
    void want(std::shared_ptr<screen_model> model, std::function<void()> ready);

private:
    struct wanted {
        std::shared_ptr<screen_model> model;
        std::uint64_t upto;
        std::function<void()> ready;
    };
    void slice();
    void schedule();

    boost::asio::io_context &io_;
    boost::asio::steady_timer timer_;
    std::deque<wanted> wanted_;
    std::deque<std::weak_ptr<screen_model>> background_;
    bool posted_ = false;  // a slice is posted to run next
    bool timed_ = false;  // a slice waits on the timer
};

}  // namespace vostrel::web
