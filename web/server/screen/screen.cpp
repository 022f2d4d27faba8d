#include "web/server/screen/screen.h"

#include <algorithm>
#include <cstring>

namespace vostrel::web {

namespace {

// The DEC private modes a snapshot sets again: cursor keys, the mouse's
// encodings, focus events, bracketed paste. The mouse's tracking, the
// alternate screen (1049, 1047, 47) and the cursor's visibility (25) are
// kept apart.
constexpr int KEPT_MODES[] = {1, 1004, 1005, 1006, 1015, 2004};
// Mouse tracking: one at a time, the last set; resetting any ends it, as
// xterm.js has it.
constexpr int MOUSE_MODES[] = {9, 1000, 1002, 1003};
constexpr std::size_t PARAMS_MOST = 64;
constexpr int CSI_SEPARATORS_MOST = 16;  // 16 separators: 17 parameters, one past libvterm's array
constexpr std::size_t OSC_MOST = 1024;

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

bool alternate_mode(int mode)
{
    return mode == 1049 || mode == 1047 || mode == 47;
}

// The decimal number at a sequence's parameters' position (0 for none).
int number_at(const std::string &params, std::size_t at)
{
    return static_cast<int>(std::strtol(params.c_str() + at, nullptr, 10));
}

// Each mode a sequence names, its parameters from from on ("?1;1049"
// from 1, "4;20" from 0).
template <typename each_mode> void for_each_mode(const std::string &params, std::size_t from, each_mode each)
{
    for (std::size_t at = from; at <= params.size();) {
        const std::size_t end = std::min(params.find(';', at), params.size());
        each(number_at(params, at));
        at = end + 1;
    }
}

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
    if (is_default)
        return "";
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        const int index = c.indexed.idx;
        if (index < 8)
            return ";" + std::to_string(base + index);
        if (index < 16)
            return ";" + std::to_string(base + 60 + index - 8);
        return ";" + std::to_string(base + 8) + ";5;" + std::to_string(index);
    }
    return ";" + std::to_string(base + 8) + ";2;" + std::to_string(c.rgb.red) + ";" + std::to_string(c.rgb.green) +
        ";" + std::to_string(c.rgb.blue);
}

using cell = screen_model::cell;
using row = screen_model::row;

// The SGR sequence that sets a cell's look from nothing.
std::string pen(const cell &c)
{
    std::string sgr = "\x1b[0";
    if ((c.look & LOOK_BOLD) != 0)
        sgr += ";1";
    if ((c.look & LOOK_DIM) != 0)
        sgr += ";2";
    if ((c.look & LOOK_ITALIC) != 0)
        sgr += ";3";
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

// Never written and plain: a space written stays one (it is where the
// prompt leaves the cursor).
bool blank(const cell &c)
{
    return c.ch == 0 && (c.look & (LOOK_REVERSE | LOOK_UNDERLINE)) == 0 && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

bool same_colour(const VTermColor &a, const VTermColor &b)
{
    if (a.type != b.type)
        return false;
    if (VTERM_COLOR_IS_INDEXED(&a))
        return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

constexpr std::uint16_t LOOK_SHOWN = static_cast<std::uint16_t>(~LOOK_PROTECTED);

// Whether two cells look alike: the same SGR draws both.
bool same_look(const cell &a, const cell &b)
{
    return (a.look & LOOK_SHOWN) == (b.look & LOOK_SHOWN) && same_colour(a.fg, b.fg) && same_colour(a.bg, b.bg);
}

bool same_cell(const cell &a, const cell &b)
{
    return a.ch == b.ch && a.marked == b.marked && a.look == b.look && same_colour(a.fg, b.fg) &&
        same_colour(a.bg, b.bg);
}

bool plain_look(const cell &c)
{
    return (c.look & LOOK_SHOWN) == 0 && VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

// One row as text with its looks (or without), its trailing blanks left
// out. The look is written only where it changes: a line of plain text
// costs a comparison a cell.
std::string line_text(const row &r, bool looks = true)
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
        const bool same = !looks || (plain ? plain_look(c) : same_look(c, *last));
        if (!same) {
            text += pen(c);
            plain = plain_look(c);
        }
        last = &c;
        if (c.ch == 0) {
            text += ' ';
            continue;
        }
        append_utf8(text, c.ch);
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

void set_look(std::uint16_t &look, std::uint16_t bit, bool on)
{
    look = static_cast<std::uint16_t>(on ? look | bit : look & ~bit);
}

// The dim and concealed bits after an SGR sequence's parameters (colours'
// own numbers skipped).
std::uint16_t scanned_look(std::uint16_t look, const std::string &params)
{
    if (params.empty())
        return 0;
    for (std::size_t at = 0; at <= params.size();) {
        const std::size_t end = std::min(params.find(';', at), params.size());
        const bool sub = params.find(':', at) < end;  // "38:2:r:g:b", one parameter
        const int p = number_at(params, at);
        at = end + 1;
        if (p == 0)
            look = 0;
        else if (p == 2 || p == 8)
            look |= p == 2 ? LOOK_DIM : LOOK_CONCEALED;
        else if (p == 22 || p == 28)
            look = static_cast<std::uint16_t>(look & ~(p == 22 ? LOOK_DIM : LOOK_CONCEALED));
        else if ((p == 38 || p == 48 || p == 58) && !sub) {
            // ;5;index or ;2;r;g;b follow
            const int kind = number_at(params, std::min(at, params.size()));
            for (int skip = kind == 5 ? 2 : kind == 2 ? 4 : 0; skip > 0 && at <= params.size(); --skip)
                at = std::min(params.find(';', at), params.size()) + 1;
        }
    }
    return look;
}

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

void screen_model::skim(const char *bytes, std::size_t size)
{
    for (const char *at = bytes, *end = bytes + size; at < end; ++at) {
        if (scan_ == scan::ground) {
            at = static_cast<const char *>(memchr(at, '\x1b', static_cast<std::size_t>(end - at)));
            if (at == nullptr)
                return;
        }
        scan_byte(*at);
        if (look_changed_)
            take_look();
    }
}

void screen_model::take_look()
{
    look_changed_ = false;
    pen_.look = static_cast<std::uint16_t>((pen_.look & ~LOOK_SCANNED) | modes_.look);
}

std::size_t screen_model::take(const char *bytes, std::size_t size)
{
    std::size_t fed = 0;
    const auto feed_to = [&](std::size_t end) {
        vterm_input_write(vt_, bytes + fed, end - fed);
        fed = end;
    };
    for (std::size_t i = 0; i < size; ++i) {
        // Text up to the next escape is nothing for the scanner, unless a
        // line feed may move every cell (side margins): then each control
        // is looked at.
        if (scan_ == scan::ground && !side_margins_) {
            const void *escape = memchr(bytes + i, '\x1b', size - i);
            if (escape == nullptr)
                break;
            i = static_cast<std::size_t>(static_cast<const char *>(escape) - bytes);
        }
        const effect e = scan_byte(bytes[i]);
        switch (e) {
        case effect::none:
            break;
        case effect::withheld:
            feed_to(i);
            fed = i + 1;
            break;
        case effect::repeat: {
            // Cancelled, and asked again for what the screen holds at
            // most, once a character with a width has been drawn: libvterm
            // (0.1.4) repeats as often as asked, and for ever with nothing.
            feed_to(i);
            fed = i + 1;
            const long asked = std::max(1L, std::strtol(params_.c_str(), nullptr, 10));
            const std::string bounded = glyph_drawn_
                ? "\x18\x1b[" + std::to_string(std::min(asked, static_cast<long>(cols_) * rows_)) + "b"
                : std::string("\x18");
            vterm_input_write(vt_, bounded.data(), bounded.size());
            break;
        }
        case effect::align: {
            feed_to(i);
            const bool drawn = glyph_drawn_;
            feed_to(i + 1);
            glyph_drawn_ = drawn;
            break;
        }
        case effect::reset:
            feed_to(i + 1);
            if (alternate_) {
                // A reset shows the normal screen, cleared, as terminals do
                // (libvterm's state forgets the alternate one without a word).
                alternate_grid_ = {};
                alternate_ = false;
                for (row &r : primary_.rows)
                    blank_cells(r, 0, cols_, false);
            }
            break;
        case effect::costly:
            feed_to(i + 1);
            break;
        }
        if (look_changed_) {
            // What came before is drawn in the pen it had.
            feed_to(i + 1);
            take_look();
        }
        // Beyond the work, or where a mode makes the rest cost more.
        if (fed == i + 1 && (work_ >= WORK_MOST || (e == effect::costly && size - fed > piece())))
            return fed;
    }
    feed_to(size);
    return size;
}

screen_model::effect screen_model::scan_byte(char byte)
{
    const auto c = static_cast<unsigned char>(byte);
    if (c == 0x00 || c == 0x7f)
        return effect::none;  // NUL and DEL: nothing, anywhere
    if (c == 0x18 || c == 0x1a) {
        scan_ = scan::ground;  // CAN and SUB cancel any sequence
        return effect::none;
    }
    if (c == 0x1b) {
        intermediates_ = 0;
        if (scan_ == scan::osc || scan_ == scan::dcs) {
            in_osc_ = scan_ == scan::osc;
            scan_ = scan::string_escape;
        } else {
            scan_ = scan::escape;
        }
        return effect::none;
    }
    if (c < 0x20 && !(c == 0x07 && (scan_ == scan::osc || scan_ == scan::dcs))) {
        // Other controls act wherever they come, and leave the state as it
        // is; with side margins a line feed may move every cell.
        return side_margins_ && c >= 0x0a && c <= 0x0c ? effect::costly : effect::none;
    }
    const bool csi = scan_ == scan::csi_leader || scan_ == scan::csi_params || scan_ == scan::csi_intermediates;
    if (csi && separators_ >= CSI_SEPARATORS_MOST && c >= 0x20 && c <= 0x3f) {
        // libvterm (0.1.4) keeps a CSI's first 16 parameters and writes
        // past its array for more: from the 16th separator on, the
        // sequence's parameters and intermediates reach neither it nor the
        // scanner (its controls and final byte do).
        return effect::withheld;
    }
    switch (scan_) {
    case scan::ground:
        return effect::none;
    case scan::string_escape:
        if (c == '\\') {
            scan_ = scan::ground;
            if (in_osc_)
                osc_ended();
            return effect::none;
        }
        // Another sequence cancels the string, as it does in libvterm.
        scan_ = scan::escape;
        [[fallthrough]];
    case scan::escape:
        if (c == '[') {
            scan_ = scan::csi_leader;
            params_.clear();
            leader_ = 0;
            intermediates_ = 0;
            separators_ = 0;
        } else if (c == ']') {
            scan_ = scan::osc;
            osc_.clear();
        } else if (c == 'P') {
            scan_ = scan::dcs;
        } else if (c >= 0x20 && c <= 0x2f) {
            if (intermediates_++ == 0)
                first_intermediate_ = static_cast<char>(c);
        } else if (intermediates_ == 0 && c >= 0x40 && c < 0x60) {
            scan_ = scan::ground;  // a C1 control, as ESC and a letter
            return side_margins_ && (c == 'D' || c == 'E' || c == 'M') ? effect::costly : effect::none;
        } else if (c >= 0x30 && c < 0x7f) {
            scan_ = scan::ground;
            return escape_ended(static_cast<char>(c));
        }
        // Anything else (a byte past ASCII) leaves the escape waiting.
        return effect::none;
    case scan::csi_leader:
        if (c >= 0x3c && c <= 0x3f) {
            if (params_.size() < PARAMS_MOST)
                params_ += static_cast<char>(c);
            ++leader_;
            return effect::none;
        }
        scan_ = scan::csi_params;
        [[fallthrough]];
    case scan::csi_params:
        if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
            if ((c == ';' || c == ':') && ++separators_ >= CSI_SEPARATORS_MOST)
                return effect::withheld;
            if (params_.size() < PARAMS_MOST)
                params_ += static_cast<char>(c);
            return effect::none;
        }
        scan_ = scan::csi_intermediates;
        [[fallthrough]];
    case scan::csi_intermediates:
        if (c >= 0x20 && c <= 0x2f) {
            if (params_.size() < PARAMS_MOST)
                params_ += static_cast<char>(c);
            if (intermediates_++ == 0)
                first_intermediate_ = static_cast<char>(c);
            return effect::none;
        }
        scan_ = scan::ground;  // the final byte, or a byte that ends the sequence unread
        return c >= 0x40 && c <= 0x7e ? sequence_ended(static_cast<char>(c)) : effect::none;
    case scan::osc:
        if (c == 0x07) {
            scan_ = scan::ground;
            osc_ended();
        } else if (osc_.size() < OSC_MOST) {
            osc_ += static_cast<char>(c);
        }
        return effect::none;
    case scan::dcs:
        if (c == 0x07)
            scan_ = scan::ground;
        return effect::none;
    }
    return effect::none;
}

// An escape sequence's final byte, after its intermediates.
screen_model::effect screen_model::escape_ended(char final)
{
    if (intermediates_ == 0 && (final == '=' || final == '>')) {
        modes_.keypad = final == '=';
    } else if (intermediates_ == 0 && final == 'c') {
        look_changed_ = look_changed_ || modes_.look != 0;
        glyph_drawn_ = false;
        inserting_ = false;
        side_margins_ = false;
        modes_ = {};
        return effect::reset;
    } else if (intermediates_ == 1 && first_intermediate_ == '#' && final == '8') {
        return effect::align;
    }
    return effect::none;
}

void screen_model::osc_ended()
{
    if (osc_.size() >= 2 && (osc_[0] == '0' || osc_[0] == '2') && osc_[1] == ';')
        modes_.title = osc_.substr(2);
}

screen_model::effect screen_model::sequence_ended(char final)
{
    // libvterm acts on a CSI with one leader byte at most and one
    // intermediate at most.
    const bool plain = leader_ == 0 && intermediates_ == 0;
    const bool dec = leader_ == 1 && params_[0] == '?';
    effect e = effect::none;
    if (dec && (final == 'h' || final == 'l')) {
        const bool set = final == 'h';
        for_each_mode(params_, 1, [&](int mode) {
            if (alternate_mode(mode))
                modes_.alternate = set;
            else if (mode == 25)
                modes_.cursor_visible = set;
            else if (mode == 69 && intermediates_ == 0) {
                side_margins_ = set;
                e = effect::costly;
            }
            for (const int kept : KEPT_MODES) {
                if (mode == kept)
                    modes_.dec[mode] = set;
            }
            for (const int mouse : MOUSE_MODES) {
                if (mode == mouse)
                    modes_.mouse = set ? mode : 0;
            }
        });
    } else if (plain && (final == 'h' || final == 'l')) {
        for_each_mode(params_, 0, [&](int mode) {
            if (mode == 4) {
                inserting_ = final == 'h';
                e = effect::costly;
            }
        });
    } else if (final == 'm' && (params_.empty() || (params_[0] >= '0' && params_[0] <= ';'))) {
        const std::uint16_t look = scanned_look(modes_.look, params_);
        look_changed_ = look_changed_ || look != modes_.look;
        modes_.look = look;
    } else if (plain && final == 'b') {
        e = effect::repeat;
    } else if (!dec && final == 'r') {
        const std::size_t semicolon = params_.find(';');
        modes_.top = number_at(params_, 0);
        modes_.bottom = semicolon == std::string::npos ? 0 : number_at(params_, semicolon + 1);
    } else if (!dec && final == 'q' && !params_.empty() && params_.back() == ' ' && params_.size() <= 3) {
        // DECSCUSR: the cursor's shape and blink, 0 to 6.
        const int style = params_.size() == 1 ? 0 : number_at(params_, 0);
        if (style >= 0 && style <= 6)
            modes_.cursor_style = style;
    } else if (params_ == "!" && final == 'p') {
        // DECSTR: the modes and the pen go, the screen and title stay.
        look_changed_ = look_changed_ || modes_.look != 0;
        modes_ = modes {{}, false, 0, 0, modes_.alternate, true, modes_.title};
    } else if ((plain || dec) && intermediates_ == 0 &&
        (final == 'J' || final == 'L' || final == 'M' || final == 'S' || final == 'T')) {
        // Erasing the display, inserting, deleting or scrolling lines: any
        // of them may touch every cell.
        e = effect::costly;
    }
    return e;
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
        text += line_text(rows[r]);
    }
    return text;
}

std::string screen_model::cursor_text(VTermPos at)
{
    return "\x1b[" + std::to_string(at.row + 1) + ";" + std::to_string(at.col + 1) + "H";
}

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

std::string screen_model::snapshot() const
{
    std::string text = "\x1b"
                       "c";
    for (const std::string &line : scrollback_)
        text += line + "\r\n";
    text += rows_text(primary_, false);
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
    if (modes_.top > 0 || modes_.bottom > 0)
        text += "\x1b[" + std::to_string(modes_.top) + ";" + std::to_string(modes_.bottom) + "r";
    if (!modes_.title.empty())
        text += "\x1b]0;" + modes_.title + "\a";
    if (!modes_.cursor_visible)
        text += "\x1b[?25l";
    if (modes_.cursor_style >= 0)
        text += "\x1b[" + std::to_string(modes_.cursor_style) + " q";
    VTermPos cursor {};
    vterm_state_get_cursorpos(state_, &cursor);
    return text + cursor_text(cursor);
}

}  // namespace vostrel::web
