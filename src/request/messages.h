#pragma once

#include <cstddef>

#include "include/request.h"
#include "src/request/answer.h"

// What parse_request gives when the text at its start is cut by the end of
// what was received, and more of it may come.
inline constexpr int PARSE_INCOMPLETE = 1;

// Parses the request text at the start of text[0, length), which holds no
// NUL and which a NUL follows, into req; *used is set to the bytes it took. Returns 0 with all
// four strings set; PARSE_INCOMPLETE when the text is cut at length and final
// is not set; or -1 after logging why, with nothing left to free and *used
// counting the refused value, or all length bytes when there was none. A
// refused request that carried a usable tag keeps it in req, with the reason
// in req->refusal, for its answer; free_request frees it.
int parse_request(const char *text, std::size_t length, bool final, request *req, std::size_t *used);

// The same for one whole NUL-terminated text; what follows its first request
// is not looked at.
int parse_request(const char *text, request *req);

// Frees the four strings of a parsed request.
void free_request(request *req);

// What prepare_answer gives when the answer could not be sent whole within
// ANSWER_SEND_TIMEOUT_MS: the connection must be closed.
inline constexpr int ANSWER_CONNECTION_LOST = -2;

// Sends the NUL-terminated chunk in buffer as { "answer": ... } on client_fd,
// with the tag and refusal of extras. Returns 0 once sent, or
// ANSWER_CONNECTION_LOST after logging it.
int prepare_answer(int client_fd, const char *buffer, const answer_extras &extras = {});
