#include "web/server/screen.h"

#include <vterm.h>

#include <cstring>

namespace vostrel::web {

namespace {

// The DEC private modes a snapshot sets again: cursor keys, mouse reporting
// and its encodings, focus events, bracketed paste. The alternate screen
// (1049, 1047, 47) and the cursor's visibility (25) libvterm keeps.
constexpr int KEPT_MODES[] = {1, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 2004};

bool alternate_mode(int mode)
{
    return mode == 1049 || mode == 1047 || mode == 47;
}

// Each mode a DEC private sequence names, its parameters as "?1;1049".
template <typename each_mode> void for_each_dec_mode(const std::string &params, each_mode each)
{
    for (std::size_t at = 1; at <= params.size();) {
        const std::size_t end = std::min(params.find(';', at), params.size());
        each(atoi(params.c_str() + at));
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

// The SGR sequence that sets a cell's look from nothing.
std::string pen(const VTermScreenCell &cell)
{
    std::string sgr = "\x1b[0";
    if (cell.attrs.bold)
        sgr += ";1";
    if (cell.attrs.italic)
        sgr += ";3";
    if (cell.attrs.underline == VTERM_UNDERLINE_DOUBLE)
        sgr += ";21";
    else if (cell.attrs.underline)
        sgr += ";4";
    if (cell.attrs.blink)
        sgr += ";5";
    if (cell.attrs.reverse)
        sgr += ";7";
    if (cell.attrs.strike)
        sgr += ";9";
    sgr += colour(cell.fg, 30, VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
    sgr += colour(cell.bg, 40, VTERM_COLOR_IS_DEFAULT_BG(&cell.bg));
    return sgr + "m";
}

// Never written and plain: a space written stays one (it is where the
// prompt leaves the cursor).
bool blank(const VTermScreenCell &cell)
{
    return cell.chars[0] == 0 && !cell.attrs.reverse && !cell.attrs.underline && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

bool same_colour(const VTermColor &a, const VTermColor &b)
{
    if (a.type != b.type)
        return false;
    if (VTERM_COLOR_IS_INDEXED(&a))
        return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

// Whether two cells look alike: the same SGR draws both.
bool same_look(const VTermScreenCell &a, const VTermScreenCell &b)
{
    return a.attrs.bold == b.attrs.bold && a.attrs.italic == b.attrs.italic && a.attrs.underline == b.attrs.underline &&
        a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
        same_colour(a.fg, b.fg) && same_colour(a.bg, b.bg);
}

bool plain_look(const VTermScreenCell &c)
{
    return !c.attrs.bold && !c.attrs.italic && !c.attrs.underline && !c.attrs.blink && !c.attrs.reverse &&
        !c.attrs.strike && VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
}

// One line of cells as text with its looks, its trailing blanks left out.
// The look is written only where it changes: a line of plain text costs a
// comparison a cell.
template <typename cell_at> std::string line_text(int cols, cell_at cell)
{
    int end = cols;
    while (end > 0 && blank(cell(end - 1)))
        --end;
    std::string text;
    text.reserve(static_cast<std::size_t>(end) + 8);
    VTermScreenCell last {};
    bool plain = true;  // the look written so far: none
    for (int col = 0; col < end; ++col) {
        const VTermScreenCell c = cell(col);
        if (c.chars[0] == static_cast<std::uint32_t>(-1))
            continue;  // the right half of a wide character
        const bool same = plain ? plain_look(c) : same_look(c, last);
        if (!same) {
            text += pen(c);
            plain = plain_look(c);
        }
        last = c;
        if (c.chars[0] == 0) {
            text += ' ';
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
            append_utf8(text, c.chars[i]);
    }
    if (!plain)
        text += "\x1b[0m";
    return text;
}

// libvterm takes a run of text whole onto its stack: in pieces, then.
void write_to_vterm(VTerm *vt, const char *bytes, std::size_t size)
{
    constexpr std::size_t PIECE = 4096;
    for (std::size_t at = 0; at < size; at += PIECE)
        vterm_input_write(vt, bytes + at, std::min(PIECE, size - at));
}

int pushed_line(int cols, const VTermScreenCell *cells, void *user)
{
    static_cast<screen_model *>(user)->pushed_line(cols, cells);
    return 1;
}

int set_property(VTermProp prop, VTermValue *value, void *user)
{
    static_cast<screen_model *>(user)->property(prop, value);
    return 1;
}

const VTermScreenCallbacks callbacks = {
    nullptr,
    nullptr,
    nullptr,
    set_property,
    nullptr,
    nullptr,
    pushed_line,
    nullptr,
};

}  // namespace

screen_model::screen_model(int cols, int rows)
    : vt_(vterm_new(rows, cols)), screen_(vterm_obtain_screen(vt_)), cols_(cols), rows_(rows)
{
    vterm_set_utf8(vt_, 1);
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
}

screen_model::~screen_model()
{
    vterm_free(vt_);
}

void screen_model::pushed_line(int cols, const void *line)
{
    const auto *cells = static_cast<const VTermScreenCell *>(line);
    scrollback_.push_back(line_text(cols, [cells](int col) { return cells[col]; }));
    if (scrollback_.size() > SCROLLBACK_LINES)
        scrollback_.pop_front();
}

void screen_model::property(int prop, const void *value)
{
    const auto *v = static_cast<const VTermValue *>(value);
    if (prop == VTERM_PROP_ALTSCREEN)
        alternate_ = v->boolean != 0;
    else if (prop == VTERM_PROP_CURSORVISIBLE)
        cursor_visible_ = v->boolean != 0;
    else if (prop == VTERM_PROP_TITLE)
        title_ = v->string != nullptr ? v->string : "";
    if (prop == VTERM_PROP_ALTSCREEN && !alternate_)
        normal_.clear();
}

void screen_model::feed(const std::string &bytes)
{
    fed_ += bytes.size();
    pending_ += bytes;
    if (pending_.size() - parsed_ <= PENDING_MOST)
        return;
    parsed_ = 0;
    // From the start of a line, so that no sequence or character is cut.
    std::size_t from = pending_.find('\n', pending_.size() - TAIL_KEPT);
    from = from == std::string::npos ? pending_.size() - TAIL_KEPT : from + 1;
    pending_.erase(0, from);
    start_afresh();
}

void screen_model::start_afresh()
{
    vterm_screen_reset(screen_, 1);
    scrollback_.clear();
    normal_.clear();
    alternate_ = false;
    cursor_visible_ = true;
    title_.clear();
    modes_ = {};
    scan_ = scan::ground;
}

bool screen_model::catch_up(std::size_t limit)
{
    const std::size_t size = std::min(limit, pending_.size() - parsed_);
    take(pending_.data() + parsed_, size);
    parsed_ += size;
    // What is parsed leaves the front now and then, not at every piece.
    if (parsed_ == pending_.size() || parsed_ > pending_.size() / 2) {
        pending_.erase(0, parsed_);
        parsed_ = 0;
    }
    return !pending_.empty();
}

const std::string &screen_model::title()
{
    catch_up(pending_.size());
    return title_;
}

void screen_model::take(const char *bytes, std::size_t size)
{
    std::size_t fed = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (scan_ == scan::ground) {
            // Text up to the next escape: nothing for the scanner.
            const void *escape = memchr(bytes + i, '\x1b', size - i);
            if (escape == nullptr)
                break;
            i = static_cast<std::size_t>(static_cast<const char *>(escape) - bytes);
        }
        const char c = bytes[i];
        switch (scan_) {
        case scan::ground:
            scan_ = scan::escape;
            break;
        case scan::escape:
            scan_ = scan::ground;
            if (c == '[') {
                scan_ = scan::csi;
                params_.clear();
            } else if (c == ']') {
                scan_ = scan::osc;
            } else if (c == '=' || c == '>') {
                modes_.keypad = c == '=';
            } else if (c == 'c') {
                modes_ = {};
            } else if (c == '\x1b') {
                scan_ = scan::escape;
            }
            break;
        case scan::csi:
            if (c >= 0x40 && c <= 0x7e) {
                scan_ = scan::ground;
                // Before the switch to the alternate screen is carried out,
                // the normal screen is kept as it is now.
                if (c == 'h' && params_.rfind('?', 0) == 0 && !alternate_) {
                    bool switching = false;
                    for_each_dec_mode(params_, [&](int mode) { switching = switching || alternate_mode(mode); });
                    if (switching) {
                        write_to_vterm(vt_, bytes + fed, i - fed);
                        fed = i;
                        normal_ = rows_text(false) + cursor_text();
                    }
                }
                sequence_ended(c);
            } else if (c == '\x1b') {
                scan_ = scan::escape;  // cancelled by another sequence
            } else if (params_.size() < 64) {
                params_ += c;
            }
            break;
        case scan::osc:
            if (c == '\a')
                scan_ = scan::ground;
            else if (c == '\x1b')
                scan_ = scan::osc_escape;
            break;
        case scan::osc_escape:
            scan_ = c == '\\' ? scan::ground : scan::osc;
            break;
        }
    }
    write_to_vterm(vt_, bytes + fed, size - fed);
}

void screen_model::sequence_ended(char final)
{
    const bool dec = params_.rfind('?', 0) == 0;
    if (dec && (final == 'h' || final == 'l')) {
        for_each_dec_mode(params_, [&](int mode) {
            for (const int kept : KEPT_MODES) {
                if (mode == kept)
                    modes_.dec[mode] = final == 'h';
            }
        });
    } else if (!dec && final == 'r') {
        const std::size_t semicolon = params_.find(';');
        modes_.top = atoi(params_.c_str());
        modes_.bottom = semicolon == std::string::npos ? 0 : atoi(params_.c_str() + semicolon + 1);
    } else if (params_ == "!" && final == 'p') {
        modes_ = {};  // DECSTR
    }
}

void screen_model::resize(int cols, int rows)
{
    if (cols == cols_ && rows == rows_)
        return;
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows, cols);
    modes_.top = 0;  // a resize resets the scroll region
    modes_.bottom = 0;
}

// The screen's rows: one after another, each on a line of its own, so that
// what came before them scrolls away as it did; or each at its place.
std::string screen_model::rows_text(bool positioned) const
{
    std::string text;
    for (int row = 0; row < rows_; ++row) {
        if (positioned)
            text += "\x1b[" + std::to_string(row + 1) + ";1H";
        else if (row > 0)
            text += "\r\n";
        text += line_text(cols_, [this, row](int col) {
            VTermScreenCell cell {};
            vterm_screen_get_cell(screen_, {row, col}, &cell);
            return cell;
        });
    }
    return text;
}

std::string screen_model::cursor_text() const
{
    VTermPos cursor {};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    return "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
}

std::string screen_model::snapshot()
{
    catch_up(pending_.size());
    std::string text = "\x1b"
                       "c";
    for (const std::string &line : scrollback_)
        text += line + "\r\n";
    if (alternate_) {
        text += normal_ + "\x1b[?1049h" + rows_text(true);
    } else {
        text += rows_text(false);
    }
    for (const auto &[mode, set] : modes_.dec)
        text += "\x1b[?" + std::to_string(mode) + (set ? "h" : "l");
    if (modes_.keypad)
        text += "\x1b=";
    if (modes_.top > 0 || modes_.bottom > 0)
        text += "\x1b[" + std::to_string(modes_.top) + ";" + std::to_string(modes_.bottom) + "r";
    if (!title_.empty())
        text += "\x1b]0;" + title_ + "\a";
    if (!cursor_visible_)
        text += "\x1b[?25l";
    return text + cursor_text();
}

}  // namespace vostrel::web
