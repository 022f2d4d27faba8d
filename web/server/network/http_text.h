#pragma once

// What the network process reads out of a request's text, and the notes it
// writes to pages: plain strings in, plain strings out, so that each rule is
// tested without a connection.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/server/shared/options.h"

namespace vostrel::web {

// application/x-www-form-urlencoded: one value, decoded; empty when absent.
std::string form_value(const std::string &body, const std::string &name);

// A query's value as it stands (the page's values need no decoding).
std::string query_value(const std::string &query, const std::string &name);
// A page's name for itself: 1 to 32 hex digits, or empty for anything else.
std::string page_name(const std::string &text);

// Every value of the cookie name, in all of a request's Cookie fields.
std::vector<std::string> cookie_values(const std::vector<std::string> &fields, const std::string &name);

// The items of a comma-separated field, each without its spaces.
std::vector<std::string> field_items(const std::string &field);

// The last address an X-Forwarded-For field names, as written (the one the
// proxy in front added).
std::string last_forwarded(const std::string &forwarded);

// What a proxy in front might frame otherwise: one Host field, and no
// transfer coding but chunked (and that without a Content-Length). Empty
// when the request is framed as this server reads it.
std::string framing_fault(std::size_t host_fields, const std::vector<std::string> &codings, bool content_length);

// Whether a request's Host names this server: over the UNIX socket, the
// names of --allow-host as the proxy passes them on; over TCP, the listen
// address or one of them, with the port.
bool host_allowed(const options &opts, const std::string &host);

// The Set-Cookie values that forget this server's cookie at every path a
// request for path could have been sent it from.
std::vector<std::string> forgetting_cookies(const std::string &path, const std::string &name);

// Equal, in a time that tells nothing of where they differ; never for empty.
bool same_secret(const std::string &a, const std::string &b);

// Columns and rows, when they make a size (clamped to the largest).
std::optional<std::pair<unsigned, unsigned>> size_of(long cols, long rows);
// From a page's address.
std::optional<std::pair<unsigned, unsigned>> size_of(const std::string &cols, const std::string &rows);

// A page's message on its WebSocket, as JSON text.
struct page_message {
    enum class kind { other, attach, new_terminal, resize, input, ack, ping, share };
    kind type = kind::other;
    std::string reattach;  // attach: the terminal chosen
    bool watch = false;  // attach: to watch it only
    std::optional<std::pair<unsigned, unsigned>> size;  // resize, when it makes one
    std::string keys;  // input
    std::optional<std::uint64_t> at;  // input: its place in the terminal's input stream, when said
    std::size_t bytes = 0;  // ack: output drawn since the last
    std::string account;  // share: the account to share with
    bool write = false;  // share: to type in the terminal as well
    bool stop = false;  // share: the share ends
};
page_message read_page_message(const std::string &text);

// A position in a terminal's output stream, in decimal; none when it is not one.
std::optional<std::uint64_t> position_of(const std::string &text);

// A refusal in words a person at the browser understands.
std::string refusal_words(const std::string &reason);

// A small JSON object of strings, its type first.
std::string note(const char *type, std::initializer_list<std::pair<const char *, std::string>> members);

}  // namespace vostrel::web
