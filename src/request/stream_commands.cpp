#include "src/request/stream_commands.h"

#include <pwd.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "include/protocol.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/request/outbox.h"
#include "src/terminal/input.h"
#include "src/terminal/table.h"
#include "src/terminal/watch.h"

namespace {

constexpr std::size_t TYPED_KEYS_MOST = 64;  // bytes: a key's sequence, or a few
constexpr long ECHO_WAIT_MS = 2;

// A window or a grant: decimal digits only, within WATCH_WINDOW_MOST.
bool read_window(const char *text, std::size_t len, std::uint32_t *bytes)
{
    if (len == 0 || len > 8)
        return false;
    std::size_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    if (value > WATCH_WINDOW_MOST)
        return false;
    *bytes = static_cast<std::uint32_t>(value);
    return true;
}

const char *invalid_window(const request &req)
{
    syslog(LOG_ERR, "session %s: invalid window %s", log_text(req.session_id).text, log_text(req.data).text);
    return REFUSED_INVALID_WINDOW;
}

// The session's terminal for a command that needs it watched. The name the
// watch gave is taken on trust for the same text; another one is looked up.
terminal_context *watched_terminal(const request &req, const char **refusal)
{
    terminal_context *terminal = find_terminal(req.session_id, req.user, refusal);
    if (terminal == nullptr && *refusal != nullptr)
        return nullptr;
    if (terminal == nullptr || !is_watched(*terminal)) {
        syslog(LOG_ERR, "session %s is not watched", log_text(req.session_id).text);
        *refusal = REFUSED_NOT_WATCHED;
        return nullptr;
    }
    return terminal;
}

const char *watch(const request &req, terminal_context **streamed)
{
    constexpr std::size_t raw_len = sizeof WATCH_RAW - 1;
    watch_request asked {req.tag, req.tag_len, 0, false, req.user};
    std::size_t window_len = req.data_len;
    if (window_len > raw_len && memcmp(req.data + window_len - raw_len, WATCH_RAW, raw_len) == 0) {
        asked.raw = true;
        window_len -= raw_len;
    }
    if (!read_window(req.data, window_len, &asked.window))
        return invalid_window(req);
    const char *refusal = nullptr;
    terminal_context *terminal = get_terminal_context(req.session_id, req.user, &refusal, req.host);
    if (terminal == nullptr)
        return refusal;
    start_watch(terminal, asked);
    *streamed = terminal;
    return nullptr;
}

const char *input(const request &req)
{
    const char *refusal = nullptr;
    terminal_context *terminal = watched_terminal(req, &refusal);
    if (terminal == nullptr)
        return refusal;
    if (!input_fits(terminal, req.data_len))
        return REFUSED_INPUT_FULL;  // nothing of it queued: it may come again
    queue_input(terminal, req.data, req.data_len);
    // A few keys typed: their echo is on its way, and the answer waits for
    // it briefly, so that both leave in one send. A paste is answered at once.
    if (req.data_len <= TYPED_KEYS_MOST && wants_output(*terminal))
        hold_until_output(monotonic_milliseconds() + ECHO_WAIT_MS);
    return nullptr;
}

const char *grant(const request &req, terminal_context **streamed)
{
    const char *refusal = nullptr;
    terminal_context *terminal = watched_terminal(req, &refusal);
    if (terminal == nullptr)
        return refusal;
    std::uint32_t bytes = 0;
    if (!read_window(req.data, req.data_len, &bytes) || terminal->window + bytes > WATCH_WINDOW_MOST)
        return invalid_window(req);
    terminal->window += bytes;
    *streamed = terminal;
    return nullptr;
}

// Ends the shell at once, as its terminal's hang-up would; a session that
// has no terminal has nothing to end.
const char *close(const request &req)
{
    const char *refusal = nullptr;
    terminal_context *terminal = find_terminal(req.session_id, req.user, &refusal);
    if (terminal == nullptr)
        return refusal;
    syslog(LOG_NOTICE, "session %s closed", log_text(req.session_id).text);
    if (is_watched(*terminal)) {
        terminal->output_len = 0;  // the front end wants no more of it
        queue_stream_end(terminal);
    }
    close_term(terminal);
    return nullptr;
}

}  // namespace

bool is_stream_command(const request &req)
{
    if (req.tag == nullptr)
        return false;
    for (const char *name : {CMD_WATCH, CMD_INPUT, CMD_GRANT, CMD_CLOSE}) {
        if (strcmp(req.cmd, name) == 0)
            return true;
    }
    return false;
}

const char *run_stream_command(const request &req, terminal_context **streamed)
{
    *streamed = nullptr;
    if (strcmp(req.cmd, CMD_WATCH) == 0)
        return watch(req, streamed);
    if (strcmp(req.cmd, CMD_INPUT) == 0)
        return input(req);
    if (strcmp(req.cmd, CMD_GRANT) == 0)
        return grant(req, streamed);
    return close(req);
}
