// The front ends' direct reading of answers against json-c itself: whatever
// it takes as an answer, json-c must read as the same object ending at the
// same byte, and what it calls cut short json-c must call cut short too.

#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/answer_reader.h"
#include "client/connection.h"

namespace {

std::string member(json_object *object, const char *name, bool *present)
{
    json_object *value = nullptr;
    *present = json_object_object_get_ex(object, name, &value) != 0;
    if (!*present || json_object_is_type(value, json_type_string) == 0)
        return "";
    return {json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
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
