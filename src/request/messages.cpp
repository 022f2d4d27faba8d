#include "src/request/messages.h"

#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "include/constants.h"
#include "src/core/clock.h"

namespace {

struct member_rule {
    const char *name;
    char *request::*field;
    const char *missing_line;  // logged before the general line, if any
    bool text_only;  // a decoded NUL refuses the request
};

// The order in which the members are taken.
constexpr member_rule member_rules[] = {
    {"cmd", &request::cmd, "parse request: getting cmd has failed", true},
    {"data", &request::data, nullptr, false},
    {"session_id", &request::session_id, "parse request: getting session_id has failed", true},
    {"user", &request::user, "parse request: getting user has failed", true},
};

// Copies a member's text with every byte json-c decoded; null on exhausted
// memory.
char *copy_text(json_object *value, std::size_t *length)
{
    const char *text = json_object_get_string(value);
    *length = json_object_is_type(value, json_type_string) != 0
        ? static_cast<std::size_t>(json_object_get_string_len(value))
        : strlen(text);
    auto *copy = static_cast<char *>(malloc(*length + 1));
    if (copy != nullptr) {
        memcpy(copy, text, *length);
        copy[*length] = '\0';
    }
    return copy;
}

// Takes one member into req; returns false after logging the member's own
// line, if any.
bool take_member(json_object *root, const member_rule &rule, request *req)
{
    json_object *value = nullptr;
    // A null value gives no text: it counts as missing.
    if (json_object_object_get_ex(root, rule.name, &value) == 0 || value == nullptr) {
        if (rule.missing_line != nullptr)
            syslog(LOG_ERR, "%s", rule.missing_line);
        return false;
    }
    std::size_t length = 0;
    char *copy = copy_text(value, &length);
    if (copy == nullptr) {
        syslog(LOG_ERR, "parse request: copying %s has failed: %m", rule.name);
        return false;
    }
    req->*rule.field = copy;
    if (rule.field == &request::data)
        req->data_len = length;
    // Cutting "root\u0000x" to "root" would name an account nobody asked for.
    if (rule.text_only && memchr(copy, '\0', length) != nullptr) {
        if (rule.missing_line != nullptr)
            syslog(LOG_ERR, "%s", rule.missing_line);
        return false;
    }
    return true;
}

// Tokenizes the one JSON text at the start of text[0, length), which is
// followed by a NUL. When final is set the text ends there, as at the end of
// a read; otherwise a text cut by the end gives json_tokener_continue.
// *used is how far the value reached, or length when there was none.
json_tokener_error tokenize(const char *text, std::size_t length, bool final, json_object **root, std::size_t *used)
{
    json_tokener *tokener = json_tokener_new();
    if (tokener == nullptr)
        return json_tokener_error_size;  // no memory for a tokener
    *root = json_tokener_parse_ex(tokener, text, static_cast<int>(length));
    json_tokener_error error = json_tokener_get_error(tokener);
    if (error == json_tokener_continue && final) {
        // The NUL behind the text ends a number or a word that could have
        // gone on, and makes anything else a text cut short.
        json_tokener_reset(tokener);
        *root = json_tokener_parse_ex(tokener, text, static_cast<int>(length + 1));
        error = json_tokener_get_error(tokener);
    }
    if (error == json_tokener_success)
        *used = std::min(json_tokener_get_parse_end(tokener), length);
    json_tokener_free(tokener);
    return error;
}

// Sends all of len bytes, waiting at most ANSWER_SEND_TIMEOUT_MS for room.
// Returns false when that time ran out, or a stop signal ended the wait,
// with part of the text unsent. A connection that fails is left to the loop,
// which sees it end.
bool send_all(int fd, const char *text, std::size_t len)
{
    long deadline = -1;
    while (len > 0) {
        const ssize_t sent = send(fd, text, len, MSG_DONTWAIT);
        if (sent > 0) {
            text += sent;
            len -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN)
            return true;
        const long now = monotonic_milliseconds();
        if (deadline < 0)
            deadline = now + ANSWER_SEND_TIMEOUT_MS;
        pollfd writable {fd, POLLOUT, 0};
        if (now >= deadline || poll(&writable, 1, static_cast<int>(deadline - now)) <= 0)
            return false;
    }
    return true;
}

// Releases what an answer had built and logs the summary line.
int answer_failed(json_object *answer)
{
    json_object_put(answer);
    syslog(LOG_ERR, "prepare answer has failed");
    return -1;
}

}  // namespace

void free_request(request *req)
{
    free(req->cmd);
    free(req->data);
    free(req->session_id);
    free(req->user);
    *req = {};
}

int parse_request(const char *text, std::size_t length, bool final, request *req, std::size_t *used)
{
    *req = {};
    *used = length;
    json_object *root = nullptr;
    const json_tokener_error error = tokenize(text, length, final, &root, used);
    if (error == json_tokener_continue)
        return PARSE_INCOMPLETE;
    bool parsed = root != nullptr;
    if (!parsed)
        syslog(LOG_ERR, "json_tokener_parse_verbose has failed(%s)", json_tokener_error_desc(error));

    for (const member_rule &rule : member_rules) {
        if (!parsed)
            break;
        parsed = take_member(root, rule, req);
    }
    json_object_put(root);
    if (!parsed) {
        free_request(req);
        syslog(LOG_ERR, "parsing request has failed(request: %zu bytes)", *used);
        return -1;
    }
    return 0;
}

int parse_request(const char *text, request *req)
{
    std::size_t used = 0;
    const int result = parse_request(text, strlen(text), true, req, &used);
    return result == PARSE_INCOMPLETE ? -1 : result;
}

int prepare_answer(int client_fd, const char *buffer)
{
    json_object *answer = json_object_new_object();
    if (answer == nullptr) {
        syslog(LOG_ERR, "%s %d, json_object_new_object has failed", __func__, __LINE__ - 2);
        return answer_failed(nullptr);
    }
    json_object *text = json_object_new_string(buffer);
    if (text == nullptr) {
        syslog(LOG_ERR, "%s %d, json_object_new_string has failed", __func__, __LINE__ - 2);
        return answer_failed(answer);
    }
    if (json_object_object_add(answer, "answer", text) != 0) {
        syslog(LOG_ERR, "%s %d, json_object_object_add has failed", __func__, __LINE__ - 1);
        json_object_put(text);
        return answer_failed(answer);
    }
    // The whole serialisation goes out, however long the escaped chunk is:
    // a cut answer would be broken JSON.
    std::size_t length = 0;
    const char *serialised = json_object_to_json_string_length(answer, JSON_C_TO_STRING_SPACED, &length);
    if (serialised == nullptr) {
        syslog(LOG_ERR, "%s %d, json_object_to_json_string has failed", __func__, __LINE__ - 2);
        return answer_failed(answer);
    }
    const bool sent = send_all(client_fd, serialised, length);
    json_object_put(answer);
    if (!sent) {
        // What went out is a broken JSON text: the connection cannot go on.
        syslog(LOG_ERR, "sending answer has failed, connection closed");
        return ANSWER_CONNECTION_LOST;
    }
    return 0;
}
