// A screen as escape sequences that draw it again: each row's text with
// its looks, then the modes and the cursor.

#include "web/server/screen/screen.h"

#include <algorithm>

#include "web/server/screen/cells.h"

namespace vostrel::web {

namespace cells {

namespace {

// Appends c as one to four bytes of UTF-8: U+20AC becomes e2 82 ac, its upper 4 bits, then 6, then
// 6. A value of 0x110000 or more is no character and adds nothing.
void append_utf8(std::string &out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x110000) {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// SGR's parameters for a colour: base is 30 (foreground) or 40.
std::string colour(const VTermColor &c, int base, bool is_default)
{
    // Nothing is needed for a default colour, because pen starts from a reset that already gives
    // it.
    if (is_default)
        return "";
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        const int index = c.indexed.idx;
        if (index < 8)
            return ";" + std::to_string(base + index);
        // The bright colours have codes of their own, 60 above the first eight: index 9 as a
        // background gives 40 + 60 + 9 - 8 = 101.
        if (index < 16)
            return ";" + std::to_string(base + 60 + index - 8);
        return ";" + std::to_string(base + 8) + ";5;" + std::to_string(index);
    }
    return ";" + std::to_string(base + 8) + ";2;" + std::to_string(c.rgb.red) + ";" + std::to_string(c.rgb.green) +
        ";" + std::to_string(c.rgb.blue);
}

// The SGR sequence that sets a cell's look from nothing.
std::string pen(const cell &c)
{
    // The leading 0 clears the look before it, so a cell's look never depends on the cells drawn
    // earlier.
    std::string sgr = "\x1b[0";
    if ((c.look & LOOK_BOLD) != 0)
        sgr += ";1";
    if ((c.look & LOOK_DIM) != 0)
        sgr += ";2";
    if ((c.look & LOOK_ITALIC) != 0)
        sgr += ";3";
    // Only a double underline keeps its style; each other kind is drawn as a single one.
    const int underline = (c.look & LOOK_UNDERLINE) >> LOOK_UNDERLINE_SHIFT;
    if (underline == VTERM_UNDERLINE_DOUBLE)
        sgr += ";21";
    else if (underline != 0)
        sgr += ";4";
    if ((c.look & LOOK_BLINK) != 0)
        sgr += ";5";
    if ((c.look & LOOK_REVERSE) != 0)
        sgr += ";7";
    if ((c.look & LOOK_CONCEALED) != 0)
        sgr += ";8";
    if ((c.look & LOOK_STRIKE) != 0)
        sgr += ";9";
    sgr += colour(c.fg, 30, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
    sgr += colour(c.bg, 40, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
    return sgr + "m";
}

// Protection is left out of comparisons since pen writes nothing for it; a change in it alone
// would only repeat the same sequence.
constexpr std::uint16_t LOOK_SHOWN = static_cast<std::uint16_t>(~LOOK_PROTECTED);

// Whether two cells look alike: the same SGR draws both.
bool same_look(const cell &a, const cell &b)
{
    return (a.look & LOOK_SHOWN) == (b.look & LOOK_SHOWN) && same_colour(a.fg, b.fg) && same_colour(a.bg, b.bg);
}

bool plain_look(const cell &c)
{
    return (c.look & LOOK_SHOWN) == 0 && VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

}  // namespace

// A row as text without its trailing blanks, with a look's sequence only where the look changes,
// or with no sequences if looks is false. The row ends in the default look, so rows can be joined
// in any order.
std::string line_text(const row &r, bool looks)
{
    std::size_t end = std::min(static_cast<std::size_t>(r.used), r.cells.size());
    while (end > 0 && blank(r.cells[end - 1]))
        --end;
    std::string text;
    text.reserve(end + 8);
    const cell *last = nullptr;
    bool plain = true;  // the look written so far: none
    for (std::size_t col = 0; col < end; ++col) {
        const cell &c = r.cells[col];
        if (c.ch == screen_model::CONTINUED)
            continue;  // the right half of a wide character
        // last is null until a cell has been written, but plain is true until then, so same_look
        // never reads through a null pointer.
        const bool same = !looks || (plain ? plain_look(c) : same_look(c, *last));
        if (!same) {
            text += pen(c);
            plain = plain_look(c);
        }
        last = &c;
        // A cell never written to becomes a space, which keeps the text after it in its column.
        if (c.ch == 0) {
            text += ' ';
            continue;
        }
        append_utf8(text, c.ch);
        // Combining marks are kept apart from the cell, by column, and must follow their base
        // character.
        if (c.marked) {
            const auto found = r.marks.find(static_cast<int>(col));
            if (found != r.marks.end()) {
                for (const char32_t more : found->second)
                    append_utf8(text, more);
            }
        }
    }
    if (!plain)
        text += "\x1b[0m";
    return text;
}

}  // namespace cells

using cells::line_text;

// The screen's rows: one after another, each on a line of its own, so that
// what came before them scrolls away as it did; or each at its place.
std::string screen_model::rows_text(const grid &rows, bool positioned) const
{
    std::string text;
    for (int r = 0; r < rows_; ++r) {
        if (positioned)
            text += "\x1b[" + std::to_string(r + 1) + ";1H";
        else if (r > 0)
            text += "\r\n";
        // The line break comes before each row but the first: one after the last row would scroll
        // the screen a line too far.
        text += line_text(rows[r]);
    }
    return text;
}

// libvterm counts rows and columns from 0, the sequence from 1: row 0, column 4 gives 1;5.
std::string screen_model::cursor_text(VTermPos at)
{
    return "\x1b[" + std::to_string(at.row + 1) + ";" + std::to_string(at.col + 1) + "H";
}

// Searches the shown grid from the bottom for a row with more than spaces and trims it: "  $ ls"
// has from 2 and its last character at 5, so 4 characters are taken. Empty if every row is blank.
std::string screen_model::last_line() const
{
    const grid &g = alternate_ ? alternate_grid_ : primary_;
    for (int y = static_cast<int>(g.rows.size()) - 1; y >= 0; --y) {
        std::string text = line_text(g[y], false);
        const std::size_t from = text.find_first_not_of(' ');
        if (from != std::string::npos)
            return text.substr(from, text.find_last_not_of(' ') + 1 - from);
    }
    return {};
}

// The order matters: the reset clears everything, the scrollback and rows are drawn under default
// modes, and the modes and cursor follow.
std::string screen_model::snapshot() const
{
    // Split in two literals because c is a hex digit and would otherwise be read as part of the
    // escape \x1b.
    std::string text = "\x1b"
                       "c";
    for (const std::string &line : scrollback_)
        text += line + "\r\n";
    text += rows_text(primary_, false);
    // Mode 1049 saves the cursor as it switches, so the primary screen's cursor is placed first,
    // to be restored when the program leaves the alternate screen.
    if (alternate_)
        text += cursor_text(primary_cursor_) + "\x1b[?1049h" + rows_text(alternate_grid_, true);
    // Those reset first: a mouse mode's reset would end the tracking set.
    for (const bool set : {false, true}) {
        for (const auto &[mode, on] : modes_.dec) {
            if (on == set)
                text += "\x1b[?" + std::to_string(mode) + (set ? "h" : "l");
        }
    }
    if (modes_.mouse != 0)
        text += "\x1b[?" + std::to_string(modes_.mouse) + "h";
    if (modes_.keypad)
        text += "\x1b=";
    // Setting the scroll region also moves the cursor home, one reason the cursor's position is
    // written last.
    if (modes_.top > 0 || modes_.bottom > 0)
        text += "\x1b[" + std::to_string(modes_.top) + ";" + std::to_string(modes_.bottom) + "r";
    if (!modes_.title.empty())
        text += "\x1b]0;" + modes_.title + "\a";
    if (!modes_.cursor_visible)
        text += "\x1b[?25l";
    // Negative means no style to write; 0 is a style of its own and is written.
    if (modes_.cursor_style >= 0)
        text += "\x1b[" + std::to_string(modes_.cursor_style) + " q";
    VTermPos cursor {};
    vterm_state_get_cursorpos(state_, &cursor);
    return text + cursor_text(cursor);
}

}  // namespace vostrel::web
