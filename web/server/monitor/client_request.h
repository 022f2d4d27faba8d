#pragma once

// A terminal client's requests on attach.socket, as any local account may
// write them: the daemon's JSON requests, tagged, one after another. Read
// here as plain bytes, apart from the socket, so that each rule is tested
// and fuzzed without one.

#include <cstddef>
#include <string>

#include "include/constants.h"

namespace vostrel::web {

// The most a request may take, as the daemon's own buffer.
inline constexpr std::size_t REQUEST_MOST = REQUEST_BUFFER_SIZE;
// What goes on to the daemon must fit its request buffer however it is
// escaped: keystrokes a request (vostrel-attach sends 8192 at most), an
// account's name, a size.
inline constexpr std::size_t KEYS_MOST = 8192;

// The members a request names, each a string where it is there.
struct client_request {
    std::string cmd;
    std::string data;
    std::string session;
    std::string user;
    std::string tag;  // never empty
    bool has_cmd = false;
    bool has_data = false;
    bool has_session = false;
    bool has_user = false;
};

enum class request_status { taken, incomplete, bad };

// The most a request's data may hold for its cmd: keystrokes, a terminal's
// name to join or share (with an account's), or a size or a count.
std::size_t data_most(const std::string &cmd);

// Takes the first request off received: taken (and removed, with the
// spaces before it); incomplete, when received holds only a part of one
// (or nothing but spaces, which go); bad, with why for the log, when it is
// no tagged request or too large, and nothing after it can be read.
request_status take_client_request(std::string &received, client_request &out, std::string &why);

}  // namespace vostrel::web
