// vostrel-web's screen process: every terminal's screen (the pages' and the
// terminal clients'), kept from its output as the monitor feeds it, and
// shown as a snapshot when the monitor asks. It runs as an account of its
// own with no privilege and no network, so that a fault in libvterm caused
// by a shell's output takes only this process, and the network process,
// which faces the browsers, holds nobody's output but its pages'. A parse
// that never ends (libvterm in a loop) ends it by its watchdog, which first
// tells the monitor whose output it was on the report descriptor.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "web/server/frames/channel.h"
#include "web/server/screen/screen_parser.h"
#include "web/server/shared/processes.h"
#include "web/server/shared/terminal_size.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace {

// A screen's checkpoint goes to the monitor once a second at most, when it
// has parsed what it was fed or this much since its last one, so that a
// screen process that follows starts from it.
constexpr std::chrono::seconds CHECKPOINT_EVERY {1};
constexpr std::uint64_t CHECKPOINT_AFTER = std::uint64_t {256} * 1024;

class screen_keeper {
public:
    screen_keeper(boost::asio::io_context &io, int channel)
        : io_(io), channel_(
                       io, channel, side::monitor, [this](frame &f) { handle(f); },
                       [this](const std::string &why) {
                           log_line("the screen process: " + why + "; ending");
                           io_.stop();
                       }),
          parser_(io)
    {
    }

    void start()
    {
        channel_.start();
        checkpoint_later();
    }

private:
    void handle(const frame &f)
    {
        if (f.kind == frame_kind::client_output || f.kind == frame_kind::client_size) {
            std::shared_ptr<screen_model> &model = models_[f.subject];
            if (!model)
                model = std::make_shared<screen_model>(80, 24);
            if (f.kind == frame_kind::client_output) {
                model->feed(f.body);
                parser_.fed(f.subject, model);
                watch_title(f.subject, model);
            } else {
                model->resize(f.cols, f.rows);
            }
        } else if (f.kind == frame_kind::client_gone) {
            models_.erase(f.subject);
            titles_.erase(f.subject);
            lines_.erase(f.subject);
            checkpointed_.erase(f.subject);
        } else if (f.kind == frame_kind::client_screen) {
            const std::uint32_t screen = f.subject;
            const std::string number = f.body;
            const auto found = models_.find(screen);
            if (found == models_.end() || found->second->empty()) {
                channel_.send(frame_kind::client_screen_end, 0, screen, number);
                return;
            }
            parser_.want(screen, found->second, [this, screen, number, model = std::weak_ptr(found->second)] {
                if (const auto kept = model.lock()) {
                    send_in_pieces(kept->snapshot(), [this, screen](const std::string &piece) {
                        channel_.send(frame_kind::client_screen_piece, 0, screen, piece);
                    });
                }
                channel_.send(frame_kind::client_screen_end, 0, screen, number);
            });
        }
    }

    // The title as the parse reaches it, told when it changes (a page's
    // chooser of terminals shows it).
    void watch_title(std::uint32_t screen, const std::shared_ptr<screen_model> &model)
    {
        if (title_pending_.count(screen) != 0)
            return;
        title_pending_[screen] = model;
        if (title_pending_.size() == 1)
            tell_titles_later();
    }

    void tell_titles_later()
    {
        auto timer = std::make_shared<boost::asio::steady_timer>(io_, PARSE_PAUSE * 5);
        timer->async_wait([this, timer](const boost::system::error_code &ec) {
            if (ec)
                return;
            for (auto it = title_pending_.begin(); it != title_pending_.end();) {
                const auto model = it->second.lock();
                if (!model) {
                    it = title_pending_.erase(it);
                    continue;
                }
                std::string &told = titles_[it->first];
                if (told != model->title()) {
                    told = model->title();
                    channel_.send(frame_kind::screen_title, 0, it->first, told);
                }
                // Still parsing: look again later.
                it = model->parsed() < model->fed() ? std::next(it) : title_pending_.erase(it);
            }
            if (!title_pending_.empty())
                tell_titles_later();
        });
    }

    // Each screen parsed further since its last checkpoint: a new one, at
    // what it has parsed.
    void checkpoint_later()
    {
        checkpoint_timer_.expires_after(CHECKPOINT_EVERY);
        checkpoint_timer_.async_wait([this](const boost::system::error_code &ec) {
            if (ec)
                return;
            for (const auto &[screen, model] : models_) {
                std::uint64_t &last = checkpointed_[screen];
                const std::uint64_t at = model->parsed();
                if (at != last && (screen & PAGE_SCREEN) != 0)
                    tell_line(screen, *model);
                if (at == last || (at < model->fed() && at - last < CHECKPOINT_AFTER))
                    continue;
                last = at;
                send_in_pieces(model->snapshot(), [this, id = screen](const std::string &piece) {
                    channel_.send(frame_kind::checkpoint_piece, 0, id, piece);
                });
                channel_.send(frame_kind::checkpoint_end, 0, screen, std::to_string(at));
            }
            checkpoint_later();
        });
    }

    // A page's terminal's last line, for the chooser of terminals, when it
    // has changed.
    void tell_line(std::uint32_t screen, const screen_model &model)
    {
        std::string line = model.last_line();
        if (line.size() > TITLE_MOST) {
            std::size_t end = TITLE_MOST;
            while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xc0U) == 0x80U)
                --end;  // not within a character
            line.resize(end);
        }
        std::string &told = lines_[screen];
        if (line != told) {
            told = line;
            channel_.send(frame_kind::screen_line, 0, screen, line);
        }
    }

    boost::asio::io_context &io_;
    frame_channel channel_;
    boost::asio::steady_timer checkpoint_timer_ {io_};
    std::map<std::uint32_t, std::uint64_t> checkpointed_;  // the parse's position at each screen's last checkpoint
    screen_parser parser_;
    std::map<std::uint32_t, std::shared_ptr<screen_model>> models_;
    std::map<std::uint32_t, std::string> titles_;  // as last told
    std::map<std::uint32_t, std::string> lines_;  // as last told
    std::map<std::uint32_t, std::weak_ptr<screen_model>> title_pending_;
};

int report_fd = -1;

// SIGALRM: the parser's watchdog. The screen it was parsing goes to the
// monitor, which keeps that screen from the next screen process.
void stuck(int)
{
    if (screen_parser::busy()) {
        const std::uint32_t screen = screen_parser::parsing();
        [[maybe_unused]] const ssize_t ignored = write(report_fd, &screen, sizeof screen);
    }
    _exit(SCREEN_STUCK_STATUS);
}

}  // namespace

int run_screen(int channel, int report)
{
    report_fd = report;
    struct sigaction on_alarm { };
    on_alarm.sa_handler = stuck;
    sigaction(SIGALRM, &on_alarm, nullptr);
    boost::asio::io_context io;
    screen_keeper keeper(io, channel);
    keeper.start();
    io.run();
    return 0;
}

}  // namespace vostrel::web
