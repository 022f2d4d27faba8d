#include "web/server/screen/screen.h"

#include <algorithm>
#include <cstring>

#include "web/server/screen/cells.h"

namespace vostrel::web {

namespace {

using namespace cells;

int put_glyph(VTermGlyphInfo *info, VTermPos pos, void *user)
{
    return static_cast<screen_model *>(user)->put_glyph(*info, pos);
}

int scroll_rect(VTermRect rect, int downward, int rightward, void *user)
{
    return static_cast<screen_model *>(user)->scroll_rect(rect, downward, rightward);
}

int move_rect(VTermRect dest, VTermRect src, void *user)
{
    return static_cast<screen_model *>(user)->move_rect(dest, src);
}

int erase_rect(VTermRect rect, int selective, void *user)
{
    return static_cast<screen_model *>(user)->erase(rect, selective != 0);
}

int pen_attr(VTermAttr attr, VTermValue *value, void *user)
{
    return static_cast<screen_model *>(user)->pen_attr(attr, *value);
}

int term_prop(VTermProp prop, VTermValue *value, void *user)
{
    return static_cast<screen_model *>(user)->term_prop(prop, *value);
}

int resized(int rows, int cols, VTermPos *delta, void *user)
{
    return static_cast<screen_model *>(user)->resized(rows, cols, *delta);
}

const VTermStateCallbacks callbacks = {
    put_glyph,
    nullptr,  // movecursor: asked for when needed
    scroll_rect, move_rect, erase_rect,
    nullptr,  // initpen: the attributes follow one by one
    pen_attr, term_prop,
    nullptr,  // bell
    resized,
    nullptr,  // setlineinfo: double width lines are drawn single
};

// What libvterm would answer the shell (a cursor report, a device's
// attributes) goes nowhere: the model only watches.
void discard_output(const char *, std::size_t, void *) { }

}  // namespace

screen_model::screen_model(int cols, int rows)
    : vt_(vterm_new(rows, cols)), state_(vterm_obtain_state(vt_)), cols_(cols), rows_(rows)
{
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, discard_output, nullptr);
    VTermColor fg {};
    VTermColor bg {};
    vterm_state_get_default_colors(state_, &fg, &bg);
    pen_.fg = fg;
    pen_.bg = bg;
    vterm_state_set_callbacks(state_, &callbacks, this);
    reset_cells();
    vterm_state_reset(state_, 1);
}

screen_model::~screen_model()
{
    vterm_free(vt_);
}

screen_model::grid screen_model::blank_grid() const
{
    const cell erased {0, pen_.fg, pen_.bg, 0, false};
    row r {std::vector<cell>(static_cast<std::size_t>(cols_), erased), {}, blank(erased) ? 0 : cols_, false};
    return grid {std::vector<row>(static_cast<std::size_t>(rows_), r), 0};
}

void screen_model::reset_cells()
{
    primary_ = blank_grid();
    alternate_grid_ = {};
    alternate_ = false;
    primary_cursor_ = {};
}

void screen_model::blank_cells(row &r, int from, int to, bool selective)
{
    const int begin = std::max(from, 0);
    const int end = std::min(to, static_cast<int>(r.cells.size()));
    if (begin >= end)
        return;
    // A selective erase looks at each cell; the others copy them, about
    // eight in the time of one drawn.
    work_ += selective ? static_cast<std::uint64_t>(end - begin) : static_cast<std::uint64_t>(end - begin) / 8 + 1;
    const cell erased {0, pen_.fg, pen_.bg, 0, false};
    const bool whole = !selective && begin == 0 && end == static_cast<int>(r.cells.size());
    if (whole && r.erased && same_cell(r.cells.front(), erased))
        return;  // a flood of empty lines erases the same rows again and again
    if (!selective) {
        // Copied from a line of erased cells kept for the pen: a flood of
        // lines erases one a line, and a copy is the fastest way there.
        if (erased_line_.size() < r.cells.size() || !same_cell(erased_line_.front(), erased))
            erased_line_.assign(r.cells.size(), erased);
        memcpy(&r.cells[static_cast<std::size_t>(begin)], erased_line_.data(),
            static_cast<std::size_t>(end - begin) * sizeof(cell));
    } else {
        for (int col = begin; col < end; ++col) {
            cell &c = r.cells[static_cast<std::size_t>(col)];
            if ((c.look & LOOK_PROTECTED) == 0)
                c = erased;
        }
    }
    if (!r.marks.empty())
        r.marks.erase(r.marks.lower_bound(begin), r.marks.lower_bound(end));
    r.erased = whole;
    if (!blank(erased))
        r.used = std::max(r.used, end);
    else if (end >= r.used && !selective)
        r.used = std::min(r.used, begin);
}

int screen_model::put_glyph(const VTermGlyphInfo &info, VTermPos pos)
{
    // What a REP repeats: libvterm advances by this glyph's width, and
    // loops for ever on a lone combining mark's, which is none (DECALN's
    // cells are kept out of it by take).
    glyph_drawn_ = info.width > 0;
    ++work_;
    if (pos.row < 0 || pos.row >= rows_ || pos.col < 0 || pos.col >= cols_)
        return 0;
    row &r = shown()[pos.row];
    r.erased = false;
    cell &c = r.cells[static_cast<std::size_t>(pos.col)];
    c.ch = info.chars[0];
    c.fg = pen_.fg;
    c.bg = pen_.bg;
    c.look = pen_.look;
    set_look(c.look, LOOK_PROTECTED, info.protected_cell != 0);
    c.marked = info.chars[0] != 0 && info.chars[1] != 0;
    if (c.marked) {
        std::u32string &more = r.marks[pos.col];
        more.clear();
        for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && info.chars[i] != 0; ++i)
            more += static_cast<char32_t>(info.chars[i]);
    } else if (!r.marks.empty()) {
        r.marks.erase(pos.col);
    }
    int col = 1;
    for (; col < info.width && pos.col + col < cols_; ++col)
        r.cells[static_cast<std::size_t>(pos.col) + static_cast<std::size_t>(col)].ch = CONTINUED;
    r.used = std::max(r.used, pos.col + col);
    return 1;
}

// A scroll of whole rows turns them (the whole screen's, by where the ring
// starts); anything narrower libvterm does by moving and erasing
// rectangles.
int screen_model::scroll_rect(VTermRect rect, int downward, int rightward)
{
    if (rightward != 0 || rect.start_col != 0 || rect.end_col != cols_ || downward == 0)
        return 0;
    const int top = std::max(rect.start_row, 0);
    const int bottom = std::min(rect.end_row, rows_);
    const int height = bottom - top;
    if (height <= 0)
        return 1;
    grid &rows = shown();
    work_ += static_cast<std::uint64_t>(height);
    const int by = std::abs(downward);
    if (by >= height) {
        for (int i = top; i < bottom; ++i)
            blank_cells(rows[i], 0, cols_, false);
        return 1;
    }
    const std::size_t count = rows.rows.size();
    if (downward > 0) {
        // Lines leaving the top of the normal screen go to the scrollback.
        if (top == 0 && !alternate_) {
            for (int i = 0; i < by; ++i)
                push_scrollback(rows[i]);
        }
        if (height == rows_) {
            rows.first = (rows.first + static_cast<std::size_t>(by)) % count;
        } else {
            for (int i = top; i + by < bottom; ++i)
                std::swap(rows[i], rows[i + by]);
        }
        for (int i = bottom - by; i < bottom; ++i)
            blank_cells(rows[i], 0, cols_, false);
    } else {
        if (height == rows_) {
            rows.first = (rows.first + count - static_cast<std::size_t>(by)) % count;
        } else {
            for (int i = bottom - 1; i - by >= top; --i)
                std::swap(rows[i], rows[i - by]);
        }
        for (int i = top; i < top + by; ++i)
            blank_cells(rows[i], 0, cols_, false);
    }
    return 1;
}

int screen_model::move_rect(VTermRect dest, VTermRect src)
{
    grid &rows = shown();
    const int height = dest.end_row - dest.start_row;
    const int width = dest.end_col - dest.start_col;
    if (height > 0 && width > 0)
        work_ += static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(width);
    // In the order that reads each cell before it is written.
    const bool up = src.start_row >= dest.start_row;
    const bool left = src.start_col >= dest.start_col;
    for (int i = 0; i < height; ++i) {
        const int dy = up ? i : height - 1 - i;
        row &to = rows[dest.start_row + dy];
        const row &from = rows[src.start_row + dy];
        for (int j = 0; j < width; ++j) {
            const int dx = left ? j : width - 1 - j;
            const int from_col = src.start_col + dx;
            const int to_col = dest.start_col + dx;
            const cell c = from.cells[static_cast<std::size_t>(from_col)];
            std::u32string more;
            if (c.marked) {
                const auto found = from.marks.find(from_col);
                if (found != from.marks.end())
                    more = found->second;
            }
            to.cells[static_cast<std::size_t>(to_col)] = c;
            to.used = std::max(to.used, to_col + 1);
            to.erased = false;
            if (c.marked)
                to.marks[to_col] = more;
            else if (!to.marks.empty())
                to.marks.erase(to_col);
        }
    }
    return 1;
}

int screen_model::erase(VTermRect rect, bool selective)
{
    grid &rows = shown();
    for (int r = std::max(rect.start_row, 0); r < std::min(rect.end_row, rows_); ++r)
        blank_cells(rows[r], rect.start_col, rect.end_col, selective);
    return 1;
}

int screen_model::pen_attr(VTermAttr attr, const VTermValue &value)
{
    static constexpr std::pair<VTermAttr, std::uint16_t> switches[] = {{VTERM_ATTR_BOLD, LOOK_BOLD},
        {VTERM_ATTR_ITALIC, LOOK_ITALIC}, {VTERM_ATTR_BLINK, LOOK_BLINK}, {VTERM_ATTR_REVERSE, LOOK_REVERSE},
        {VTERM_ATTR_STRIKE, LOOK_STRIKE}};
    for (const auto &[which, bit] : switches) {
        if (attr == which) {
            set_look(pen_.look, bit, value.boolean != 0);
            return 1;
        }
    }
    switch (attr) {
    case VTERM_ATTR_UNDERLINE:
        pen_.look =
            static_cast<std::uint16_t>((pen_.look & ~LOOK_UNDERLINE) | ((value.number & 3) << LOOK_UNDERLINE_SHIFT));
        return 1;
    case VTERM_ATTR_FOREGROUND:
        pen_.fg = value.color;
        return 1;
    case VTERM_ATTR_BACKGROUND:
        pen_.bg = value.color;
        return 1;
    default:
        return 0;
    }
}

int screen_model::term_prop(VTermProp prop, const VTermValue &value)
{
    if (prop != VTERM_PROP_ALTSCREEN)
        return 1;  // the scanner keeps the rest
    const bool on = value.boolean != 0;
    if (on == alternate_)
        return 1;
    if (on) {
        vterm_state_get_cursorpos(state_, &primary_cursor_);
        alternate_grid_ = blank_grid();
    } else {
        alternate_grid_ = {};
    }
    alternate_ = on;
    return 1;
}

// As libvterm's screen does: fewer rows push the normal screen's top lines
// to the scrollback as far as the cursor's line needs; the cells keep their
// place from the top left.
int screen_model::resized(int rows, int cols, VTermPos &delta)
{
    if (!alternate_ && rows < rows_) {
        VTermPos cursor {};
        vterm_state_get_cursorpos(state_, &cursor);
        int last = rows_ - 1;
        for (; last >= rows; --last) {
            const row &r = primary_[last];
            const bool blank_line =
                std::all_of(r.cells.begin(), r.cells.end(), [](const cell &c) { return c.ch == 0; });
            if (!blank_line || cursor.row == last)
                break;
        }
        const int away = last + 1 - rows;
        if (away > 0) {
            scroll_rect({0, rows_, 0, cols_}, away, 0);
            delta.row -= away;
        }
    }
    const int old_cols = cols_;
    cols_ = cols;
    rows_ = rows;
    const cell erased {0, pen_.fg, pen_.bg, 0, false};
    const row fresh {std::vector<cell>(static_cast<std::size_t>(cols), erased), {}, blank(erased) ? 0 : cols, false};
    for (grid *buffer : {&primary_, &alternate_grid_}) {
        if (buffer->empty())
            continue;
        std::rotate(buffer->rows.begin(), buffer->rows.begin() + static_cast<std::ptrdiff_t>(buffer->first),
            buffer->rows.end());
        buffer->first = 0;
        buffer->rows.resize(static_cast<std::size_t>(rows), fresh);
        for (row &r : buffer->rows) {
            r.cells.resize(static_cast<std::size_t>(cols), erased);
            r.erased = false;
            r.used = blank(erased) ? std::min(r.used, cols) : cols;
            if (cols < old_cols && !r.marks.empty())
                r.marks.erase(r.marks.lower_bound(cols), r.marks.end());
        }
    }
    return 1;
}

void screen_model::push_scrollback(const row &r)
{
    scrollback_.push_back(line_text(r));
    scrollback_bytes_ += scrollback_.back().size();
    while (scrollback_.size() > SCROLLBACK_LINES || scrollback_bytes_ > SCROLLBACK_BYTES_MOST) {
        scrollback_bytes_ -= scrollback_.front().size();
        scrollback_.pop_front();
    }
}

void screen_model::feed(const std::string &bytes)
{
    fed_ += bytes.size();
    pending_ += bytes;
    if (holds_ > 0 || pending_.size() - parsed_ <= PENDING_MOST)
        return;
    // From the start of a line, so that no sequence or character is cut.
    std::size_t from = pending_.find('\n', pending_.size() - TAIL_KEPT);
    from = from == std::string::npos ? pending_.size() - TAIL_KEPT : from + 1;
    skim(pending_.data() + parsed_, from - parsed_);
    pending_.erase(0, from);
    parsed_ = 0;
    start_afresh();
}

// The cells and scrollback start again, in the modes the skimmed output
// left: on the screen it left shown, with its scroll region.
void screen_model::start_afresh()
{
    const modes kept = modes_;
    vterm_state_reset(state_, 1);
    reset_cells();
    scrollback_.clear();
    scrollback_bytes_ = 0;
    glyph_drawn_ = false;
    inserting_ = false;  // libvterm's reset ends both
    side_margins_ = false;
    std::string again;
    if (kept.alternate)
        again += "\x1b[?1049h";
    if (kept.top > 0 || kept.bottom > 0)
        again += "\x1b[" + std::to_string(kept.top) + ";" + std::to_string(kept.bottom) + "r";
    vterm_input_write(vt_, again.data(), again.size());
    modes_ = kept;
}

bool screen_model::catch_up(std::size_t limit, std::uint64_t upto)
{
    const std::uint64_t before = parsed();
    const std::uint64_t room = upto > before ? upto - before : 0;
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>({limit, room, pending_.size() - parsed_}));
    work_ = 0;
    std::size_t done = 0;
    while (done < size && work_ < WORK_MOST)
        done += take(pending_.data() + parsed_ + done, std::min(size - done, piece()));
    parsed_ += done;
    // What is parsed leaves the front now and then, not at every piece.
    if (parsed_ == pending_.size() || parsed_ > pending_.size() / 2) {
        pending_.erase(0, parsed_);
        parsed_ = 0;
    }
    return parsed() < std::min<std::uint64_t>(upto, fed_);
}

void screen_model::resize(int cols, int rows)
{
    if (cols == cols_ && rows == rows_)
        return;
    vterm_set_size(vt_, rows, cols);
    // A resize resets the scroll region, as terminals do; libvterm (0.1.4)
    // keeps it, even where it no longer fits, and scrolls by it later with
    // negative sizes. The cursor stays where it is (and the program's saved
    // one too).
    VTermPos cursor {};
    vterm_state_get_cursorpos(state_, &cursor);
    const std::string whole_screen = "\x1b[r" + cursor_text(cursor);
    vterm_input_write(vt_, whole_screen.data(), whole_screen.size());
    modes_.top = 0;
    modes_.bottom = 0;
}

}  // namespace vostrel::web
