#pragma once

// What the monitor keeps of each screen so that a screen process started
// after another shows it as before: its size, the last checkpoint the
// screen process made of it (a snapshot, which fed to a fresh screen
// brings it to the same state), and the output after that checkpoint. A
// screen whose output could not be handed on (the screen process lagging)
// is stale until it is handed all of it again. A screen whose output held
// a screen process for good is lost: none of its output goes to a screen
// process again, and it stays stale until its terminal ends; its last
// output is kept (LOST_KEPT), which its clients are shown in its place.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vostrel::web {

inline constexpr std::size_t CHECKPOINT_MOST = std::size_t {2} * 1024 * 1024;  // larger ones are not kept
inline constexpr std::size_t AFTER_CHECKPOINT_MOST =
    std::size_t {1024} * 1024;  // beyond: the checkpoint goes, the tail stays
inline constexpr std::size_t AFTER_CHECKPOINT_KEPT = std::size_t {512} * 1024;
inline constexpr std::size_t LOST_KEPT = std::size_t {64} * 1024;

class screen_store {
public:
    // What the screen process of now has been sent.
    void output(std::uint32_t screen, const std::string &bytes);
    void size(std::uint32_t screen, const std::string &size);
    void gone(std::uint32_t screen) { screens_.erase(screen); }
    // Its checkpoint, as the screen process sends it: pieces, then where in
    // the output it has sent that process the checkpoint stands.
    void checkpoint_piece(std::uint32_t screen, const std::string &piece);
    void checkpoint_end(std::uint32_t screen, std::uint64_t position);

    void stale(std::uint32_t screen) { screens_[screen].stale = true; }
    // False for a screen it does not know.
    bool lose(std::uint32_t screen);
    [[nodiscard]] bool is_lost(std::uint32_t screen) const;
    // A lost screen's last output, from a line's start; empty for another.
    [[nodiscard]] std::string lost_output(std::uint32_t screen) const;
    [[nodiscard]] bool is_stale(std::uint32_t screen) const;
    [[nodiscard]] std::vector<std::uint32_t> stale_screens() const;

    // What to send a screen process that knows nothing of screen (or of
    // any, for every stale one when only_stale is false: all): its size,
    // then its output, each as a notice; from then on counted as sent to it.
    using sender = std::function<void(std::uint32_t screen, bool is_size, const std::string &body)>;
    void replay(std::uint32_t screen, const sender &send);
    void replay_all(bool only_stale, const sender &send);

private:
    struct kept {
        std::string size;
        std::string checkpoint;
        std::string coming;  // a checkpoint's pieces so far
        bool coming_too_large = false;
        std::string after;  // output after the checkpoint
        std::uint64_t after_at = 0;  // where after starts in what the screen process was sent
        std::uint64_t sent = 0;  // what the screen process of now was sent
        bool stale = false;
        bool lost = false;
    };
    void replay(std::uint32_t screen, kept &k, const sender &send);

    std::map<std::uint32_t, kept> screens_;
};

}  // namespace vostrel::web
