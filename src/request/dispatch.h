#pragma once

#include "include/constants.h"
#include "include/request.h"
#include "src/terminal/relay.h"

// Runs one parsed request on its session's terminal and frees its strings.
// A relay is answered, and so is every tagged request, on client_fd, built
// in buffer. Returns -1 when an answer could not be sent and the connection
// must be closed, else 0.
int dispatch_request(request *req, int client_fd, char *buffer);

// Answers a tagged request that parse_request refused (its tag and reason
// kept in req) and frees it; an untagged one is only freed. Returns as
// dispatch_request does.
int answer_refused(request *req, int client_fd, char *buffer);

// Relays for distinct sessions that were received together: their
// keystrokes are written one after another, their output is waited for all
// at once, and each is answered in request order with exactly what it would
// have got alone.
struct request_batch {
    request requests[MAX_TERMINALS];
    terminal_context *terminals[MAX_TERMINALS];  // null for a refused request
    const char *refusals[MAX_TERMINALS];
    int count;
};

// Whether req may join the batch: a relay, for a session not in it yet,
// while there is room.
bool batch_takes(const request_batch &batch, const request &req);

// Takes req over into the batch, finding or starting its terminal now, as a
// request handled in its turn would.
void add_to_batch(request_batch &batch, request *req);

// What a batch may take in while it collects: relays that the front end
// sends meanwhile. receive is called when fd is readable; it adds to the
// batch what may join it (add_to_batch), and returns false once nothing more
// can.
struct batch_arrivals {
    int fd;
    bool (*receive)(void *context);
    void *context;
};

// Runs and answers every request of the batch, frees them and empties it.
// With arrivals, relays that come while it collects join it. Returns as
// dispatch_request does.
int run_batch(request_batch &batch, int client_fd, char *buffer, const batch_arrivals *arrivals = nullptr);
