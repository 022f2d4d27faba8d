#pragma once

#include "include/request.h"
#include "include/terminal_context.h"

// The tagged commands that stream a session (see include/protocol.h): watch,
// input, grant and close. Each is answered at once, with an empty answer or
// a refusal; a watch's output follows its answer.

// Whether req is one of them: tagged, and its command exactly one of the
// four names.
bool is_stream_command(const request &req);

// Runs it; returns the refusal, or null. *streamed is set to a terminal
// whose output is to be sent once the answer has gone (pump_output).
const char *run_stream_command(const request &req, terminal_context **streamed);
