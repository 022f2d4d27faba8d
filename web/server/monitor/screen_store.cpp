#include "web/server/monitor/screen_store.h"

#include "web/server/frames/privsep.h"

namespace vostrel::web {

namespace {

// Cuts text to its last most bytes at most, from the start of a line
// within them (from where they start if they hold none): the bytes cut.
std::size_t keep_tail(std::string &text, std::size_t most)
{
    if (text.size() <= most)
        return 0;
    std::size_t from = text.find('\n', text.size() - most);
    from = from == std::string::npos ? text.size() - most : from + 1;
    text.erase(0, from);
    return from;
}

}  // namespace

void screen_store::output(std::uint32_t screen, const std::string &bytes)
{
    kept &k = screens_[screen];
    if (k.lost) {
        k.after += bytes;
        keep_tail(k.after, LOST_KEPT);
        return;
    }
    k.sent += bytes.size();
    k.after += bytes;
    if (k.after.size() <= AFTER_CHECKPOINT_MOST)
        return;
    // Too much since the checkpoint: the screen starts again from the tail,
    // from the start of a line.
    k.after_at += keep_tail(k.after, AFTER_CHECKPOINT_KEPT);
    k.checkpoint.clear();
}

void screen_store::size(std::uint32_t screen, const std::string &size)
{
    screens_[screen].size = size;
}

void screen_store::checkpoint_piece(std::uint32_t screen, const std::string &piece)
{
    const auto found = screens_.find(screen);
    if (found == screens_.end())
        return;
    kept &k = found->second;
    if (k.coming.size() + piece.size() > CHECKPOINT_MOST) {
        k.coming.clear();
        k.coming_too_large = true;
    } else if (!k.coming_too_large) {
        k.coming += piece;
    }
}

void screen_store::checkpoint_end(std::uint32_t screen, std::uint64_t position)
{
    const auto found = screens_.find(screen);
    if (found == screens_.end())
        return;
    kept &k = found->second;
    const bool usable =
        !k.coming_too_large && !k.coming.empty() && !k.stale && position >= k.after_at && position <= k.sent;
    if (usable) {
        k.after.erase(0, static_cast<std::size_t>(position - k.after_at));
        k.after_at = position;
        k.checkpoint = std::move(k.coming);
    }
    k.coming.clear();
    k.coming_too_large = false;
}

bool screen_store::lose(std::uint32_t screen)
{
    const auto found = screens_.find(screen);
    if (found == screens_.end())
        return false;
    // What came after the checkpoint is the output it was stuck on: its
    // tail, from a line's start, is what its clients are shown from now on.
    kept lost;
    lost.size = std::move(found->second.size);
    lost.after = std::move(found->second.after);
    keep_tail(lost.after, LOST_KEPT);
    lost.stale = true;
    lost.lost = true;
    found->second = std::move(lost);
    return true;
}

std::string screen_store::lost_output(std::uint32_t screen) const
{
    const auto found = screens_.find(screen);
    return found != screens_.end() && found->second.lost ? found->second.after : std::string();
}

bool screen_store::is_lost(std::uint32_t screen) const
{
    const auto found = screens_.find(screen);
    return found != screens_.end() && found->second.lost;
}

bool screen_store::is_stale(std::uint32_t screen) const
{
    const auto found = screens_.find(screen);
    return found != screens_.end() && found->second.stale;
}

std::vector<std::uint32_t> screen_store::stale_screens() const
{
    std::vector<std::uint32_t> stale;
    for (const auto &[screen, k] : screens_) {
        if (k.stale && !k.lost)
            stale.push_back(screen);
    }
    return stale;
}

void screen_store::replay(std::uint32_t screen, const sender &send)
{
    const auto found = screens_.find(screen);
    if (found != screens_.end())
        replay(screen, found->second, send);
}

void screen_store::replay_all(bool only_stale, const sender &send)
{
    for (auto &[screen, k] : screens_) {
        if (!only_stale || k.stale)
            replay(screen, k, send);
    }
}

void screen_store::replay(std::uint32_t screen, kept &k, const sender &send)
{
    if (k.lost)
        return;
    if (!k.size.empty())
        send(screen, true, k.size);
    for (const std::string *part : {&k.checkpoint, &k.after})
        send_in_pieces(*part, [&send, screen](const std::string &piece) { send(screen, false, piece); });
    // The new screen process's stream: the checkpoint, then what came after.
    k.after_at = k.checkpoint.size();
    k.sent = k.checkpoint.size() + k.after.size();
    k.coming.clear();
    k.coming_too_large = false;
    k.stale = false;
}

}  // namespace vostrel::web
