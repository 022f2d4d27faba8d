/*
 * Parses the output that screen models have kept, in time-limited slices run from the asio
 * context. A model enters the background queue when fed, or the wanted queue when a caller needs
 * it parsed up to a position. The scheduler posts or times a slice, which takes wanted work first,
 * returns unfinished models to the back of their queue and schedules again.
 */
#include "web/server/screen/screen_parser.h"

#include <sys/time.h>

namespace vostrel::web {

namespace {

constexpr std::size_t PIECE = std::size_t {8} * 1024;  // parsed in a step at most

// One shot, since the interval stays zero; zero seconds disarms it.
void watchdog(std::chrono::seconds after)
{
    itimerval timer {};
    timer.it_value.tv_sec = after.count();
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

std::atomic<bool> screen_parser::busy_ {false};
std::atomic<std::uint32_t> screen_parser::parsing_ {0};

void screen_parser::fed(std::uint32_t screen, const std::shared_ptr<screen_model> &model)
{
    // One queue entry per model: the flag stays set until a step leaves nothing unparsed.
    if (model->queued())
        return;
    model->queued(true);
    background_.push_back({screen, model});
    schedule();
}

void screen_parser::want(std::uint32_t screen, std::shared_ptr<screen_model> model, std::function<void()> ready)
{
    // Fixed now, so output fed later cannot delay ready, which may run within this call.
    const std::uint64_t upto = model->fed();
    if (model->parsed() >= upto) {
        ready();
        return;
    }
    // Otherwise feed could skim past upto and start the cells afresh.
    model->hold();
    wanted_.push_back({screen, std::move(model), upto, std::move(ready)});
    schedule();
}

void screen_parser::schedule()
{
    if (!wanted_.empty() && !posted_) {
        posted_ = true;
        boost::asio::post(io_, [this] {
            // Cleared first, so that the schedule() ending slice can post again.
            posted_ = false;
            slice();
        });
    } else if (!background_.empty() && !timed_ && !posted_) {
        timed_ = true;
        timer_.expires_after(PARSE_PAUSE);
        timer_.async_wait([this](const boost::system::error_code &ec) {
            timed_ = false;
            if (!ec)
                slice();
        });
    }
}

bool screen_parser::step(std::uint32_t screen, screen_model &model, std::uint64_t upto)
{
    // In this order, which the signal handler relies on (sequentially
    // consistent: neither store moves past the other or the parse).
    parsing_.store(screen);
    busy_.store(true);
    const bool more = model.catch_up(PIECE, upto);
    busy_.store(false);
    return more;
}

void screen_parser::slice()
{
    const auto until = std::chrono::steady_clock::now() + PARSE_SLICE;
    watchdog(WATCHDOG);
    while (std::chrono::steady_clock::now() < until) {
        if (!wanted_.empty()) {
            wanted w = std::move(wanted_.front());
            wanted_.pop_front();
            if (step(w.screen, *w.model, w.upto)) {
                wanted_.push_back(std::move(w));  // its turn again after the others'
                continue;
            }
            w.model->release();
            w.ready();
            continue;
        }
        if (background_.empty())
            break;
        const queued q = background_.front();
        background_.pop_front();
        // The queue does not keep a model alive; one already gone is dropped.
        const std::shared_ptr<screen_model> model = q.model.lock();
        if (!model)
            continue;
        if (step(q.screen, *model, UINT64_MAX))
            background_.push_back(q);
        else
            model->queued(false);
    }
    watchdog(std::chrono::seconds {0});
    schedule();
}

}  // namespace vostrel::web
