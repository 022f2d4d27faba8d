// The answer writer against json-c itself: for every chunk, tag and reason
// its bytes must be exactly json-c's spaced serialisation of the same object.

#include <json-c/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "include/protocol.h"
#include "src/request/answer.h"

namespace {

const char *const reasons[] = {nullptr, REFUSED_MISSING_CMD, REFUSED_UNKNOWN_ACCOUNT, REFUSED_OTHER_ACCOUNT,
    REFUSED_NO_FREE_TERMINAL, REFUSED_NOT_STARTED};

}  // namespace

// Input: one byte choosing the tag's length (none, or 1 to 64 bytes), then
// the tag, then the chunk, which ends at its first NUL as an answer's chunk
// does; the last byte chooses the reason, or the ended member.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size > 1 + TAG_MAX_SIZE + 32767)
        return -1;
    const std::size_t tag_len = std::min<std::size_t>(data[0] % (TAG_MAX_SIZE + 1), size - 1);
    const bool tagged = tag_len > 0;
    const char *reason = tagged ? reasons[data[size - 1] % (sizeof reasons / sizeof reasons[0])] : nullptr;
    const bool ended = tagged && reason == nullptr && (data[size - 1] & 0x80) != 0;
    const char *tag = reinterpret_cast<const char *>(data + 1);
    const char *rest = tag + tag_len;
    const std::size_t chunk_len = strnlen(rest, size - 1 - tag_len);

    json_object *expected = json_object_new_object();
    json_object_object_add(expected, "answer", json_object_new_string_len(rest, static_cast<int>(chunk_len)));
    if (tagged) {
        json_object_object_add(expected, "tag", json_object_new_string_len(tag, static_cast<int>(tag_len)));
        if (reason != nullptr)
            json_object_object_add(expected, "error", json_object_new_string(reason));
        if (ended)
            json_object_object_add(expected, "ended", json_object_new_boolean(1));
    }
    std::size_t expected_len = 0;
    const char *expected_text = json_object_to_json_string_length(expected, JSON_C_TO_STRING_SPACED, &expected_len);

    static char written[ANSWER_TEXT_SIZE];
    const answer_extras extras {tagged ? tag : nullptr, tag_len, reason, ended};
    const std::size_t written_len = write_answer(written, rest, chunk_len, extras);
    if (written_len != expected_len || memcmp(written, expected_text, written_len) != 0)
        abort();
    json_object_put(expected);
    return 0;
}
