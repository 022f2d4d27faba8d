#pragma once

#include <optional>
#include <string>

// The C-style escapes of --send: \r, \n, \t, \e (ESC), \xNN (one or two hex
// digits), \\; nothing when text has another escape or ends in a backslash.
std::optional<std::string> decode_escapes(const std::string &text);
