/*
 * Parses screen models in timed slices on the io_context. fed and want each queue a model and call
 * schedule, which arms the next slice, by a post if someone waits and by the timer otherwise.
 * slice serves the waiting queue before the background one, then calls schedule again, so work
 * goes on until both are empty.
 */
#include "web/server/screen_parser.h"

namespace vostrel::web {

namespace {

constexpr std::size_t PIECE = std::size_t {8} * 1024;  // parsed between looks at the clock

}  // namespace

void screen_parser::fed(const std::shared_ptr<screen_model> &model)
{
    // The flag keeps a model in background_ once, however often it is fed.
    if (model->queued())
        return;
    model->queued(true);
    background_.push_back(model);
    schedule();
}

void screen_parser::want(std::shared_ptr<screen_model> model, std::function<void()> ready)
{
    model->hold();
    const std::uint64_t upto = model->fed();
    wanted_.push_back({std::move(model), upto, std::move(ready)});
    schedule();
}

void screen_parser::schedule()
{
    // Waiting work is posted even while the timer is pending; posted_ and timed_ keep each kind
    // from being armed twice.
    if (!wanted_.empty() && !posted_) {
        posted_ = true;
        boost::asio::post(io_, [this] {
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

void screen_parser::slice()
{
    const auto until = std::chrono::steady_clock::now() + PARSE_SLICE;
    while (std::chrono::steady_clock::now() < until) {
        if (!wanted_.empty()) {
            wanted &w = wanted_.front();
            if (w.model->catch_up(PIECE, w.upto))
                continue;
            // Taken off the queue before ready runs, so that ready may call want.
            wanted done = std::move(w);
            wanted_.pop_front();
            done.model->release();
            done.ready();
            continue;
        }
        if (background_.empty())
            break;
        const std::shared_ptr<screen_model> model = background_.front().lock();
        background_.pop_front();
        if (!model)
            continue;
        if (model->catch_up(PIECE)) {
            // Back to the tail, so that the screens take turns.
            background_.push_back(model);
        } else {
            model->queued(false);
        }
    }
    schedule();
}

}  // namespace vostrel::web
