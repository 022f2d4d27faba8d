#include "src/request/messages.h"

#include <json-c/json.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "include/constants.h"
#include "include/protocol.h"
#include "src/request/outbox.h"

namespace {

struct member_rule {
    const char *name;
    char *request::*field;
    const char *missing_line;  // logged before the general line, if any
    const char *missing;  // the refusal of a tagged request without it
    const char *invalid;  // and with a decoded NUL in it; null: NULs are kept
};

// The order in which the members are taken.
constexpr member_rule member_rules[] = {
    {"cmd", &request::cmd, "parse request: getting cmd has failed", REFUSED_MISSING_CMD, REFUSED_INVALID_CMD},
    {"data", &request::data, nullptr, REFUSED_MISSING_DATA, nullptr},
    {"session_id", &request::session_id, "parse request: getting session_id has failed", REFUSED_MISSING_SESSION,
        REFUSED_INVALID_SESSION},
    {"user", &request::user, "parse request: getting user has failed", REFUSED_MISSING_USER, REFUSED_INVALID_USER},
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
        req->refusal = rule.missing;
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
    if (rule.invalid != nullptr && memchr(copy, '\0', length) != nullptr) {
        if (rule.missing_line != nullptr)
            syslog(LOG_ERR, "%s", rule.missing_line);
        req->refusal = rule.invalid;
        return false;
    }
    return true;
}

// Takes the optional tag: a string of 1 to TAG_MAX_SIZE bytes. Returns false
// after logging when there is a tag that cannot be answered with.
bool take_tag(json_object *root, request *req)
{
    json_object *value = nullptr;
    if (json_object_object_get_ex(root, TAG_MEMBER, &value) == 0)
        return true;
    const auto length = static_cast<std::size_t>(json_object_get_string_len(value));
    if (json_object_is_type(value, json_type_string) == 0 || length == 0 || length > TAG_MAX_SIZE) {
        syslog(LOG_ERR, "parse request: getting tag has failed");
        return false;
    }
    req->tag = copy_text(value, &req->tag_len);
    if (req->tag == nullptr) {
        syslog(LOG_ERR, "parse request: copying %s has failed: %m", TAG_MEMBER);
        return false;
    }
    return true;
}

// Takes a tagged request's optional host, for the login records: printable
// ASCII within HOST_MAX_SIZE, or nothing (the request goes on without it).
void take_host(json_object *root, request *req)
{
    json_object *value = nullptr;
    if (req->tag == nullptr || json_object_object_get_ex(root, HOST_MEMBER, &value) == 0 ||
        json_object_is_type(value, json_type_string) == 0)
        return;
    const auto length = static_cast<std::size_t>(json_object_get_string_len(value));
    const char *text = json_object_get_string(value);
    if (length >= sizeof req->host || std::any_of(text, text + length, [](char c) { return c < 0x21 || c > 0x7e; })) {
        syslog(LOG_NOTICE, "parse request: a host that is not %zu printable characters at most; not taken",
            sizeof req->host - 1);
        return;
    }
    memcpy(req->host, text, length);
    req->host[length] = '\0';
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

}  // namespace

void free_request(request *req)
{
    free(req->cmd);
    free(req->data);
    free(req->session_id);
    free(req->user);
    free(req->tag);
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
    parsed = parsed && take_tag(root, req);
    if (parsed)
        take_host(root, req);
    for (const member_rule &rule : member_rules) {
        if (!parsed)
            break;
        parsed = take_member(root, rule, req);
    }
    json_object_put(root);
    if (!parsed) {
        // Only a tag and the refusal stay, to answer with.
        request kept {};
        kept.tag = std::exchange(req->tag, nullptr);
        kept.tag_len = req->tag_len;
        kept.refusal = kept.tag != nullptr ? req->refusal : nullptr;
        free_request(req);
        *req = kept;
        syslog(LOG_ERR, "parsing request has failed(request: %zu bytes)", *used);
        return -1;
    }
    req->refusal = nullptr;
    return 0;
}

int parse_request(const char *text, request *req)
{
    std::size_t used = 0;
    const int result = parse_request(text, strlen(text), true, req, &used);
    return result == PARSE_INCOMPLETE ? -1 : result;
}

int prepare_answer(int client_fd, const char *buffer, const answer_extras &extras)
{
    // Behind the watched output queued before it, and with one deadline for
    // both. A tagged answer with room is queued as watched output is, and
    // leaves as the socket takes it: its front end reads answers as they
    // come, and may pause.
    long deadline = -1;
    const bool room = outbox_has_room();
    bool sent = room || send_all_queued(client_fd, deadline);
    if (sent) {
        queue_answer(buffer, strlen(buffer), extras);
        if (room && extras.tag != nullptr)
            send_queued(client_fd);  // or later, while the queue is held for an echo
        else
            sent = send_all_queued(client_fd, deadline);
    }
    if (!sent) {
        // What went out is a broken JSON text: the connection cannot go on.
        syslog(LOG_ERR, "sending answer has failed, connection closed");
        return ANSWER_CONNECTION_LOST;
    }
    return 0;
}
