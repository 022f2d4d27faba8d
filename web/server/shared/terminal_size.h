#pragma once

// The largest terminal vostrel-web keeps, shows and asks the daemon for:
// about what a 4K display (3840x2160) holds at a small font (6x9 pixels a
// cell). Larger sizes asked for by a page or a terminal client are clamped
// to it, so that no one terminal's screen costs more than this to keep.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vostrel::web {

inline constexpr int COLUMNS_MOST = 640;
inline constexpr int ROWS_MOST = 240;

// Columns and rows clamped to the largest size; nothing when either is not
// a positive number.
inline std::optional<std::pair<int, int>> clamped_size(long cols, long rows)
{
    if (cols <= 0 || rows <= 0)
        return std::nullopt;
    return std::make_pair(
        static_cast<int>(std::min<long>(cols, COLUMNS_MOST)), static_cast<int>(std::min<long>(rows, ROWS_MOST)));
}

// "columns,rows", clamped.
inline std::optional<std::pair<int, int>> clamped_size(std::string_view text)
{
    long cols = 0;
    long rows = 0;
    const char *end = text.data() + text.size();
    const auto [after_cols, cols_error] = std::from_chars(text.data(), end, cols);
    if (cols_error != std::errc() || after_cols == end || *after_cols != ',')
        return std::nullopt;
    const auto [after_rows, rows_error] = std::from_chars(after_cols + 1, end, rows);
    if (rows_error != std::errc() || after_rows != end)
        return std::nullopt;
    return clamped_size(cols, rows);
}

inline std::string size_text(const std::pair<int, int> &size)
{
    return std::to_string(size.first) + "," + std::to_string(size.second);
}

}  // namespace vostrel::web
