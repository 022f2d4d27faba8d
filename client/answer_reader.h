#pragma once

// Reading the daemon's answers. The daemon writes every answer in one form,
// json-c's spaced serialisation of { "answer", "tag", "error", "ended" } in
// that order, with only the bytes json-c escapes escaped; read_plain_answer
// takes that form directly, a copy per string and nothing else, and leaves
// anything else to a full JSON parser. A fuzz target holds it to json-c.

#include <cstddef>

namespace vostrel {

struct answer;

enum class plain_status {
    taken,  // *used bytes, from text's first byte, were one answer
    incomplete,  // the form so far, cut by the end of text
    other,  // not the daemon's form: a JSON parser decides
};

// Reads the answer at the start of text[0, len), which begins with '{'.
plain_status read_plain_answer(const char *text, std::size_t len, answer &out, std::size_t *used);

}  // namespace vostrel
