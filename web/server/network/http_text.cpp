/*
 * Turns the text of requests and page messages into checked values, and builds the short texts
 * that go back. Nothing is kept between calls but a constant table of refusal texts. The list
 * readers share one scan: find the separator or the end of the text, take the piece, go on one
 * past it. read_page_message relies on base64_decoded and size_of for the members that need
 * decoding or limits.
 */
#include "web/server/network/http_text.h"

#include <json-c/json.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include "include/protocol.h"
#include "web/server/frames/privsep.h"
#include "web/server/network/page_protocol.h"
#include "web/server/shared/terminal_size.h"

namespace vostrel::web {

namespace {

// Text of spaces alone is emptied by the first erase; the second then finds npos, and npos + 1 is
// 0, so it erases nothing.
std::string trimmed(std::string text)
{
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The caller must have checked isxdigit first. 'B' is lowered to 'b' and gives 1 + 10 = 11.
int hex_digit(char c)
{
    return isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Strict base64 (RFC 4648, padded): nothing when the text is not that.
std::optional<std::string> base64_decoded(const char *text, std::size_t length)
{
    // This also keeps text[at + 3] within the text. Length 0 passes and gives empty bytes, not a
    // failure.
    if (length % 4 != 0)
        return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        // '=' gets -1 like any foreign character, so padding anywhere but at the end of the last
        // group fails the whole text.
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::string bytes;
    bytes.reserve(length / 4 * 3);
    for (std::size_t at = 0; at < length; at += 4) {
        const bool last = at + 4 == length;
        const int padding = last ? (text[at + 3] == '=' ? 1 : 0) + (text[at + 2] == '=' ? 1 : 0) : 0;
        if (padding == 1 && text[at + 2] == '=')
            return std::nullopt;
        unsigned group = 0;
        for (int i = 0; i < 4 - padding; ++i) {
            const int v = value(text[at + static_cast<std::size_t>(i)]);
            if (v < 0)
                return std::nullopt;
            group = (group << 6) | static_cast<unsigned>(v);
        }
        // Zero bits stand in for the padding, so the first byte is at bit 16 in every group. For
        // "QQ==", 16 << 6 | 16 is 1040; shifted by 12 it is 0x410000, and the one byte taken is
        // 0x41, 'A'.
        group <<= 6 * padding;
        for (int i = 0; i < 3 - padding; ++i)
            bytes += static_cast<char>((group >> (16 - 8 * i)) & 0xff);
    }
    return bytes;
}

}  // namespace

std::string form_value(const std::string &body, const std::string &name)
{
    // at may equal body.size(), which compare() still accepts; the step past the last pair makes
    // it size() + 1 and ends the loop before compare() could throw.
    for (std::size_t at = 0; at <= body.size();) {
        const std::size_t end = std::min(body.find('&', at), body.size());
        if (body.compare(at, name.size() + 1, name + "=") == 0) {
            std::string value;
            for (std::size_t i = at + name.size() + 1; i < end; ++i) {
                // A '+' means a space here, so a real plus arrives as %2B: 2 * 16 + 11 = 43. An
                // escape cut off by the pair's end, or without two hex digits, is kept as written.
                if (body[i] == '+') {
                    value += ' ';
                } else if (body[i] == '%' && i + 2 < end && isxdigit(static_cast<unsigned char>(body[i + 1])) != 0 &&
                    isxdigit(static_cast<unsigned char>(body[i + 2])) != 0) {
                    value += static_cast<char>(hex_digit(body[i + 1]) * 16 + hex_digit(body[i + 2]));
                    i += 2;
                } else {
                    value += body[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return "";
}

std::string query_value(const std::string &query, const std::string &name)
{
    for (std::size_t at = 0; at < query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        if (pair.rfind(name + "=", 0) == 0)
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

// A browser may send one name several times, for cookies set at different paths, so every value is
// kept, in order: "a=1; b=2; a=3" gives "1" and "3" for a.
std::vector<std::string> cookie_values(const std::vector<std::string> &fields, const std::string &name)
{
    std::vector<std::string> values;
    const std::string key = name + "=";
    for (const std::string &cookies : fields) {
        for (std::size_t at = 0; at < cookies.size();) {
            const std::size_t end = std::min(cookies.find(';', at), cookies.size());
            std::string pair = cookies.substr(at, end - at);
            pair.erase(0, pair.find_first_not_of(' '));
            if (pair.rfind(key, 0) == 0)
                values.push_back(pair.substr(key.size()));
            at = end + 1;
        }
    }
    return values;
}

std::vector<std::string> field_items(const std::string &field)
{
    std::vector<std::string> items;
    for (std::size_t at = 0; at < field.size();) {
        const std::size_t end = std::min(field.find(',', at), field.size());
        // An empty item between commas is kept and counts, but a final comma adds none: "a,,b"
        // gives three items, "a," one.
        items.push_back(trimmed(field.substr(at, end - at)));
        at = end + 1;
    }
    return items;
}

std::string last_forwarded(const std::string &forwarded)
{
    const std::size_t comma = forwarded.rfind(',');
    // Entries further left may already have been in the field when the client sent it, so only the
    // last is taken: "a, b" gives "b". Without a comma the whole field is that entry.
    return trimmed(forwarded.substr(comma == std::string::npos ? 0 : comma + 1));
}

std::string framing_fault(std::size_t host_fields, const std::vector<std::string> &codings, bool content_length)
{
    if (host_fields != 1)
        return "a request without exactly one Host field";
    if (codings.empty())
        return "";
    // Chunked together with a Content-Length gives the body two possible ends, and two servers in
    // a row could each choose another. A Content-Length alone has already passed above.
    if (codings.size() != 1 || strcasecmp(codings.front().c_str(), "chunked") != 0 || content_length)
        return "a Transfer-Encoding other than chunked alone";
    return "";
}

bool host_allowed(const options &opts, const std::string &host)
{
    const bool unix_socket = !opts.listen_unix.empty();
    // opts.port has to be the port really bound; run_network writes the one getsockname reported
    // into state.opts.
    const std::string port = ":" + std::to_string(opts.port);
    if (!unix_socket && host == opts.listen_host + port)
        return true;
    for (const std::string &name : opts.allowed_hosts) {
        if (host == name || (!unix_socket && host == name + port))
            return true;
    }
    return false;
}

// A browser replaces a cookie only where the path matches as well as the name, so each candidate
// path needs its own value. "/a/b" gives "/", "/a/", "/a" and, after the loop, "/a/b".
std::vector<std::string> forgetting_cookies(const std::string &path, const std::string &name)
{
    std::vector<std::string> forget;
    const auto at = [&](const std::string &where) { forget.push_back(name + "=; Path=" + where + "; Max-Age=0"); };
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        at(path.substr(0, slash + 1));
        if (slash > 0)
            at(path.substr(0, slash));
    }
    if (path.size() > 1 && path.back() != '/')
        at(path);
    return forget;
}

bool same_secret(const std::string &a, const std::string &b)
{
    // Differences are gathered without an early return, so the time does not depend on where the
    // first one is. The loop covers just the common length, so unequal lengths must count as a
    // difference here.
    unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Two empty strings have no difference, yet a secret that is not set must match nothing.
    return differ == 0 && !a.empty();
}

std::string page_name(const std::string &text)
{
    const bool hex =
        !text.empty() && text.size() <= 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex ? text : "";
}

std::optional<std::pair<unsigned, unsigned>> size_of(long cols, long rows)
{
    const auto size = clamped_size(cols, rows);
    if (!size)
        return std::nullopt;
    return std::make_pair(static_cast<unsigned>(size->first), static_cast<unsigned>(size->second));
}

std::optional<std::pair<unsigned, unsigned>> size_of(const std::string &cols, const std::string &rows)
{
    return size_of(strtol(cols.c_str(), nullptr, 10), strtol(rows.c_str(), nullptr, 10));
}

page_message read_page_message(const std::string &text)
{
    page_message m;
    // Null when the text is not JSON; json-c's lookups and json_object_put accept null, so such a
    // message stays kind::other.
    json_object *message = json_tokener_parse(text.c_str());
    json_object *value = nullptr;
    // A member that is null reads as no text at all.
    const auto text_of = [message, &value](const char *key) {
        // A value that is no string comes back as its JSON text, so the number 5 reads as "5".
        const char *found = json_object_object_get_ex(message, key, &value) != 0 ? json_object_get_string(value) : "";
        return std::string(found != nullptr ? found : "");
    };
    const std::string type = text_of("type");
    if (type == page_protocol::ATTACH) {
        m.type = page_message::kind::attach;
        m.reattach = text_of("reattach");
        m.watch = text_of("watch") == "yes";
    } else if (type == page_protocol::NEW) {
        m.type = page_message::kind::new_terminal;
    } else if (type == page_protocol::SHARE) {
        m.type = page_message::kind::share;
        m.account = text_of("account");
        m.write = text_of("write") == "yes";
        m.stop = text_of("stop") == "yes";
    } else if (type == page_protocol::PING) {
        m.type = page_message::kind::ping;
    } else if (type == page_protocol::RESIZE) {
        m.type = page_message::kind::resize;
        json_object *cols = nullptr;
        json_object *rows = nullptr;
        // The kind stays resize even when a member is missing or the numbers make no size, so the
        // caller has to test m.size.
        if (json_object_object_get_ex(message, "cols", &cols) != 0 &&
            json_object_object_get_ex(message, "rows", &rows) != 0)
            m.size = size_of(json_object_get_int64(cols), json_object_get_int64(rows));
    } else if (type == page_protocol::INPUT && json_object_object_get_ex(message, "data", &value) != 0 &&
        json_object_is_type(value, json_type_string) != 0) {
        m.type = page_message::kind::input;
        m.keys.assign(json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)));
    } else if (type == page_protocol::INPUT && json_object_object_get_ex(message, "bytes", &value) != 0 &&
        json_object_is_type(value, json_type_string) != 0) {
        // Bytes that are no text (a file transfer's), in base64.
        if (auto bytes = base64_decoded(
                json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value)))) {
            m.type = page_message::kind::input;
            m.keys = std::move(*bytes);
        }
    } else if (type == page_protocol::ACK && json_object_object_get_ex(message, "bytes", &value) != 0) {
        m.type = page_message::kind::ack;
        // A negative count would become a huge one in size_t, so it is taken as 0.
        m.bytes = static_cast<std::size_t>(std::max<int64_t>(0, json_object_get_int64(value)));
    }
    if (m.type == page_message::kind::input && json_object_object_get_ex(message, "at", &value) != 0 &&
        json_object_is_type(value, json_type_int) != 0 && json_object_get_int64(value) >= 0)
        m.at = static_cast<std::uint64_t>(json_object_get_int64(value));
    // Frees the whole tree, and value, cols and rows only point into it; what m holds has been
    // copied by now.
    json_object_put(message);
    return m;
}

std::optional<std::uint64_t> position_of(const std::string &text)
{
    // Nineteen digits are at most 9999999999999999999, below 2^64, so strtoull cannot overflow.
    // The digit check also shuts out the signs and leading spaces that strtoull would take.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::string refusal_words(const std::string &reason)
{
    static const std::map<std::string, std::string> words = {
        {REFUSED_UNKNOWN_ACCOUNT, "The account does not exist on this host."},
        {REFUSED_NO_FREE_TERMINAL, "All 16 terminals of this host are in use. Close one and reload."},
        {REFUSED_ACCOUNT_NOT_ALLOWED,
            "This host does not let the account log in now (expired, locked, or logins are closed). The host's log "
            "says why."},
        {REFUSED_NOT_STARTED, "The shell could not be started. The host's log says why."},
        {REFUSED_NO_DESCRIPTORS, "The shell could not be started: the terminal service is out of file descriptors."},
        {REFUSED_NO_PROCESSES, "The shell could not be started: the host is out of processes or memory."},
        {REFUSED_NO_TERMINALS, "The shell could not be started: the host is out of pseudo-terminals."},
        {REFUSED_TOO_MANY_TERMINALS, "This login has as many terminals open as it may. Close one and reload."},
        {REFUSED_ACCOUNT_TERMINALS,
            "This account has as many terminals open as it may, in all its logins. Close one and reload."},
        {REFUSED_ACCOUNT_LOGINS,
            "This account has as many logins as it may, each with a page open. Close one or log out, then try again."},
        {REFUSED_NO_LOGIN, "Your login has ended. Reload to log in again."},
        {REFUSED_LOGIN_FAILED,
            "Login failed: the account or the password is wrong, or the account may not log in here."},
        {REFUSED_PASSWORD_EXPIRED,
            "The password of this account has expired. Change it at a console or over ssh, then log in here."},
        {REFUSED_LOCKED_OUT, "Too many failed logins. Wait a few minutes and try again."},
        {REFUSED_BUSY, "Too many logins are being checked right now. Try again in a moment."},
        {REFUSED_TOO_MANY_LOGINS, "This server has as many people logged in as it takes. Try again later."},
        {REFUSED_MALFORMED, "The request could not be read."},
        {REFUSED_NO_SUCH_TERMINAL, "There is no such terminal: it has ended, or it is not shared with this account."},
        {REFUSED_TOO_MANY_PLACES, "This terminal is open in as many places as it may be. Close one of them."},
        {REFUSED_NOT_OWNER, "Only the terminal's owner shares it."},
        {REFUSED_ROOT_UNSHARED, "Root's terminals are not shared."},
        {REFUSED_NO_SUCH_ACCOUNT, "There is no account of that name that may log in here."},
        {REFUSED_TOO_MANY_SHARES, "This terminal is shared with as many accounts as it may be. End a share first."},
    };
    const auto found = words.find(reason);
    // A reason the table lacks is still shown: "x" gives "The terminal was refused (x)."
    return found != words.end() ? found->second : "The terminal was refused (" + reason + ").";
}

std::string note(const char *type, std::initializer_list<std::pair<const char *, std::string>> members)
{
    json_object *object = json_object_new_object();
    // Adding hands the new string over to object, so the single put below frees them all. A member
    // also named "type" would replace this one.
    json_object_object_add(object, "type", json_object_new_string(type));
    for (const auto &[key, value] : members)
        json_object_object_add(object, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
    // The text belongs to object, so it has to be copied before the put.
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

}  // namespace vostrel::web
