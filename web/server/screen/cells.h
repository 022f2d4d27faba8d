#pragma once

// What the screen's parts share of a cell: the bits of its look, how two
// compare, and a row written as text (by the snapshot, and for the
// scrollback).

#include <cstdint>
#include <string>

#include "web/server/screen/screen.h"

namespace vostrel::web::cells {

using cell = screen_model::cell;
using row = screen_model::row;

// A cell's look, as bits.
constexpr std::uint16_t LOOK_BOLD = 1;
constexpr std::uint16_t LOOK_UNDERLINE_SHIFT = 1;  // two bits: VTERM_UNDERLINE_*
constexpr std::uint16_t LOOK_UNDERLINE = 3 << LOOK_UNDERLINE_SHIFT;
constexpr std::uint16_t LOOK_ITALIC = 1 << 3;
constexpr std::uint16_t LOOK_BLINK = 1 << 4;
constexpr std::uint16_t LOOK_REVERSE = 1 << 5;
constexpr std::uint16_t LOOK_STRIKE = 1 << 6;
constexpr std::uint16_t LOOK_PROTECTED = 1 << 7;  // DECSCA: kept by a selective erase
// Kept by the scanner, from the SGR sequences it sees.
constexpr std::uint16_t LOOK_DIM = 1 << 8;
constexpr std::uint16_t LOOK_CONCEALED = 1 << 9;
constexpr std::uint16_t LOOK_SCANNED = LOOK_DIM | LOOK_CONCEALED;

inline void set_look(std::uint16_t &look, std::uint16_t bit, bool on)
{
    look = static_cast<std::uint16_t>(on ? look | bit : look & ~bit);
}

// Never written and plain: a space written stays one (it is where the
// prompt leaves the cursor).
inline bool blank(const cell &c)
{
    return c.ch == 0 && (c.look & (LOOK_REVERSE | LOOK_UNDERLINE)) == 0 && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

inline bool same_colour(const VTermColor &a, const VTermColor &b)
{
    if (a.type != b.type)
        return false;
    if (VTERM_COLOR_IS_INDEXED(&a))
        return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

inline bool same_cell(const cell &a, const cell &b)
{
    return a.ch == b.ch && a.marked == b.marked && a.look == b.look && same_colour(a.fg, b.fg) &&
        same_colour(a.bg, b.bg);
}

// One row as text with its looks (or without), its trailing blanks left
// out. The look is written only where it changes: a line of plain text
// costs a comparison a cell.
std::string line_text(const row &r, bool looks = true);

}  // namespace vostrel::web::cells
