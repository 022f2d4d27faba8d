// The front ends' direct reading of answers against json-c itself: whatever
// it takes as an answer, json-c must read as the same object ending at the
// same byte, and what it calls cut short json-c must call cut short too.
// A stream that starts with a raw watch's frame is read twice, whole and a
// byte at a time as a socket may cut it: the same frames, and the same end
// (the first byte that begins no frame, a bad frame, or a cut one).

#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/answer_reader.h"
#include "client/connection.h"
#include "include/protocol.h"

namespace {

std::string member(json_object *object, const char *name, bool *present)
{
    json_object *value = nullptr;
    *present = json_object_object_get_ex(object, name, &value) != 0;
    if (!*present || json_object_is_type(value, json_type_string) == 0)
        return "";
    return {json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value))};
}

// Every answer taken from the stream as it arrives in pieces of piece
// bytes, each followed by the status that ended the taking.
std::string taken_from(const std::string &stream, std::size_t piece)
{
    std::string received;
    std::string log;
    std::size_t at = 0;
    for (std::size_t fed = 0; fed < stream.size();) {
        received.append(stream, fed, piece);
        fed += piece;
        for (;;) {
            const std::size_t next = received.find_first_not_of(" \t\r\n", at);
            if (next != std::string::npos && received[next] != RAW_FRAME_MARK)
                return log + "no frame at " + std::to_string(next);
            vostrel::answer out;
            std::string error;
            const vostrel::answer_status status = vostrel::take_answer(received, at, out, error);
            if (status == vostrel::answer_status::bad)
                return log + "bad";
            if (status == vostrel::answer_status::incomplete)
                break;
            log += out.tag + '\0' + out.output + '\n';
        }
    }
    return log + "incomplete at " + std::to_string(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 0 && data[0] == RAW_FRAME_MARK) {
        const std::string stream(reinterpret_cast<const char *>(data), size);
        if (taken_from(stream, stream.size()) != taken_from(stream, 1))
            abort();
        return 0;
    }
    if (size == 0 || data[0] != '{')
        return -1;
    const auto *text = reinterpret_cast<const char *>(data);
    vostrel::answer out;
    std::size_t used = 0;
    const vostrel::plain_status status = vostrel::read_plain_answer(text, size, out, &used);
    if (status == vostrel::plain_status::other)
        return 0;
    // What follows an answer is the next one's: json-c reads only this one.
    const std::size_t length = status == vostrel::plain_status::taken ? used : size;
    json_tokener *tokener = json_tokener_new();
    json_object *value = json_tokener_parse_ex(tokener, text, static_cast<int>(length));
    const json_tokener_error error = json_tokener_get_error(tokener);
    const auto end = static_cast<std::size_t>(json_tokener_get_parse_end(tokener));
    json_tokener_free(tokener);
    if (status == vostrel::plain_status::incomplete) {
        if (error != json_tokener_continue)
            abort();
        json_object_put(value);
        return 0;
    }
    if (value == nullptr || end != used || json_object_is_type(value, json_type_object) == 0)
        abort();
    bool present = false;
    if (member(value, "answer", &present) != out.output || !present)
        abort();
    if (member(value, "tag", &present) != out.tag)
        abort();
    if (member(value, "error", &present) != out.error)
        abort();
    json_object *ended = nullptr;
    const bool is_ended = json_object_object_get_ex(value, "ended", &ended) != 0 && json_object_get_boolean(ended) != 0;
    if (is_ended != out.ended)
        abort();
    json_object_put(value);
    return 0;
}
