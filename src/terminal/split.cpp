#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "src/terminal/relay.h"

namespace {

// A chunk may end before an escape sequence or a multi-byte UTF-8 character,
// never inside one.
bool is_split_byte(unsigned char byte)
{
    return byte == 0x1B || (byte >= 0xC2 && byte <= 0xF4);
}

// Gives the buffer's whole pages beyond the bytes still held back to the
// system once the session has gone quiet after output that spread past the
// first page; they read as zero when next touched. Shells idle between
// bursts thus keep no 32 KiB each resident. After a full buffer more output
// is on its way, and the pages are kept for it.
void release_output_pages(terminal_context *terminal, std::size_t held)
{
    const auto page = static_cast<std::uintptr_t>(getpagesize());
    if (held > page)
        terminal->output_spread = true;
    if (!terminal->output_spread || held == OUTPUT_CAPACITY - 1)
        return;
    terminal->output_spread = false;
    char *start = terminal->output + terminal->output_len;
    start += (page - reinterpret_cast<std::uintptr_t>(start) % page) % page;
    char *end = terminal->output + OUTPUT_CAPACITY;
    end -= reinterpret_cast<std::uintptr_t>(end) % page;
    if (start < end)
        madvise(start, static_cast<std::size_t>(end - start), MADV_DONTNEED);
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
    release_output_pages(terminal, held);
}
