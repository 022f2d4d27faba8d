#pragma once

#include <cstddef>

// One parsed request: four NUL-terminated heap strings, owned from a successful
// parse_request to the end of dispatch_request.
struct request {
    char *cmd;
    char *data;  // may hold NUL bytes: data_len counts every decoded byte
    char *session_id;
    char *user;
    std::size_t data_len;
};
