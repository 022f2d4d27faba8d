#pragma once

#include <cstddef>

#include "include/protocol.h"

// One parsed request: four NUL-terminated heap strings, owned from a successful
// parse_request to the end of dispatch_request, and the tag of a tagged one.
struct request {
    char *cmd;
    char *data;  // may hold NUL bytes: data_len counts every decoded byte
    char *session_id;
    char *user;
    std::size_t data_len;
    char *tag;  // null for an untagged request; may hold NUL bytes
    std::size_t tag_len;
    const char *refusal;  // why a tagged request was refused: a fixed text
    char host[HOST_MAX_SIZE];  // where the person is, as a tagged request names it; empty when not
};
