// The screen model's snapshot, checked against libvterm itself: a fresh
// terminal fed the snapshot shows the same cells, looks and cursor as the
// model fed the shell's output, the normal screen comes back when a
// program leaves the alternate one, and the modes are set again.

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>

#include "web/server/screen/screen.h"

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

// The model's snapshot once it has parsed all it was fed.
std::string snapshot(screen_model &model)
{
    while (model.catch_up(64 * 1024)) { }
    return model.snapshot();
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
            // An empty cell and a space look alike whatever their colours.
            text += "[" + std::to_string(c.chars[0] == 0 ? ' ' : c.chars[0]) + "/" + std::to_string(c.width) + "/" +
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
        {"characters inserted and deleted",
            "abcdefghij\x1b[1;3H\x1b[3@XY\x1b[2;1Hcombine e\xcc\x81 "
            "here\x1b[2;1H\x1b[2@\x1b[3;1H0123456789\x1b[3;2H\x1b[4P"},
        {"lines inserted and deleted in a region",
            lines + "\x1b[5;15r\x1b[7;1H\x1b[3L\x1b[10;1H\x1b[2M\x1b[15;1H\r\n\r\nbelow\x1b[5;1H\x1bM\x1bMtop\x1b[r"},
        {"a region from the top scrolls into the scrollback", lines + "\x1b[1;10r\x1b[10;1H\r\n\r\nin region\x1b[r"},
        {"erased with a colour", "text\x1b[44m\x1b[2J\x1b[5;5Hx\x1b[K\x1b[41m\x1b[3;1H\x1b[1K\x1b[0m\r\n\x1b[45m\n\n"},
        {"wide characters cut and scrolled",
            "\x1b[1;79H\xe4\xb8\xad\xe6\x96\x87\x1b[2;1H\xe4\xb8\xad\xe6\x96\x87\x1b[2;2Hx" + lines},
    };
    for (const screen_case &test : cases) {
        SCOPED_TRACE(test.name);
        screen_model model(80, 24);
        // As the output comes: in pieces that cut sequences anywhere.
        for (std::size_t at = 0; at < test.output.size(); at += 7)
            model.feed(test.output.substr(at, 7));
        const auto shown = terminal_of(test.output, 80, 24);
        const auto restored = terminal_of(snapshot(model), 80, 24);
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
    const auto restored = terminal_of(snapshot(model) + leave, 40, 10);
    EXPECT_EQ(cells_of(restored.get(), 40, 10), cells_of(shown.get(), 40, 10));
}

TEST(ScreenModel, ModesTitleAndScrollbackAreSetAgain)
{
    screen_model model(80, 24);
    model.feed("\x1b]0;my title\a\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000;1006h\x1b[?25l\x1b[5 q");
    for (int i = 0; i < 5500; ++i)
        model.feed("scrolled line " + std::to_string(i) + "\r\n");
    model.feed("\x1b[2;20r");
    const std::string text = snapshot(model);
    EXPECT_EQ(model.title(), "my title");
    for (const char *sequence : {"\x1b]0;my title\a", "\x1b[?1h", "\x1b=", "\x1b[?2004h", "\x1b[?1000h", "\x1b[?1006h",
             "\x1b[?25l", "\x1b[2;20r", "\x1b[5 q"})
        EXPECT_NE(text.find(sequence), std::string::npos) << sequence;
    // The recent scrollback, and no more of it.
    EXPECT_NE(text.find("scrolled line 5499"), std::string::npos);
    EXPECT_NE(text.find("scrolled line 510\r\n"), std::string::npos);
    EXPECT_EQ(text.find("scrolled line 400\r\n"), std::string::npos);

    model.feed("\x1b[?2004l\x1b[?1l\x1b>\x1b"
               "c");
    const std::string reset = snapshot(model);
    EXPECT_EQ(reset.find("\x1b[?2004h"), std::string::npos);
    EXPECT_EQ(reset.find("\x1b[?1h"), std::string::npos);
    EXPECT_EQ(reset.find(" q"), std::string::npos);
}

// Long styled lines: the scrollback is bounded by its bytes too.
TEST(ScreenModel, StyledScrollbackIsBoundedByItsBytes)
{
    screen_model model(640, 24);
    std::string line;
    for (int c = 0; c < 600; ++c)
        line += "\x1b[" + std::to_string(31 + c % 2) + "mx";
    for (int i = 0; i < 400; ++i)
        model.feed(line + "\x1b[0m line " + std::to_string(i) + "\r\n");
    const std::string text = snapshot(model);
    EXPECT_LT(text.size(), vostrel::web::SCROLLBACK_BYTES_MOST + std::size_t {512} * 1024);
    EXPECT_NE(text.find(" line 399"), std::string::npos);
    EXPECT_EQ(text.find(" line 10\r\n"), std::string::npos);
}

// What libvterm keeps no record of: dim and concealed text (colours' own
// numbers not taken for them), and the one mouse mode that tracks, however
// the program got there.
TEST(ScreenModel, DimConcealedAndTheMouseModeAsTheyWere)
{
    screen_model model(80, 24);
    model.feed("\x1b[?1003l\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[2mdim\x1b[22m \x1b[38;5;2mgreen\x1b[0m "
               "\x1b[8mhidden\x1b[28m \x1b[38;2;2;2;2mrgb\x1b[0m \x1b[1;2;31mboth\x1b[m plain");
    const std::string text = snapshot(model);
    for (const char *drawn : {"\x1b[0;2mdim", "\x1b[0;32mgreen", "\x1b[0;8mhidden", "\x1b[0;38;2;2;2;2mrgb",
             "\x1b[0;1;2;31mboth", "\x1b[0m plain"})
        EXPECT_NE(text.find(drawn), std::string::npos) << drawn;
    // The tracking mode once: drag, as the program left it.
    EXPECT_NE(text.find("\x1b[?1002h"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[?1000h"), std::string::npos);
    EXPECT_EQ(text.find("\x1b[?1003l"), std::string::npos);
    model.feed("\x1b[?1000l");
    EXPECT_EQ(snapshot(model).find("\x1b[?1002h"), std::string::npos);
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
    const auto restored = terminal_of(snapshot(model), 80, 24);
    EXPECT_EQ(cells_of(restored.get(), 80, 24), cells_of(shown.get(), 80, 24));
}

// A full-screen program that redraws without pause: beyond what is kept,
// the older output is only skimmed, and the snapshot still has its
// alternate screen, title and modes, and the screen its last redraw drew.
TEST(ScreenModel, AFloodThatNeverPausesKeepsItsScreenAndModes)
{
    screen_model model(80, 24);
    const std::string start = "$ top\r\n\x1b]0;top - busy\a\x1b[?1049h\x1b[?1000;1006h\x1b[?25l";
    model.feed(start);
    std::string redraw;
    for (int row = 1; row <= 24; ++row)
        redraw += "\x1b[" + std::to_string(row) + ";1H\x1b[7mrow " + std::to_string(row) + "\x1b[0m\x1b[K";
    std::size_t fed = 0;
    for (int i = 0; fed <= 4 * vostrel::web::PENDING_MOST; ++i) {
        const std::string frame = "\x1b[H" + redraw + "\x1b[24;1Hframe " + std::to_string(i);
        model.feed(frame);
        fed += frame.size();
    }
    const std::string text = snapshot(model);
    for (const char *sequence : {"\x1b[?1049h", "\x1b]0;top - busy\a", "\x1b[?1000h", "\x1b[?1006h", "\x1b[?25l"})
        EXPECT_NE(text.find(sequence), std::string::npos) << sequence;
    EXPECT_EQ(model.title(), "top - busy");
    const auto shown = terminal_of("\x1b[?1049h" + redraw, 80, 24);
    const auto restored = terminal_of(text, 80, 24);
    const std::string restored_cells = cells_of(restored.get(), 80, 24);
    // The last row holds the last frame's number: compare the rows above.
    const std::string shown_cells = cells_of(shown.get(), 80, 24);
    EXPECT_EQ(
        restored_cells.substr(0, restored_cells.find("\n[114/")), shown_cells.substr(0, shown_cells.find("\n[114/")));
}

}  // namespace

namespace {

// Output that libvterm 0.1.4 itself mishandles (it writes past its CSI
// parameters, and scrolls by a region a resize left beyond the screen):
// the model keeps it from libvterm, and the sanitizers watch.
// REP: libvterm repeats as often as asked, and for ever with nothing to
// repeat yet.
TEST(ScreenModel, RepeatsThatWouldHoldLibvtermForEverDoNot)
{
    screen_model model(80, 24);
    model.feed("\x1b[b\x1b[5bx\x1b[2000000000b\r\nafter");
    // A lone combining mark has no width to repeat.
    model.feed("\r\n\xcc\x81\x1b[38bmark");
    const std::string text = snapshot(model);
    EXPECT_NE(text.find(std::string(80, 'x')), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
    EXPECT_NE(text.find("mark"), std::string::npos);
}

TEST(ScreenModel, OutputThatWouldBreakLibvtermDoesNot)
{
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "1;";
    screen_model model(80, 24);
    model.feed("\x1b[" + many + "31mred\x1b[0m after");
    std::string sixteen;
    for (int i = 0; i < 15; ++i)
        sixteen += "1;";
    const auto shown = terminal_of("\x1b[" + sixteen + "1mred\x1b[0m after", 80, 24);
    const auto restored = terminal_of(snapshot(model), 80, 24);
    EXPECT_EQ(cells_of(restored.get(), 80, 24), cells_of(shown.get(), 80, 24));

    screen_model region(80, 24);
    region.feed("\x1b[3;20r\x1b[18;1H");
    (void)snapshot(region);
    region.resize(80, 10);
    std::string lines;
    for (int i = 0; i < 30; ++i)
        lines += "\r\nline " + std::to_string(i) +
            "\x1bM\x1b"
            "D";
    region.feed(lines + "\x1b[2L\x1b[3M last");
    EXPECT_NE(snapshot(region).find("last"), std::string::npos);
}

}  // namespace

TEST(ScreenModel, TheLastLineWithTextIsTheShownScreens)
{
    screen_model model(20, 5);
    model.feed("first\r\n  \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81  \r\n\r\n");
    model.catch_up(SIZE_MAX);
    EXPECT_EQ(model.last_line(), "\xe6\x97\xa5\xe6\x9c\xac e\xcc\x81");
    model.feed("\x1b[?1049h\x1b[5;1Hstatus line");
    model.catch_up(SIZE_MAX);
    EXPECT_EQ(model.last_line(), "status line");
    model.feed("\x1b[?1049l");
    model.catch_up(SIZE_MAX);
    EXPECT_EQ(model.last_line(), "\xe6\x97\xa5\xe6\x9c\xac e\xcc\x81");
    EXPECT_EQ(screen_model(20, 5).last_line(), "");
}

namespace {

// Bytes after ESC that are not ASCII, controls within a sequence, a string
// an escape cancels: the scanner reads them as libvterm's parser does, so
// that whatever it lets through (a REP above all) it has classified by the
// same rules. Each case's screen is libvterm's own.
TEST(ScreenModel, TheScannerReadsSequencesAsLibvtermDoes)
{
    const char *const cases[] = {
        "x\x1b\xc3\xa9[3b|",  // ESC, é, then a CSI: libvterm waits out the bytes past ASCII
        "x\x1b\xff[2b|",
        "x\x1b\n[2b|",  // a control within an escape acts, and the escape goes on
        "x\x1b([2b|",  // an intermediate, then a CSI all the same
        "x\x1b[2\r\n;3H|",  // controls within a CSI's parameters
        "x\x1b[1?2b|",  // a leader after a parameter: no CSI, the rest is text
        "x\x1b[>2b|",  // REP with a leader: nothing
        "x\x1b[2 b|",  // and with an intermediate
        "x\x1bP[2b\x1b\\|",  // a DCS's content is no sequence
        "x\x1b]0;title\x1b[2b|",  // an escape ends the OSC and starts a CSI
        "x\x1b[2\xc3\xa9"
        "b|",  // a byte past ASCII ends a CSI unread
    };
    for (const char *output : cases) {
        screen_model model(20, 4);
        model.feed(output);
        const auto shown = terminal_of(output, 20, 4);
        const auto restored = terminal_of(snapshot(model), 20, 4);
        EXPECT_EQ(cells_of(restored.get(), 20, 4), cells_of(shown.get(), 20, 4)) << testing::PrintToString(output);
    }
}

// What holds libvterm (0.1.4) for ever: a REP with nothing to repeat, as
// its parser reads it. The model leaves it out, and goes on.
TEST(ScreenModel, RepeatsWithNothingToRepeatAsLibvtermReadsThemDoNotHoldIt)
{
    const char *const cases[] = {
        "\x1b\xc3\xa9[b", "\x1b\xff[b", "\x1b\xef\xbf\xbd[b", "\x1b\x80[b", "\x1b(\x1b\xc3\xa9[9b",
        "\x1b#8\x1b[b",  // DECALN's cells are no character drawn
        "\xc2\x9b\x1b[b",  // a character with no width
    };
    for (const char *output : cases) {
        screen_model model(80, 24);
        model.feed(output + std::string(" after"));
        EXPECT_NE(snapshot(model).find("after"), std::string::npos) << testing::PrintToString(output);
    }
}

// A few bytes that touch every cell of the largest screen: each call
// parses a bounded amount of work, not of bytes.
TEST(ScreenModel, ParsingIsBoundedInCellsTouched)
{
    struct costly {
        const char *name;
        std::string start;
        std::string each;
        int times;
    };
    const costly cases[] = {
        {"DECALN", "", "\x1b#8", 100},
        {"line feeds within side margins", "\x1b[?69h\x1b[2;600s\x1b[240;1H", "\n", 100},
        {"text in insert mode", "\x1b[4h", "x", 20000},
        {"selective erase of the display", "\x1b#8", "\x1b[?2J", 100},
    };
    for (const costly &c : cases) {
        screen_model model(640, 240);
        std::string output = c.start;
        for (int i = 0; i < c.times; ++i)
            output += c.each;
        model.feed(output + "end");
        int calls = 1;
        EXPECT_TRUE(model.catch_up(SIZE_MAX)) << c.name;
        // A call stops within about one costly operation past WORK_MOST.
        EXPECT_LT(model.parsed(), c.start.size() + 4 * c.each.size() + 1024) << c.name;
        while (model.catch_up(SIZE_MAX))
            ++calls;
        EXPECT_GT(calls, 8) << c.name;
        EXPECT_NE(model.snapshot().find("end"), std::string::npos) << c.name;
    }
}

}  // namespace
