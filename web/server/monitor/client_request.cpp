/*
 * Cuts one JSON object at a time off the front of a client's bytes and checks it before it is
 * handed on. take_client_request lets json-c find where the object ends, copies its string members
 * out through member, and holds the data to what data_most gives for the command. A bad result
 * leaves the received bytes as they were.
 */
#include "web/server/monitor/client_request.h"

#include <json-c/json.h>

#include "include/protocol.h"
#include "web/server/frames/privsep.h"

namespace vostrel::web {

namespace {

// A request's string member; false when it is there but not a string.
bool member(json_object *request, const char *name, std::string &out, bool &present)
{
    json_object *value = nullptr;
    present = json_object_object_get_ex(request, name, &value) != 0;
    if (!present)
        return true;
    if (json_object_is_type(value, json_type_string) == 0)
        return false;
    // Copied by length, so that a string with an escaped NUL inside is not cut short there.
    out.assign(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
    return true;
}

}  // namespace

std::size_t data_most(const std::string &cmd)
{
    if (cmd == CMD_INPUT)
        return KEYS_MOST;
    if (cmd == CMD_JOIN)
        return TOKEN_MOST + sizeof JOIN_READ_ONLY;
    if (cmd == CMD_SHARE || cmd == CMD_UNSHARE)
        return TOKEN_MOST + 1 + ACCOUNT_MOST + sizeof SHARE_WRITE;
    return SIZE_TEXT_MOST;
}

request_status take_client_request(std::string &received, client_request &out, std::string &why)
{
    const std::size_t start = received.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        received.clear();
        return request_status::incomplete;
    }
    json_tokener *tokener = json_tokener_new();
    // Anything but an object is refused at once: without a parse, request stays null and fails the
    // check of the members below.
    json_object *request = received[start] != '{'
        ? nullptr
        : json_tokener_parse_ex(tokener, received.data() + start, static_cast<int>(received.size() - start));
    const json_tokener_error status = json_tokener_get_error(tokener);
    const std::size_t end = start + json_tokener_get_parse_end(tokener);
    json_tokener_free(tokener);
    // Each call parses again from the start with a new tokener, so a part of a request stays in
    // received until the rest has come.
    if (request == nullptr && status == json_tokener_continue && received[start] == '{') {
        if (received.size() - start <= REQUEST_MOST)
            return request_status::incomplete;
        why = "sent a request over " + std::to_string(REQUEST_MOST) + " bytes";
        return request_status::bad;
    }
    out = {};
    bool strings = request != nullptr && json_object_is_type(request, json_type_object) != 0;
    strings = strings && member(request, "cmd", out.cmd, out.has_cmd) &&
        member(request, "data", out.data, out.has_data) &&
        member(request, "session_id", out.session, out.has_session) && member(request, "user", out.user, out.has_user);
    bool tagged = false;
    strings = strings && member(request, TAG_MEMBER, out.tag, tagged);
    // The members were copied into out, so the tree can go before the checks that return.
    json_object_put(request);
    if (!strings || out.tag.empty() || out.tag.size() > TAG_MAX_SIZE) {
        why = "sent what is not a tagged request";
        return request_status::bad;
    }
    // A large request may arrive whole and never be incomplete, so its size is checked here too.
    if (end - start > REQUEST_MOST || out.data.size() > data_most(out.cmd)) {
        why = "sent a request or keystrokes over the size limit";
        return request_status::bad;
    }
    received.erase(0, end);
    return request_status::taken;
}

}  // namespace vostrel::web
