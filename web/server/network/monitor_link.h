#pragma once

// The network process's channel to the monitor: requests carry an id of
// this side's, and each reply names the id it answers. Notices (id 0) go to
// on_notice, which may take what it keeps out of the frame.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "web/server/frames/channel.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

class monitor_link {
public:
    using reply_handler = std::function<void(const frame &)>;

    monitor_link(boost::asio::io_context &io, int fd, std::function<void(frame &)> on_notice)
        : channel_(
              io, fd, side::monitor, [this](frame &f) { arrived(f); },
              [&io](const std::string &why) {
                  // Without the monitor there is nothing this process may do.
                  log_line("the monitor's channel: " + why + "; stopping");
                  io.stop();
              }),
          on_notice_(std::move(on_notice))
    {
    }

    void start() { channel_.start(); }

    // Takes what the monitor knows before anything else runs: the token's
    // login, the logins and terminals a process before this one served and
    // their pages' output, up to the daemon's state, which comes last.
    bool read_what_is_known()
    {
        frame f;
        do {
            if (!channel_.read_first(f) || f.id != 0)
                return false;
            on_notice_(f);
        } while (f.kind != frame_kind::daemon_state);
        return true;
    }

    // A message that has no reply.
    void tell(frame_kind kind, std::uint32_t subject, const std::string &body)
    {
        channel_.send(kind, 0, subject, body);
    }

    void request(frame_kind kind, std::uint32_t subject, const std::string &body, reply_handler done)
    {
        const std::uint32_t id = ++ids_;
        waiting_[id] = std::move(done);
        channel_.send(kind, id, subject, body);
    }

private:
    void arrived(frame &f)
    {
        if (f.id == 0) {
            on_notice_(f);
            return;
        }
        const auto found = waiting_.find(f.id);
        if (found == waiting_.end())
            return;  // a reply to nothing this side asked
        if (f.kind == frame_kind::screen_piece) {
            found->second(f);  // a part of the reply: the rest follows
            return;
        }
        const reply_handler done = std::move(found->second);
        waiting_.erase(found);
        done(f);
    }

    frame_channel channel_;
    std::function<void(frame &)> on_notice_;
    std::uint32_t ids_ = 0;
    std::map<std::uint32_t, reply_handler> waiting_;
};

}  // namespace vostrel::web
