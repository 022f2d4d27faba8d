#pragma once

// The screen of one terminal as its output leaves the shell: the cells,
// their looks and the cursor, with the recent scrollback, the normal
// screen kept while a program holds the alternate one, and the modes
// programs set (keys, mouse, bracketed paste, scroll region, title). A
// page that comes later (a reload, a reattach) is shown it as it was by
// snapshot(): escape sequences that bring a terminal of the same size,
// fresh or reset, to the same state.
//
// libvterm's state layer parses the output; the cells are kept here, a
// vector of cells a row, so that a line scrolling costs a rotation of the
// rows, not a move of the whole screen (libvterm's own screen layer moves
// every cell for each line, which at a large size bounds a flood's rate).
//
// Output is kept as it comes (feed) and parsed in pieces (catch_up), as
// the caller has time for: each call does a bounded amount of work in
// cells touched, whatever the bytes ask for (a few bytes may touch every
// cell of the screen). Beyond PENDING_MOST unparsed (a flood that never
// pauses), the older part is only skimmed for its modes, title and screen
// switches, and the cells start afresh from the last TAIL_KEPT: the screen
// and scrollback that output draws, in the modes it was drawn in.
//
// In three parts: the cells as libvterm draws them and the feed
// (screen.cpp), the scanner beside libvterm's parser (scanner.cpp), and
// the snapshot (snapshot.cpp); cells.h is what they share of a cell.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <vterm.h>

namespace vostrel::web {

// The scrollback kept, as long as the page's own; and in bytes at most, so
// that long styled lines cost no more than plain ones would.
inline constexpr std::size_t SCROLLBACK_LINES = 5000;
inline constexpr std::size_t SCROLLBACK_BYTES_MOST = std::size_t {2} * 1024 * 1024;
inline constexpr std::size_t PENDING_MOST = std::size_t {512} * 1024;
inline constexpr std::size_t TAIL_KEPT = std::size_t {128} * 1024;
// Cells touched by one catch_up, at most (and one operation's beyond it):
// about a millisecond of work.
inline constexpr std::uint64_t WORK_MOST = std::uint64_t {1} << 18;

class screen_model {
public:
    screen_model(int cols, int rows);
    ~screen_model();
    screen_model(const screen_model &) = delete;
    screen_model &operator=(const screen_model &) = delete;

    void feed(const std::string &bytes);
    // Parses at most limit bytes of the output kept, and none beyond the
    // position upto (of all output fed), stopping early once it has touched
    // WORK_MOST cells; true while more is kept before upto.
    bool catch_up(std::size_t limit, std::uint64_t upto = UINT64_MAX);
    void resize(int cols, int rows);
    // The screen as the output parsed so far has drawn it.
    [[nodiscard]] std::string snapshot() const;
    [[nodiscard]] const std::string &title() const { return modes_.title; }
    // The shown screen's last row with text, as plain text from its first
    // character: what tells one terminal from another at a glance.
    [[nodiscard]] std::string last_line() const;
    [[nodiscard]] bool empty() const { return fed_ == 0; }
    [[nodiscard]] std::uint64_t fed() const { return fed_; }
    [[nodiscard]] std::uint64_t parsed() const { return fed_ - (pending_.size() - parsed_); }
    [[nodiscard]] int cols() const { return cols_; }
    [[nodiscard]] int rows() const { return rows_; }
    // While held, no output is skimmed: a snapshot is wanted at a position
    // the parse has yet to reach.
    void hold() { ++holds_; }
    void release() { --holds_; }
    // Whether its parser has it in its queue.
    [[nodiscard]] bool queued() const { return queued_; }
    void queued(bool queued) { queued_ = queued; }

    // libvterm's state callbacks.
    int put_glyph(const VTermGlyphInfo &info, VTermPos pos);
    int scroll_rect(VTermRect rect, int downward, int rightward);
    int move_rect(VTermRect dest, VTermRect src);
    int erase(VTermRect rect, bool selective);
    int pen_attr(VTermAttr attr, const VTermValue &value);
    int term_prop(VTermProp prop, const VTermValue &value);
    int resized(int rows, int cols, VTermPos &delta);

    // A cell: its first character (0 never written, CONTINUED the right
    // half of a wide one), its look, and whether characters combine with it
    // (kept beside, in its row's marks).
    struct cell {
        std::uint32_t ch = 0;
        VTermColor fg {};
        VTermColor bg {};
        std::uint16_t look = 0;  // LOOK_* bits
        bool marked = false;
    };
    struct row {
        std::vector<cell> cells;
        std::map<int, std::u32string> marks;  // by column: the characters after the first
        int used = 0;  // the cells from here on are blank
        bool erased = false;  // all of it, nothing written since
    };
    static constexpr std::uint32_t CONTINUED = 0xffffffff;

    // A screen's rows as a ring: a scroll of the whole screen turns where
    // it starts.
    struct grid {
        std::vector<row> rows;
        std::size_t first = 0;
        row &operator[](int index) { return rows[(first + static_cast<std::size_t>(index)) % rows.size()]; }
        const row &operator[](int index) const { return rows[(first + static_cast<std::size_t>(index)) % rows.size()]; }
        [[nodiscard]] bool empty() const { return rows.empty(); }
    };

private:
    // What libvterm keeps to itself, or what the older output of a flood
    // set: the DEC private modes, the keypad, the scroll region, the title,
    // the cursor's visibility and style and which screen is shown, as a small parser
    // of the same bytes finds them.
    struct modes {
        std::map<int, bool> dec;  // by mode number, those set or reset by a program
        bool keypad = false;  // DECKPAM
        int top = 0;  // DECSTBM, 1-based; 0: the whole screen
        int bottom = 0;
        bool alternate = false;
        bool cursor_visible = true;
        std::string title;
        int mouse = 0;  // the mouse tracking mode last set (9, 1000, 1002, 1003); 0: none
        std::uint16_t look = 0;  // the pen's dim and concealed, which libvterm does not keep
        int cursor_style = -1;  // DECSCUSR's number as last set; -1: none
    };
    // The scanner's states, libvterm's parser's own (0.1.4): a CSI's
    // leader, then its parameters, then its intermediates; a string (OSC,
    // DCS) and an escape within one.
    enum class scan { ground, escape, csi_leader, csi_params, csi_intermediates, osc, dcs, string_escape };
    // What a byte the scanner has taken asks of the feed to libvterm.
    enum class effect {
        none,
        withheld,  // not to reach libvterm
        repeat,  // REP's final byte: withheld, and asked again within bounds
        align,  // DECALN's final byte: every cell is written, no character drawn
        reset,  // RIS's final byte
        costly,  // the end of what may touch many cells: the work is looked at after it
    };

    // Feeds bytes to libvterm and the scanner, as far as WORK_MOST allows
    // (looked at after costly sequences): the bytes taken. skim feeds the
    // scanner alone.
    std::size_t take(const char *bytes, std::size_t size);
    // libvterm takes a run of text whole onto its stack: pieces of this
    // size, smaller ones where each character moves the rest of its line.
    [[nodiscard]] std::size_t piece() const { return inserting_ || side_margins_ ? 256 : 4096; }
    void skim(const char *bytes, std::size_t size);
    // The scanner's step for one byte: libvterm's parser's, byte for byte.
    effect scan_byte(char byte);
    effect escape_ended(char final);
    effect sequence_ended(char final);
    void osc_ended();
    // The pen takes the dim and concealed bits the scanner has seen.
    void take_look();
    void start_afresh();
    void reset_cells();
    grid &shown() { return alternate_ ? alternate_grid_ : primary_; }
    [[nodiscard]] grid blank_grid() const;
    void blank_cells(row &r, int from, int to, bool selective);
    void push_scrollback(const row &r);
    [[nodiscard]] std::string rows_text(const grid &rows, bool positioned) const;
    [[nodiscard]] static std::string cursor_text(VTermPos at);

    VTerm *vt_;
    VTermState *state_;
    int cols_;
    int rows_;
    std::uint64_t fed_ = 0;  // bytes of output in all
    std::string pending_;  // kept, not parsed yet from parsed_ on
    std::size_t parsed_ = 0;
    int holds_ = 0;
    bool queued_ = false;
    grid primary_;
    grid alternate_grid_;
    bool alternate_ = false;  // which the cells are drawn on
    VTermPos primary_cursor_ {};  // where the cursor was when the alternate screen was taken
    cell pen_;  // the look of what is written next
    std::vector<cell> erased_line_;  // a line of cells as the pen erases them
    std::deque<std::string> scrollback_;  // oldest first, each line as drawn
    std::size_t scrollback_bytes_ = 0;
    modes modes_;
    scan scan_ = scan::ground;
    std::string params_;  // of the CSI being read: its leader, parameters and intermediates
    std::size_t leader_ = 0;  // of params_, the leader's bytes
    int intermediates_ = 0;  // of the escape or CSI being read
    char first_intermediate_ = 0;
    int separators_ = 0;  // of its parameters, so far
    bool look_changed_ = false;  // an SGR sequence changed the scanner's dim or concealed
    // The last character drawn by text had a width: what a REP repeats
    // (libvterm's combine_width), which DECALN's cells do not change.
    bool glyph_drawn_ = false;
    // Modes in which text or a line feed moves cells one by one (IRM,
    // DECLRMM): the feed to libvterm goes in smaller steps.
    bool inserting_ = false;
    bool side_margins_ = false;
    std::uint64_t work_ = 0;  // cells touched since catch_up began
    std::string osc_;  // of the OSC being read
    bool in_osc_ = false;  // the string an escape came in: an OSC (else a DCS)
};

}  // namespace vostrel::web
