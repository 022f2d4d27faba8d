#pragma once

// The client side of the daemon's protocol, for front ends: one connection
// to the control socket that owns its descriptor and what it has received,
// requests built and sent apart from answers read, so that a caller can keep
// several tagged requests in flight. Nothing here prints or exits: every
// failure leaves its kind and a readable reason on the connection.

#include <cstddef>
#include <string>

namespace vostrel {

// One answer of the daemon: the output, and for a tagged request its tag,
// the reason when it was refused (see include/protocol.h), and whether the
// session's shell was found gone (its next request starts a new one).
struct answer {
    std::string output;
    std::string tag;
    std::string error;
    bool ended = false;
};

// What went wrong, for callers that tell people in their own words.
enum class failure {
    none,
    no_socket,  // nothing at the path: the daemon does not run
    permission,  // the socket is root's only
    refused,  // a file at the path, but nothing listens
    closed,  // the daemon closed the connection (another front end connected)
    timeout,  // no answer in time
    bad_reply,  // the daemon sent something that is not an answer
    io,  // any other system error
};

// A request's text as the daemon reads it; an empty tag leaves it untagged.
std::string request_text(const std::string &cmd, const std::string &data, const std::string &session,
    const std::string &user, const std::string &tag = "", const std::string &host = "");

// Takes the first answer, or a raw watch's frame (its output and tag), off
// received, the bytes a daemon has sent: taken
// (and removed), incomplete (more must come), or bad (error says why).
enum class answer_status { taken, incomplete, bad };
answer_status take_answer(std::string &received, answer &out, std::string &error);
// The same at received[at], for a reader that removes what it has taken
// once for many answers: at moves past the answer, and past whitespace.
answer_status take_answer(const std::string &received, std::size_t &at, answer &out, std::string &error);

// bytes random bytes as lower-case hexadecimal, for session ids and tokens;
// empty when the system has no randomness to give.
std::string random_hex(std::size_t bytes);

class connection {
public:
    connection() = default;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    connection(connection &&other) noexcept;
    connection &operator=(connection &&other) noexcept;
    ~connection();

    // Connects to the control socket at path; false on failure.
    bool open(const std::string &path);
    void close();
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }

    // Sends the text of one request, or of several back to back, whole,
    // counting them in flight; false on failure.
    bool send(const std::string &requests, std::size_t count = 1);
    // A fresh tag for this connection's next tagged request.
    std::string next_tag();

    // The next answer: waits up to timeout_ms (-1: as long as it takes).
    // Returns false on failure, a timeout included.
    bool read_answer(answer &out, int timeout_ms);
    // The next answer among the bytes already received, if one is complete;
    // reads nothing.
    bool buffered_answer(answer &out);
    // Reads what the daemon has sent so far without waiting; false when the
    // connection has ended or failed.
    bool receive_ready();

    // Requests sent and not answered yet (untagged refusals are never
    // answered, so a caller that counts on this tags every request).
    [[nodiscard]] std::size_t in_flight() const { return in_flight_; }
    [[nodiscard]] failure last_failure() const { return failure_; }
    [[nodiscard]] const std::string &error() const { return error_; }

private:
    bool fail(failure kind, const std::string &reason);

    int fd_ = -1;
    std::string received_;
    std::size_t in_flight_ = 0;
    unsigned long tags_ = 0;
    failure failure_ = failure::none;
    std::string error_;
};

}  // namespace vostrel
