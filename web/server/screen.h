#pragma once

// The screen of one terminal as its output leaves the shell: libvterm's
// model of the cells, their colours and the cursor, with the recent
// scrollback, the normal screen kept while a program holds the alternate
// one, and the modes programs set (keys, mouse, bracketed paste, scroll
// region, title). A page that comes later (a reload, a reattach) is shown
// it as it was by snapshot(): escape sequences that bring a terminal of
// the same size, fresh or reset, to the same state.
//
// libvterm moves its whole screen for each line that scrolls, a few
// microseconds each: fed as the output comes, it would bound a flood's
// rate. So output is only kept as it comes (feed), and parsed when the
// terminal is quiet (catch_up) or a page needs the screen. Beyond
// PENDING_MOST unparsed (a flood that never pauses), the older part is
// dropped and the model starts afresh from the last TAIL_KEPT of it: the
// screen and scrollback that output draws, without the modes set before.

#include <deque>
#include <map>
#include <string>

struct VTerm;
struct VTermScreen;

namespace vostrel::web {

inline constexpr std::size_t SCROLLBACK_LINES = 1000;
inline constexpr std::size_t PENDING_MOST = 512 * 1024;
inline constexpr std::size_t TAIL_KEPT = 128 * 1024;

class screen_model {
public:
    screen_model(int cols, int rows);
    ~screen_model();
    screen_model(const screen_model &) = delete;
    screen_model &operator=(const screen_model &) = delete;

    void feed(const std::string &bytes);
    // Parses at most limit bytes of the output kept; true while more is kept.
    bool catch_up(std::size_t limit);
    void resize(int cols, int rows);
    [[nodiscard]] std::string snapshot();
    [[nodiscard]] const std::string &title();
    [[nodiscard]] bool empty() const { return fed_ == 0; }
    [[nodiscard]] int cols() const { return cols_; }
    [[nodiscard]] int rows() const { return rows_; }

    // libvterm's callbacks.
    void pushed_line(int cols, const void *cells);  // VTermScreenCell[cols]
    void property(int prop, const void *value);

private:
    // What libvterm keeps to itself: the DEC private modes, the keypad,
    // the scroll region, as a small parser of the same bytes finds them.
    struct modes {
        std::map<int, bool> dec;  // by mode number, those set or reset by a program
        bool keypad = false;  // DECKPAM
        int top = 0;  // DECSTBM, 1-based; 0: the whole screen
        int bottom = 0;
    };
    enum class scan { ground, escape, csi, osc, osc_escape };

    // Feeds bytes to libvterm, stopping before the final byte of each
    // switch to the alternate screen to keep the normal one.
    void take(const char *bytes, std::size_t size);
    void start_afresh();
    void sequence_ended(char final);
    [[nodiscard]] std::string rows_text(bool positioned) const;
    [[nodiscard]] std::string cursor_text() const;

    VTerm *vt_;
    VTermScreen *screen_;
    int cols_;
    int rows_;
    std::size_t fed_ = 0;  // bytes of output in all
    std::string pending_;  // kept, not parsed yet from parsed_ on
    std::size_t parsed_ = 0;
    std::deque<std::string> scrollback_;  // oldest first, each line as drawn
    std::string normal_;  // the normal screen, while the alternate one is shown
    bool alternate_ = false;
    bool cursor_visible_ = true;
    std::string title_;
    modes modes_;
    scan scan_ = scan::ground;
    std::string params_;  // of the CSI being read
};

}  // namespace vostrel::web
