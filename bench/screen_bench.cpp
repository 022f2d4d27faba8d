// The screen model's parse cost per MiB of a flood, at 80x24 and at the
// largest terminal size, beside libvterm's own screen layer fed the same
// bytes. Prints a table; not part of the test suite.

#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "web/server/screen/screen.h"
#include "web/server/shared/terminal_size.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Milliseconds a MiB of bytes costs fed in 32 KiB pieces, the best of three.
double cost_per_mib(const std::string &bytes, const std::function<void(const std::string &)> &feed)
{
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const auto start = clock_type::now();
        for (std::size_t at = 0; at < bytes.size(); at += 32768)
            feed(bytes.substr(at, 32768));
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        best = std::min(best, ms / (static_cast<double>(bytes.size()) / (1 << 20)));
    }
    return best;
}

double model_cost(const std::string &bytes, int cols, int rows)
{
    vostrel::web::screen_model model(cols, rows);
    return cost_per_mib(bytes, [&model](const std::string &piece) {
        model.feed(piece);
        while (model.catch_up(64 * 1024)) { }
    });
}

double libvterm_cost(const std::string &bytes, int cols, int rows)
{
    VTerm *vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    const double cost = cost_per_mib(bytes, [vt](const std::string &piece) {
        for (std::size_t at = 0; at < piece.size(); at += 4096)
            vterm_input_write(vt, piece.data() + at, std::min<std::size_t>(4096, piece.size() - at));
    });
    vterm_free(vt);
    return cost;
}

std::string floods(const char *name)
{
    std::string text;
    const std::string which = name;
    for (int i = 0; text.size() < (std::size_t {4} << 20); ++i) {
        if (which == "newlines")
            text += "\r\n";
        else if (which == "lines")
            text += "line " + std::to_string(i) + " of a flood of plain text, as seq or cat print it\r\n";
        else
            text += "\x1b[1;3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[0m \x1b[38;5;" +
                std::to_string(i % 256) + "m\xe4\xb8\xad\xe6\x96\x87 colour\x1b[0m and text\r\n";
    }
    return text;
}

}  // namespace

// --model: the model alone, for a profiler.
int main(int argc, char **argv)
{
    const bool model_only = argc > 1 && std::string(argv[1]) == "--model";
    const int big_cols = vostrel::web::COLUMNS_MOST;
    const int big_rows = vostrel::web::ROWS_MOST;
    printf("| flood (ms/MiB)  | model 80x24 | model %dx%d | ratio | libvterm screen 80x24 | libvterm %dx%d |\n",
        big_cols, big_rows, big_cols, big_rows);
    printf("|---|---|---|---|---|---|\n");
    for (const char *name : {"newlines", "lines", "colour"}) {
        const std::string bytes = floods(name);
        const double small = model_cost(bytes, 80, 24);
        const double big = model_cost(bytes, big_cols, big_rows);
        const double lib_small = model_only ? 0 : libvterm_cost(bytes, 80, 24);
        // libvterm's screen at the largest size takes minutes a MiB of
        // newlines: a sixty-fourth of the flood tells the cost.
        const double lib_big = model_only ? 0 : libvterm_cost(bytes.substr(0, bytes.size() / 64), big_cols, big_rows);
        printf("| %-15s | %11.2f | %12.2f | %5.2f | %21.2f | %14.1f |\n", name, small, big, big / small, lib_small,
            lib_big);
    }
    return 0;
}
