// The scanner: a small parser of the same output beside libvterm's, byte
// for byte as libvterm 0.1.4's own reads it, for what libvterm keeps to
// itself (modes, title, which screen) and for what must not reach it
// unbounded (REP, DECALN); and the feed of output to libvterm in pieces
// whose work it bounds.

#include "web/server/screen/screen.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "web/server/screen/cells.h"

namespace vostrel::web {

namespace {

using namespace cells;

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

}  // namespace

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

}  // namespace vostrel::web
