#pragma once

#include <cstddef>
#include <cstdint>

#include "include/terminal_context.h"
#include "src/terminal/table.h"

// Watched sessions: every byte the shell prints is read as it comes and
// queued for the front end (outbox.h) in answers with the watch's tag,
// split only between UTF-8 characters, NULs dropped (or in frames, every
// byte kept, for a raw watch), while the window has room and the outbox
// too. A watch stands until the front end's connection
// goes, another watch replaces it, or the shell ends ("ended": true).

inline bool is_watched(const terminal_context &terminal)
{
    return in_use(terminal) && terminal.watched;
}

struct watch_request {
    const char *tag;
    std::size_t tag_len;
    std::uint32_t window;
    bool raw;  // output in frames, every byte kept
    const char *user;
};

// Starts the watch, replacing one that stands; pump_output then sends what
// the slot holds and what the shell has printed since.
void start_watch(terminal_context *terminal, const watch_request &asked);

// Whether the loop should read the terminal: watched, with room in its
// window and in the outbox.
bool wants_output(const terminal_context &terminal);

// Reads and queues what the window and the outbox allow: what the terminal
// has now, up to a full buffer, as one answer; when the shell has been
// collected, everything, and the stream's end after it. Also after a grant.
void pump_output(terminal_context *terminal);

// After SIGCHLD: watched shells that have ended are collected, and their
// streams end once their output is out.
void check_watched_shells();

// Every watch ends, for a connection that has gone: the sessions' idle
// time starts now.
void end_all_watches();

// The answer that ends a watched session's stream, before its slot goes.
void queue_stream_end(terminal_context *terminal);
