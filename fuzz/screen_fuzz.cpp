// A shell's output as the screen model takes it: any bytes, cut anywhere,
// at any size up to the largest, and the snapshot fed to a fresh model
// again. The first bytes choose the size and where the output is cut.
// Each catch_up does a bounded amount of work, and the input as many of
// them as CALLS_MOST at most: an input that runs into the fuzzer's timeout
// per input has a call that never returns (libvterm in a loop).

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/server/screen/screen.h"
#include "web/server/shared/terminal_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vostrel::web;
    if (size < 3)
        return 0;
    const int cols = 1 + data[0] % COLUMNS_MOST;
    const int rows = 1 + data[1] % ROWS_MOST;
    const std::size_t cut = 1 + data[2];
    const std::string output(reinterpret_cast<const char *>(data) + 3, size - 3);
    constexpr int CALLS_MOST = 200;
    int calls = 0;
    screen_model model(cols, rows);
    for (std::size_t at = 0; at < output.size() && calls < CALLS_MOST; at += cut) {
        model.feed(output.substr(at, cut));
        model.catch_up(cut / 2 + 1);
        ++calls;
        if (at % 7 == 0)
            model.resize(1 + (cols + static_cast<int>(at)) % 200, 1 + (rows + static_cast<int>(at)) % 60);
    }
    while (model.catch_up(64 * 1024) && ++calls < CALLS_MOST) { }
    const std::string snapshot = model.snapshot();
    screen_model again(model.cols(), model.rows());
    again.feed(snapshot);
    for (int again_calls = 0; again.catch_up(64 * 1024) && again_calls < CALLS_MOST; ++again_calls) { }
    (void)again.snapshot();
    return 0;
}
