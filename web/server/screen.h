#pragma once

// The screen of one terminal as its output leaves the shell: libvterm's
// model of the cells, their colours and the cursor, with the recent
// scrollback, the normal screen kept while a program holds the alternate
// one, and the modes programs set (keys, mouse, bracketed paste, scroll
// region, title). A page that comes later (a reload, a reattach) is shown
// it as it was by snapshot(): escape sequences that bring a terminal of
// the same size, fresh or reset, to the same state.

#include <deque>
#include <map>
#include <string>

struct VTerm;
struct VTermScreen;

namespace vostrel::web {

inline constexpr std::size_t SCROLLBACK_LINES = 1000;

class screen_model {
public:
    screen_model(int cols, int rows);
    ~screen_model();
    screen_model(const screen_model &) = delete;
    screen_model &operator=(const screen_model &) = delete;

    void feed(const std::string &bytes);
    void resize(int cols, int rows);
    [[nodiscard]] std::string snapshot() const;
    [[nodiscard]] const std::string &title() const { return title_; }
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
    void sequence_ended(char final);
    [[nodiscard]] std::string rows_text(bool positioned) const;
    [[nodiscard]] std::string cursor_text() const;

    VTerm *vt_;
    VTermScreen *screen_;
    int cols_;
    int rows_;
    std::size_t fed_ = 0;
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
