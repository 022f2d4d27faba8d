#include "src/terminal/watch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "include/protocol.h"
#include "src/core/clock.h"
#include "src/request/outbox.h"
#include "src/terminal/relay.h"
#include "src/terminal/table.h"

namespace {

// The length of text[0, len) without a UTF-8 character that its end cuts.
std::size_t complete_characters(const char *text, std::size_t len)
{
    for (std::size_t back = 1; back <= 3 && back <= len; ++back) {
        const auto byte = static_cast<unsigned char>(text[len - back]);
        if ((byte & 0xC0) == 0x80)
            continue;  // a continuation byte: its lead is further back
        const std::size_t needs = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needs > back ? len - back : len;
    }
    return len;
}

answer_extras extras_of(const terminal_context &terminal)
{
    return {terminal.watch_tag, terminal.watch_tag_len, nullptr, false};
}

// Queues chunk of the watch's output, as a frame or as an answer.
void queue_output(const terminal_context &terminal, const char *chunk, std::size_t chunk_len)
{
    if (terminal.watch_raw)
        queue_frame(chunk, chunk_len, terminal.watch_tag, terminal.watch_tag_len);
    else
        queue_answer(chunk, chunk_len, extras_of(terminal));
    output_queued();
}

// What a raw watch held, made fit for answers once the watch has ended.
void end_raw(terminal_context &terminal)
{
    if (!terminal.watch_raw)
        return;
    terminal.watch_raw = false;
    terminal.output_len =
        static_cast<std::uint32_t>(drop_nuls(terminal.output, terminal.output + terminal.output_len) - terminal.output);
}

// Sends what the slot holds, as far as the window allows, and keeps a cut
// character for the next read, unless drained: the terminal had nothing
// more to read, so the rest of it is not on its way (a program writing
// bytes that are no text, a file transfer's), and nothing is held back.
void deliver(terminal_context *terminal, bool drained = false)
{
    const std::size_t room = std::min<std::size_t>(terminal->output_len, terminal->window);
    const bool whole = drained && room == terminal->output_len;
    const std::size_t chunk = whole ? room : complete_characters(terminal->output, room);
    if (chunk == 0)
        return;
    queue_output(*terminal, terminal->output, chunk);
    terminal->window -= static_cast<std::uint32_t>(chunk);
    terminal->output_len -= static_cast<std::uint32_t>(chunk);
    memmove(terminal->output, terminal->output + chunk, terminal->output_len);
}

}  // namespace

void queue_stream_end(terminal_context *terminal)
{
    answer_extras extras = extras_of(*terminal);
    extras.ended = true;
    if (terminal->refused)
        extras.error = REFUSED_ACCOUNT_NOT_ALLOWED;
    if (terminal->watch_raw && terminal->output_len > 0) {
        queue_frame(terminal->output, terminal->output_len, terminal->watch_tag, terminal->watch_tag_len);
        terminal->output_len = 0;
    }
    queue_answer(terminal->output, terminal->output_len, extras);
    output_queued();
    terminal->output_len = 0;
    terminal->watched = false;
    terminal->watch_raw = false;
}

void start_watch(terminal_context *terminal, const watch_request &asked)
{
    if (!asked.raw)
        end_raw(*terminal);
    terminal->watch_raw = asked.raw;
    terminal->watched = true;
    memcpy(terminal->watch_tag, asked.tag, asked.tag_len);
    terminal->watch_tag_len = static_cast<std::uint8_t>(asked.tag_len);
    terminal->window = asked.window;
    if (snprintf(terminal->watch_user, sizeof terminal->watch_user, "%s", asked.user) >=
        static_cast<int>(sizeof terminal->watch_user))
        terminal->watch_user[0] = '\0';
}

bool wants_output(const terminal_context &terminal)
{
    return is_watched(terminal) && terminal.window > terminal.output_len && outbox_has_room();
}

void pump_output(terminal_context *terminal)
{
    while (is_watched(*terminal) && outbox_has_room()) {
        deliver(terminal);
        // Reads while the terminal has output, up to a full buffer or the
        // window: one answer a pass, as large as it can be, and every
        // terminal gets its turn.
        read_result result = read_result::nothing;
        for (;;) {
            const std::size_t room = std::min<std::size_t>(terminal->window, OUTPUT_CAPACITY - 1);
            if (room <= terminal->output_len)
                break;
            std::size_t budget = room - terminal->output_len;
            result = read_output(terminal, budget);
            if (result != read_result::bytes)
                break;
        }
        if (result == read_result::slot_freed) {
            queue_stream_end(terminal);
            return;
        }
        deliver(terminal, result == read_result::nothing);
        if (!terminal->reaped || terminal->window <= terminal->output_len)
            return;  // more in a later pass; or what is left waits for a grant, in the terminal
        if (result == read_result::nothing) {
            // Collected, and nothing more to read: whatever still holds
            // the terminal is hung up, as when it is not watched.
            queue_stream_end(terminal);
            close_term(terminal);
            return;
        }
    }
}

void check_watched_shells()
{
    for (terminal_context &terminal : terminal_table) {
        if (!is_watched(terminal) || terminal.reaped)
            continue;
        int status = 0;
        if (collect_holder(&terminal, &status) == terminal.pid)
            pump_output(&terminal);
    }
}

void end_all_watches()
{
    const std::time_t now = monotonic_seconds();
    for (terminal_context &terminal : terminal_table) {
        if (is_watched(terminal)) {
            terminal.watched = false;
            end_raw(terminal);
            terminal.last_active = now;
        }
    }
}
