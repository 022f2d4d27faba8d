#include <cstring>

#include "src/terminal/relay.h"

namespace {

// A chunk may end before an escape sequence or a multi-byte UTF-8 character,
// never inside one.
bool is_split_byte(unsigned char byte)
{
    return byte == 0x1B || (byte >= 0xC2 && byte <= 0xF4);
}

}  // namespace

void split_output(terminal_context *terminal, char *buffer)
{
    const std::size_t held = terminal->output_len;
    std::size_t chunk = held;
    for (std::size_t i = SPLIT_SCAN_START; i < held; ++i) {
        if (is_split_byte(static_cast<unsigned char>(terminal->output[i]))) {
            chunk = i;
            break;
        }
    }
    memcpy(buffer, terminal->output, chunk);
    buffer[chunk] = '\0';

    const std::size_t tail = held - chunk;
    if (tail > 0) {
        memmove(terminal->output, terminal->output + chunk, tail);
        memset(terminal->output + chunk, 0, OUTPUT_CAPACITY - chunk);
    }
    terminal->output_len = static_cast<std::uint32_t>(tail);
}
