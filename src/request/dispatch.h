#pragma once

#include "include/request.h"

// Runs one parsed request on its session's terminal and frees its strings.
// Only a relay is answered, on client_fd, built in buffer. Returns -1 when
// the answer could not be sent and the connection must be closed, else 0.
int dispatch_request(request *req, int client_fd, char *buffer);
