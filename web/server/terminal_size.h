#pragma once

// The largest terminal vostrel-web keeps, shows and asks the daemon for:
// about what a 4K display (3840x2160) holds at a small font (6x9 pixels a
// cell). Larger sizes asked for by a page or a terminal client are clamped
// to it, so that no one terminal's screen costs more than this to keep.

namespace vostrel::web {

inline constexpr int COLUMNS_MOST = 640;
inline constexpr int ROWS_MOST = 240;

}  // namespace vostrel::web
