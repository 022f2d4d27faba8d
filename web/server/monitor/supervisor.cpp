#include "web/server/monitor/supervisor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

constexpr int STARTS_MOST = 5;  // processes of a kind started within a minute, the first included

}  // namespace

bool supervised::launch(side from, std::function<void(frame &)> on_frame)
{
    int fd = -1;
    int report = -1;
    const pid_t pid = start_(&fd, &report);
    if (pid < 0)
        return false;
    report_ = unique_fd(report);
    pid_ = pid;
    starts_.push_back(clock_type::now());
    const std::uint32_t generation = ++generation_;
    channel_ =
        std::make_unique<frame_channel>(io_, fd, from, std::move(on_frame), [this, generation](const std::string &why) {
            if (generation != generation_ || pid_ < 0)
                return;  // a channel already replaced
            // The process is of no use without it: it ends, and another starts.
            log_line(std::string("the ") + noun_ + ": " + why + "; ending it");
            kill(pid_, SIGKILL);
        });
    channel_->start();
    return true;
}

bool supervised::may_restart(const std::string &why, std::string &refusal)
{
    const auto now = clock_type::now();
    while (!starts_.empty() && now - starts_.front() >= std::chrono::minutes(1))
        starts_.pop_front();
    if (starts_.size() >= static_cast<std::size_t>(STARTS_MOST)) {
        refusal = why + ", the " + std::to_string(STARTS_MOST) + "th within a minute; stopping";
        return false;
    }
    log_line(why + "; starting another");
    // The old channel's handlers still hold it: it goes once they have run.
    channel_->close();
    boost::asio::post(io_, [old = std::move(channel_)] {});
    return true;
}

bool supervised::reported(std::uint32_t &screen)
{
    if (report_.get() < 0)
        return false;
    const ssize_t n = read(report_.get(), &screen, sizeof screen);
    report_.reset();
    return n == static_cast<ssize_t>(sizeof screen);
}

std::string describe_status(int status)
{
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace vostrel::web
