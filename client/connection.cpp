/*
 * Talks to the daemon over a Unix stream socket: builds JSON requests, sends them, and cuts the
 * bytes that come back into answers. Received bytes collect in received_; receive_ready appends to
 * it, buffered_answer takes the first whole answer off its front, and read_answer alternates the
 * two with poll until an answer is complete or time runs out. take_answer tells a raw frame by its
 * first byte, tries the quick plain reader on other text, and gives json-c what that declines.
 * open comes before send, which raises in_flight_; answers taken lower it. Failures on a
 * connection go through fail, which keeps their kind and reason.
 */
#include "client/connection.h"

#include "client/answer_reader.h"
#include "include/protocol.h"

#include <json-c/json.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace vostrel {

namespace {

void add_string(json_object *object, const char *name, const std::string &value)
{
    // The explicit length lets NUL bytes inside value through, and object takes ownership of the
    // new string.
    json_object_object_add(object, name, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

std::string string_member(json_object *object, const char *name)
{
    json_object *value = nullptr;
    // A missing member and one that is not a string both read as empty, so a caller that must tell
    // them apart checks first, as take_answer does for "answer".
    if (json_object_object_get_ex(object, name, &value) == 0 || json_object_is_type(value, json_type_string) == 0)
        return "";
    // The characters belong to value, so they are copied here, before the caller releases the
    // object.
    return {json_object_get_string(value), static_cast<std::size_t>(json_object_get_string_len(value))};
}

}  // namespace

std::string request_text(const std::string &cmd, const std::string &data, const std::string &session,
    const std::string &user, const std::string &tag, const std::string &host)
{
    json_object *object = json_object_new_object();
    add_string(object, "cmd", cmd);
    add_string(object, "data", data);
    add_string(object, "session_id", session);
    add_string(object, "user", user);
    if (!tag.empty())
        add_string(object, "tag", tag);
    if (!host.empty())
        add_string(object, HOST_MEMBER, host);
    // The serialised text is owned by object and has to be copied before the put below frees it.
    std::string text = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN);
    json_object_put(object);
    return text;
}

std::string random_hex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    // A short count fails just as an error does, so the caller gets all the randomness it asked
    // for or an empty string.
    if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
        return "";
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const char byte : raw) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed
        // and index before hex; 0xAB gives "a", then "b".
        text += hex[static_cast<unsigned char>(byte) >> 4];
        text += hex[static_cast<unsigned char>(byte) & 0xF];
    }
    return text;
}

// The source's descriptor becomes -1, so its destructor does not close the socket that now belongs
// here.
connection::connection(connection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)), in_flight_(other.in_flight_),
      tags_(other.tags_), failure_(other.failure_), error_(std::move(other.error_))
{
}

connection &connection::operator=(connection &&other) noexcept
{
    // Moving onto itself would otherwise close the very descriptor being kept.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        received_ = std::move(other.received_);
        in_flight_ = other.in_flight_;
        tags_ = other.tags_;
        failure_ = other.failure_;
        error_ = std::move(other.error_);
    }
    return *this;
}

connection::~connection()
{
    close();
}

// The result is false in every case, so callers can record a failure and return it in one
// statement.
bool connection::fail(failure kind, const std::string &reason)
{
    failure_ = kind;
    error_ = reason;
    return false;
}

bool connection::open(const std::string &path)
{
    // Opening again drops the old socket, its unread bytes and its count in flight, while tags_
    // runs on across connections.
    close();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, because the copy below adds a terminating NUL: an array of 108
    // bytes holds a path of at most 107.
    if (path.size() >= sizeof address.sun_path)
        return fail(failure::io, path + ": path too long for a socket");
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(failure::io, std::string("socket: ") + strerror(errno));
    if (connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // Saved first, since closing the socket may overwrite errno.
        const int error = errno;
        close();
        const failure kind = error == ENOENT    ? failure::no_socket
            : error == EACCES || error == EPERM ? failure::permission
            : error == ECONNREFUSED             ? failure::refused
                                                : failure::io;
        return fail(kind, path + ": " + strerror(error));
    }
    failure_ = failure::none;
    error_.clear();
    return true;
}

void connection::close()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    // Half an answer from this connection must not be joined to the first bytes of the next.
    // failure_ and error_ stay readable after closing.
    received_.clear();
    in_flight_ = 0;
}

bool connection::send(const std::string &requests, std::size_t count)
{
    if (fd_ < 0)
        return fail(failure::closed, "not connected");
    std::size_t sent = 0;
    while (sent < requests.size()) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that would end the
        // process. The kernel may take only part, so the loop goes on from sent.
        const ssize_t n = ::send(fd_, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            return fail(error == EPIPE || error == ECONNRESET ? failure::closed : failure::io,
                std::string("sending a request: ") + strerror(error));
        }
        sent += static_cast<std::size_t>(n);
    }
    // Counted only once the whole text has been handed over.
    in_flight_ += count;
    return true;
}

std::string connection::next_tag()
{
    return std::to_string(++tags_);
}

namespace {

// A raw watch's frame at received[at]: its tag and output.
answer_status take_raw_frame(const std::string &received, std::size_t &at, answer &out, std::string &error)
{
    // at is captured by value, so offsets keep counting from the frame's first byte. The unsigned
    // cast stops high bytes from being sign-extended into the length.
    const auto byte = [&received, at](std::size_t offset) { return static_cast<unsigned char>(received[at + offset]); };
    const std::size_t left = received.size() - at;
    if (left < 2)
        return answer_status::incomplete;
    const std::size_t tag_len = byte(1);
    // The layout is the mark, one byte of tag length, the tag, four bytes of output length, then
    // the output. A tag of 2 bytes makes a header of 8, with the length at offsets 4 to 7.
    const std::size_t header = 2 + tag_len + 4;
    if (tag_len == 0 || tag_len > TAG_MAX_SIZE) {
        error = "the daemon sent a frame with a tag of " + std::to_string(tag_len) + " bytes";
        return answer_status::bad;
    }
    if (left < header)
        return answer_status::incomplete;
    std::size_t length = 0;
    // The most significant byte comes first: 0, 0, 1, 2 gives 258.
    for (std::size_t offset = header - 4; offset < header; ++offset)
        length = length << 8 | byte(offset);
    // Checked before waiting for the body, or a wrong length would have the reader collect bytes
    // for a frame that may never end.
    if (length > RAW_FRAME_MOST) {
        error = "the daemon sent a frame of " + std::to_string(length) + " bytes";
        return answer_status::bad;
    }
    // at has not moved, so the next call reads the frame again from its mark.
    if (left < header + length)
        return answer_status::incomplete;
    out.tag.assign(received, at + 2, tag_len);
    out.output.assign(received, at + header, length);
    out.error.clear();
    out.ended = false;
    at += header + length;
    return answer_status::taken;
}

}  // namespace

answer_status take_answer(const std::string &received, std::size_t &at, answer &out, std::string &error)
{
    const std::size_t start = received.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) {
        at = received.size();
        return answer_status::incomplete;
    }
    at = start;
    if (received[start] == RAW_FRAME_MARK)
        return take_raw_frame(received, at, out, error);
    std::size_t used = 0;
    switch (read_plain_answer(received.data() + start, received.size() - start, out, &used)) {
    case plain_status::taken:
        at = start + used;
        return answer_status::taken;
    case plain_status::incomplete:
        return answer_status::incomplete;
    case plain_status::other:
        break;
    }
    // The plain reader may have filled part of out before declining; the json-c path sets all four
    // members again. The tokener keeps nothing between calls, so a cut text is parsed from its
    // start once more has come.
    json_tokener *tokener = json_tokener_new();
    json_object *value =
        json_tokener_parse_ex(tokener, received.data() + start, static_cast<int>(received.size() - start));
    const json_tokener_error status = json_tokener_get_error(tokener);
    // The parse end counts from the pointer given to the parser, hence start is added, and it must
    // be read before the tokener is freed.
    const std::size_t end = start + json_tokener_get_parse_end(tokener);
    json_tokener_free(tokener);
    if (value == nullptr) {
        if (status == json_tokener_continue)
            return answer_status::incomplete;
        error = std::string("the daemon's reply is not JSON: ") + json_tokener_error_desc(status);
        return answer_status::bad;
    }
    json_object *output = nullptr;
    const bool is_answer =
        json_object_object_get_ex(value, "answer", &output) != 0 && json_object_is_type(output, json_type_string) != 0;
    if (is_answer) {
        out.output = string_member(value, "answer");
        out.tag = string_member(value, "tag");
        out.error = string_member(value, "error");
        json_object *ended = nullptr;
        out.ended = json_object_object_get_ex(value, "ended", &ended) != 0 && json_object_get_boolean(ended) != 0;
    }
    json_object_put(value);
    // Moves past a complete JSON value even when it is not an answer, so it is not read a second
    // time.
    at = end;
    if (!is_answer) {
        error = "the daemon's reply is not an answer";
        return answer_status::bad;
    }
    return answer_status::taken;
}

answer_status take_answer(std::string &received, answer &out, std::string &error)
{
    std::size_t at = 0;
    const answer_status status = take_answer(received, at, out, error);
    // Runs for every status: an incomplete answer loses only the whitespace before it and stays
    // for the next call.
    received.erase(0, at);
    return status;
}

// False means either that no answer is complete or that the reply was bad; only the latter sets
// failure_, which is how read_answer tells them apart.
bool connection::buffered_answer(answer &out)
{
    std::string error;
    const answer_status status = take_answer(received_, out, error);
    if (status == answer_status::bad)
        return fail(failure::bad_reply, error);
    if (status == answer_status::incomplete)
        return false;
    // The count is unsigned, so an answer beyond those counted must not wrap it below zero.
    if (in_flight_ > 0)
        --in_flight_;
    return true;
}

bool connection::receive_ready()
{
    if (fd_ < 0)
        return fail(failure::closed, "not connected");
    char buffer[65536];
    for (;;) {
        // MSG_DONTWAIT applies to this call alone and leaves the socket blocking for send. The
        // loop drains it until EAGAIN.
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return fail(failure::closed, "the daemon closed the connection");
        if (errno == EAGAIN || errno == EINTR)
            return true;
        // A daemon that closes a connection with requests unread resets it.
        if (errno == ECONNRESET)
            return fail(failure::closed, "the daemon closed the connection");
        return fail(failure::io, std::string("receiving an answer: ") + strerror(errno));
    }
}

bool connection::read_answer(answer &out, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    // Fixed once, so partial answers and interrupted waits do not extend the time allowed. A
    // negative timeout_ms never consults it.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // Clears an earlier failure, which the bad_reply test below would otherwise mistake for one of
    // this call.
    failure_ = failure::none;
    for (;;) {
        if (buffered_answer(out))
            return true;
        if (failure_ == failure::bad_reply)
            return false;
        int wait = -1;
        if (timeout_ms >= 0) {
            // A deadline just passed would give a negative wait, which poll takes as forever.
            wait = std::max(0,
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count()));
        }
        pollfd readable {fd_, POLLIN, 0};
        const int ready = poll(&readable, 1, wait);
        if (ready < 0 && errno != EINTR)
            return fail(failure::io, std::string("waiting for an answer: ") + strerror(errno));
        // What came before the end of the connection is still answered.
        if (ready > 0 && !receive_ready())
            return buffered_answer(out);
        // The wait is cut to whole milliseconds, so with 0.4 ms left poll returns at once; the
        // clock is checked to avoid giving up early.
        if (ready == 0 && wait >= 0 && clock::now() >= deadline)
            return buffered_answer(out) ||
                fail(failure::timeout, "no answer within " + std::to_string(timeout_ms) + " ms");
    }
}

}  // namespace vostrel
