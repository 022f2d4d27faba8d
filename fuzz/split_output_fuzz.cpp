// The output splitter on arbitrary held bytes. The first two input bytes pick
// how many bytes are held (32740 to 32767, around the split range); the rest
// are the last held bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "include/terminal_context.h"
#include "src/terminal/relay.h"
#include "tests/sandbox/sandbox.h"

namespace {

bool begins_character_or_sequence(unsigned char byte)
{
    return byte == 0x1B || (byte >= 0xC2 && byte <= 0xF4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static auto terminal = std::make_unique<terminal_context>();
    static auto buffer = std::make_unique<char[]>(REQUEST_BUFFER_SIZE + 1);
    static unsigned char held[OUTPUT_CAPACITY];
    if (size < 2)
        return -1;
    const std::size_t count = 32740 + (data[0] | data[1] << 8) % 28;
    const std::size_t tail_bytes = std::min(size - 2, count);
    memset(held, 'a', count);
    memcpy(held + count - tail_bytes, data + 2, tail_bytes);
    memcpy(terminal->output, held, count);
    terminal->output_len = static_cast<std::uint32_t>(count);
    terminal->output[count] = '\0';

    split_output(terminal.get(), buffer.get());
    const std::size_t chunk = count - terminal->output_len;
    // Nothing lost or repeated: chunk then tail are the held bytes.
    if (memcmp(buffer.get(), held, chunk) != 0 || buffer[chunk] != '\0' ||
        memcmp(terminal->output, held + chunk, terminal->output_len) != 0)
        abort();
    if (chunk > OUTPUT_CAPACITY - 1 || terminal->output_len > 9)
        abort();
    // A chunk cut short ends right before an escape or a character's first byte.
    if (terminal->output_len > 0 && (chunk < SPLIT_SCAN_START || !begins_character_or_sequence(held[chunk])))
        abort();
    // A full buffer of well-formed text never splits inside a character.
    const std::string text(reinterpret_cast<const char *>(held), count);
    if (count == OUTPUT_CAPACITY - 1 && sandbox::valid_utf8(text) &&
        (!sandbox::valid_utf8(text.substr(0, chunk)) || !sandbox::valid_utf8(text.substr(chunk))))
        abort();
    return 0;
}
