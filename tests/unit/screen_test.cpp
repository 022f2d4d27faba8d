// The screen model's snapshot, checked against libvterm itself: a fresh
// terminal fed the snapshot shows the same cells, looks and cursor as the
// model fed the shell's output, the normal screen comes back when a
// program leaves the alternate one, and the modes are set again.

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>

#include "web/server/screen.h"

namespace {

using vostrel::web::screen_model;

struct vterm_deleter {
    void operator()(VTerm *vt) const { vterm_free(vt); }
};

// A terminal as a page's would be, fed what the model's snapshot says.
std::unique_ptr<VTerm, vterm_deleter> terminal_of(const std::string &bytes, int cols, int rows)
{
    std::unique_ptr<VTerm, vterm_deleter> vt(vterm_new(rows, cols));
    vterm_set_utf8(vt.get(), 1);
    VTermScreen *screen = vterm_obtain_screen(vt.get());
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt.get(), bytes.data(), bytes.size());
    return vt;
}

// Every cell of one terminal's screen as text (characters, looks,
// colours), a row a line; blank cells, which a space and an empty cell look
// alike, as dots.
std::string cells_of(VTerm *vt, int cols, int rows)
{
    VTermScreen *screen = vterm_obtain_screen(vt);
    std::string text;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < cols; ++col) {
            VTermScreenCell c {};
            vterm_screen_get_cell(screen, {row, col}, &c);
            const bool plain = !c.attrs.bold && !c.attrs.underline && !c.attrs.italic && !c.attrs.reverse &&
                !c.attrs.strike && VTERM_COLOR_IS_DEFAULT_FG(&c.fg) && VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
            if ((c.chars[0] == 0 || c.chars[0] == ' ') && plain) {
                text += '.';
                continue;
            }
            text += "[" + std::to_string(c.chars[0]) + "/" + std::to_string(c.width) + "/" +
                std::to_string(c.attrs.bold) + std::to_string(c.attrs.underline) + std::to_string(c.attrs.italic) +
                std::to_string(c.attrs.reverse) + std::to_string(c.attrs.strike) + "/" + std::to_string(c.fg.type) +
                ":" + std::to_string(c.fg.indexed.idx) + ":" + std::to_string(c.fg.rgb.green) + ":" +
                std::to_string(c.fg.rgb.blue) + "/" + std::to_string(c.bg.type) + ":" +
                std::to_string(c.bg.indexed.idx) + "]";
        }
        text += "\n";
    }
    VTermPos cursor {};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    return text + "cursor " + std::to_string(cursor.row) + "," + std::to_string(cursor.col);
}

TEST(ScreenModel, ASnapshotShowsWhatTheOutputShowed)
{
    struct screen_case {
        const char *name;
        std::string output;
    };
    std::string lines;
    for (int i = 0; i < 60; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    const screen_case cases[] = {
        {"a prompt", "vtalice@host:~$ echo hi\r\nhi\r\nvtalice@host:~$ "},
        {"colours and looks",
            "\x1b[1;31mred bold\x1b[0m \x1b[4;38;5;202m256\x1b[0m \x1b[38;2;10;200;30;48;5;17mrgb\x1b[0m"
            "\x1b[7m rev \x1b[27m\x1b[3;9mit\x1b[0m \x1b[44m  \x1b[0m\r\n\x1b[92mbright\x1b[0m"},
        {"wide characters", "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 e\xcc\x81 end"},
        {"scrolled", lines + "$ "},
        {"a full line", std::string(80, 'x') + "\r\nnext"},
        {"cursor moved", "abc\x1b[10;20Hhere\x1b[5;3H"},
        {"a full-screen program",
            "before vim\r\n$ vim\r\n\x1b[?1049h\x1b[H\x1b[2J\x1b[1;1Hfile text\x1b[24;1H\x1b[7m-- INSERT --\x1b[0m"
            "\x1b[3;5H"},
    };
    for (const screen_case &test : cases) {
        SCOPED_TRACE(test.name);
        screen_model model(80, 24);
        // As the output comes: in pieces that cut sequences anywhere.
        for (std::size_t at = 0; at < test.output.size(); at += 7)
            model.feed(test.output.substr(at, 7));
        const auto shown = terminal_of(test.output, 80, 24);
        const auto restored = terminal_of(model.snapshot(), 80, 24);
        EXPECT_EQ(cells_of(restored.get(), 80, 24), cells_of(shown.get(), 80, 24));
    }
}

TEST(ScreenModel, LeavingTheAlternateScreenBringsBackTheNormalOne)
{
    const std::string before = "\x1b[32mprompt$\x1b[0m ls\r\nfile-a file-b\r\nprompt$ vim";
    const std::string program = "\r\n\x1b[?1049h\x1b[2J\x1b[Hediting";
    const std::string leave = "\x1b[?1049l";
    screen_model model(40, 10);
    model.feed(before);
    model.feed(program);
    const auto shown = terminal_of(before + program + leave, 40, 10);
    const auto restored = terminal_of(model.snapshot() + leave, 40, 10);
    EXPECT_EQ(cells_of(restored.get(), 40, 10), cells_of(shown.get(), 40, 10));
}

TEST(ScreenModel, ModesTitleAndScrollbackAreSetAgain)
{
    screen_model model(80, 24);
    model.feed("\x1b]0;my title\a\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000;1006h\x1b[?25l");
    for (int i = 0; i < 1500; ++i)
        model.feed("scrolled line " + std::to_string(i) + "\r\n");
    model.feed("\x1b[2;20r");
    const std::string snapshot = model.snapshot();
    EXPECT_EQ(model.title(), "my title");
    for (const char *sequence : {"\x1b]0;my title\a", "\x1b[?1h", "\x1b=", "\x1b[?2004h", "\x1b[?1000h", "\x1b[?1006h",
             "\x1b[?25l", "\x1b[2;20r"})
        EXPECT_NE(snapshot.find(sequence), std::string::npos) << sequence;
    // The recent scrollback, and no more of it.
    EXPECT_NE(snapshot.find("scrolled line 1499"), std::string::npos);
    EXPECT_NE(snapshot.find("scrolled line 510\r\n"), std::string::npos);
    EXPECT_EQ(snapshot.find("scrolled line 400\r\n"), std::string::npos);

    model.feed("\x1b[?2004l\x1b[?1l\x1b>\x1b"
               "c");
    const std::string reset = model.snapshot();
    EXPECT_EQ(reset.find("\x1b[?2004h"), std::string::npos);
    EXPECT_EQ(reset.find("\x1b[?1h"), std::string::npos);
}

}  // namespace

namespace {

// A flood that never pauses: the model keeps its tail only, and shows the
// screen that tail draws.
TEST(ScreenModel, AFloodBeyondWhatIsKeptShowsItsTail)
{
    screen_model model(80, 24);
    model.feed("\x1b[?2004h");
    std::string lines;
    for (int i = 0; i < 600000; ++i)
        lines += "flood line " + std::to_string(i) + "\r\n";
    ASSERT_GT(lines.size(), vostrel::web::PENDING_MOST);
    for (std::size_t at = 0; at < lines.size(); at += 32768)
        model.feed(lines.substr(at, 32768));
    model.feed("$ ");
    std::string tail;
    for (int i = 599977; i < 600000; ++i)
        tail += "flood line " + std::to_string(i) + "\r\n";
    const auto shown = terminal_of(tail + "$ ", 80, 24);
    const auto restored = terminal_of(model.snapshot(), 80, 24);
    EXPECT_EQ(cells_of(restored.get(), 80, 24), cells_of(shown.get(), 80, 24));
}

}  // namespace
