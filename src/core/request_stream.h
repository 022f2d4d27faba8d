#pragma once

#include <csignal>

// Requests that the current connection has sent and the loop has not
// handled yet. Every complete request is handled in order, each as if it had
// come in a read of its own; relays for distinct sessions in a row go as one
// batch, which relays arriving while it collects may join. A request cut by
// the end of a read waits CUT_REQUEST_WAIT_MS for its rest.

// Between two requests the stream stops early once *keep_running is 0.
void init_request_stream(const volatile sig_atomic_t *keep_running);

// Receives from client_fd and handles what that completes. Returns false
// when the connection is to be dropped (discard_requests first): it ended,
// failed, or an answer could not be sent.
bool receive_requests(int client_fd);

// While the answers queued for the front end are over ANSWER_QUEUE_LIMIT,
// its requests wait: none is handled and nothing more is received, so that
// no answer waits for room. resume_requests handles them once there is
// room; false as receive_requests.
bool requests_wait_for_room();
bool resume_requests(int client_fd);

// Whether a cut request waits for its rest, and until when (monotonic ms).
bool cut_request_waiting();
long cut_request_deadline();

// Handles a cut request whose rest did not come in time: it is refused as
// the malformed request it is.
void give_up_cut_request(int client_fd);

// Before the connection goes: reports a cut request, drops the rest.
void discard_requests(int client_fd);
