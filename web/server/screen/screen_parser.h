#pragma once

// Parses the terminals' screens in the screen process's loop without
// holding it: a slice of at most PARSE_SLICE at a time, each step of it a
// bounded amount of work (screen_model::catch_up). Screens with output kept
// are parsed in the background, one slice every PARSE_PAUSE for all of them
// together, in turns; a screen a page or a terminal client waits for is
// answered at once when it has parsed all it was fed, and otherwise parsed
// ahead of the background, in turns with the others waited for, so that no
// screen's backlog delays another's. Its snapshot is taken at the output it
// had when it was asked for.
//
// Each slice runs under a watchdog, SIGALRM after WATCHDOG: a slice that
// lasts that long has a step that never ends,
// and the process's handler of SIGALRM ends it. While a step runs,
// parsing() names its screen, which that handler tells.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "web/server/screen/screen.h"
#include "web/server/shared/processes.h"

namespace vostrel::web {

inline constexpr std::chrono::microseconds PARSE_SLICE {2000};
inline constexpr std::chrono::milliseconds PARSE_PAUSE {20};
inline constexpr std::chrono::seconds WATCHDOG {SCREEN_WATCHDOG_SECONDS};

class screen_parser {
public:
    explicit screen_parser(boost::asio::io_context &io) : io_(io), timer_(io) { }

    // The model of screen has been fed: parse it in the background.
    void fed(std::uint32_t screen, const std::shared_ptr<screen_model> &model);
    // ready runs once the model has parsed what it was fed so far, which it
    // keeps until then (it may be fed meanwhile): at once if it has.
    void want(std::uint32_t screen, std::shared_ptr<screen_model> model, std::function<void()> ready);

    // Whether a step runs, and the screen it parses: read by a signal
    // handler.
    static bool busy() { return busy_.load(); }
    static std::uint32_t parsing() { return parsing_.load(); }

private:
    struct wanted {
        std::uint32_t screen;
        std::shared_ptr<screen_model> model;
        std::uint64_t upto;
        std::function<void()> ready;
    };
    struct queued {
        std::uint32_t screen;
        std::weak_ptr<screen_model> model;
    };
    void slice();
    void schedule();
    // One step of model's parse, as far as upto: true while more is left.
    static bool step(std::uint32_t screen, screen_model &model, std::uint64_t upto);

    boost::asio::io_context &io_;
    boost::asio::steady_timer timer_;
    std::deque<wanted> wanted_;
    std::deque<queued> background_;
    bool posted_ = false;  // a slice is posted to run next
    bool timed_ = false;  // a slice waits on the timer
    static std::atomic<bool> busy_;
    static std::atomic<std::uint32_t> parsing_;
    static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);
};

}  // namespace vostrel::web
