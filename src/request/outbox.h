#pragma once

#include <cstddef>

#include "src/request/answer.h"

// The answers on their way to the front end, in the order they were made.
// A watched session's output is queued and sent as the socket takes it,
// however slowly the front end reads: the watch's window bounds what it is
// owed, and while the queue is full no watched terminal is read, so a front
// end that pauses (a stopped process, a loaded machine) loses nothing and
// holds up only its own watches; so is the answer to a tagged request that
// finds room. Any other answer is sent at once behind what is queued,
// waiting for room at most ANSWER_SEND_TIMEOUT_MS as it always has.

// Whether another answer may be queued without waiting: the queue is under
// ANSWER_QUEUE_LIMIT bytes. While it is not, watched terminals are not read.
bool outbox_has_room();

// Queues one answer for chunk (no NUL among its chunk_len bytes); the
// caller has made sure of the room (outbox_has_room), but for the end of a
// stream with no output, for which there is always room.
void queue_answer(const char *chunk, std::size_t chunk_len, const answer_extras &extras);

// Queues one frame of a raw watch's output (protocol.h), under the same
// rule of room.
void queue_frame(const char *chunk, std::size_t chunk_len, const char *tag, std::size_t tag_len);

// Holds what is queued until output is queued behind it, or until the
// deadline (monotonic ms) at the latest: the answer to a few keys typed
// into a watched terminal then leaves in one send with their echo.
void hold_until_output(long deadline);
// A watch's output has been queued: the hold ends.
void output_queued();
// The held queue's deadline; -1 when it is not held.
long outbox_held_until();

// Sends what the socket takes now, unless the queue is held.
void send_queued(int fd);

// Sends everything queued, waiting for room up to the deadline (monotonic
// ms, set ANSWER_SEND_TIMEOUT_MS ahead at the first wait when it is -1);
// false when it could not.
bool send_all_queued(int fd, long &deadline);

// Whether answers wait for room.
bool answers_queued();

// Drops what is queued, for a connection that has gone.
void clear_outbox();
