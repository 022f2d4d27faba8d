#pragma once

#include "include/request.h"

// Parses one received request text (NUL-terminated) into req.
// Returns 0 with all four strings set, or -1 after logging why, with nothing
// left to free.
int parse_request(const char *text, request *req);

// Frees the four strings of a parsed request.
void free_request(request *req);

// Sends the NUL-terminated chunk in buffer as { "answer": ... } on client_fd.
// Returns 0 once sent, or -1 after logging why, with nothing sent.
int prepare_answer(int client_fd, const char *buffer);
