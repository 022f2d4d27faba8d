#include "src/request/dispatch.h"

#include <syslog.h>

#include <cstring>

#include "include/protocol.h"
#include "src/core/log.h"
#include "src/request/messages.h"
#include "src/request/stream_commands.h"
#include "src/request/wsize.h"
#include "src/terminal/input.h"
#include "src/terminal/table.h"
#include "src/terminal/watch.h"

namespace {

bool is_relay(const request &req)
{
    return strstr(req.cmd, "relay") != nullptr;
}

answer_extras extras_of(const request &req, const char *refusal)
{
    return {req.tag, req.tag_len, refusal};
}

// The jobs for the batch's requests from index first on that have a
// terminal, appended after jobs[count - 1]; returns the new count.
int add_jobs(const request_batch &batch, int first, relay_job *jobs, int count)
{
    for (int i = first; i < batch.count; ++i) {
        if (batch.terminals[i] != nullptr)
            jobs[count++] = {batch.terminals[i], batch.requests[i].data, batch.requests[i].data_len, false,
                batch.requests[i].tag != nullptr};
    }
    return count;
}

// Relays that arrive while a batch collects: they join it with their
// keystrokes written.
struct joining {
    request_batch *batch;
    const batch_arrivals *arrivals;
    int known;  // requests of the batch that have their jobs
};

int join_arrivals(void *context, relay_job *jobs, int count, bool *watch)
{
    auto &state = *static_cast<joining *>(context);
    *watch = state.arrivals->receive(state.arrivals->context);
    const int joined = add_jobs(*state.batch, state.known, jobs, count);
    state.known = state.batch->count;
    write_relays(jobs + count, joined - count);
    return joined;
}

// The answer of a tagged request that has no output: wsize, an unknown
// command, or a refusal. An untagged one gets none.
int answer_empty(const request &req, const char *refusal, int client_fd, char *buffer)
{
    if (req.tag == nullptr)
        return 0;
    buffer[0] = '\0';
    return prepare_answer(client_fd, buffer, extras_of(req, refusal)) == ANSWER_CONNECTION_LOST ? -1 : 0;
}

}  // namespace

int dispatch_request(request *req, int client_fd, char *buffer)
{
    if (is_stream_command(*req)) {
        terminal_context *streamed = nullptr;
        const int result = answer_empty(*req, run_stream_command(*req, &streamed), client_fd, buffer);
        free_request(req);
        // Its output follows the answer.
        if (result == 0 && streamed != nullptr)
            pump_output(streamed);
        return result;
    }
    if (is_relay(*req)) {
        request_batch single {};
        add_to_batch(single, req);
        return run_batch(single, client_fd, buffer);
    }
    // Every request finds or starts its terminal, whatever its command.
    const char *refusal = nullptr;
    terminal_context *terminal = get_terminal_context(req->session_id, req->user, &refusal);
    if (terminal != nullptr) {
        if (strstr(req->cmd, "wsize") != nullptr)
            handle_wsize(terminal, req->data);
        else
            syslog(LOG_ERR, "received unknown cmd %s", log_text(req->cmd).text);
    }
    const int result = answer_empty(*req, refusal, client_fd, buffer);
    free_request(req);
    return result;
}

int answer_refused(request *req, int client_fd, char *buffer)
{
    const int result = answer_empty(*req, req->refusal, client_fd, buffer);
    free_request(req);
    return result;
}

bool batch_takes(const request_batch &batch, const request &req)
{
    if (!is_relay(req) || batch.count == MAX_TERMINALS)
        return false;
    for (int i = 0; i < batch.count; ++i) {
        if (strcmp(batch.requests[i].session_id, req.session_id) == 0)
            return false;
    }
    return true;
}

void add_to_batch(request_batch &batch, request *req)
{
    const int i = batch.count++;
    batch.requests[i] = *req;
    *req = {};
    batch.refusals[i] = nullptr;
    const request &added = batch.requests[i];
    terminal_context *terminal = get_terminal_context(added.session_id, added.user, &batch.refusals[i]);
    if (terminal != nullptr && is_watched(*terminal)) {
        // The watch is the output's one reader.
        syslog(LOG_ERR, "session %s is watched", log_text(added.session_id).text);
        batch.refusals[i] = REFUSED_WATCHED;
        terminal = nullptr;
    } else if (terminal != nullptr && added.tag != nullptr && !input_fits(terminal, added.data_len)) {
        terminal = nullptr;  // refused whole, so that it can come again
        batch.refusals[i] = REFUSED_INPUT_FULL;
    }
    batch.terminals[i] = terminal;
}

int run_batch(request_batch &batch, int client_fd, char *buffer, const batch_arrivals *arrivals)
{
    if (batch.count == 0)
        return 0;
    relay_job jobs[MAX_TERMINALS];
    int running = add_jobs(batch, 0, jobs, 0);
    write_relays(jobs, running);
    joining state {&batch, arrivals, batch.count};
    const relay_joiner joiner {arrivals != nullptr ? arrivals->fd : -1, join_arrivals, &state};
    collect_outputs(jobs, running, &joiner);

    int result = 0;
    int job = 0;
    for (int i = 0; i < batch.count; ++i) {
        request &req = batch.requests[i];
        if (batch.terminals[i] == nullptr) {
            if (result == 0)
                result = answer_empty(req, batch.refusals[i], client_fd, buffer);
        } else {
            finish_relay(jobs[job++]);
            terminal_context *terminal = batch.terminals[i];
            if (!in_use(*terminal) && terminal->refused) {
                // PAM refused the account: a refusal, which an untagged
                // request is not answered.
                if (result == 0)
                    result = answer_empty(req, REFUSED_ACCOUNT_NOT_ALLOWED, client_fd, buffer);
            } else if (result == 0) {
                // On a lost connection the output stays in the slot, for
                // the session's next request.
                answer_extras extras = extras_of(req, nullptr);
                extras.ended = !in_use(*terminal);  // the exchange found the shell gone
                split_output(terminal, buffer);
                if (prepare_answer(client_fd, buffer, extras) == ANSWER_CONNECTION_LOST)
                    result = -1;
            }
        }
        free_request(&req);
    }
    batch.count = 0;
    return result;
}
