#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "client/connection.h"
#include "tests/sandbox/sandbox.h"

namespace sandbox {

// A front end that tags everything: answers come as they come, a watch's
// stream among the answers to other requests.
class stream_client {
public:
    explicit stream_client(client &c) : c_(c) { }

    // Sent without waiting for the daemon to take it: while watched output
    // fills the socket, the daemon takes a request only once its answers
    // before it are read.
    void send(const std::string &cmd, const std::string &data, const std::string &session, const std::string &tag,
        const std::string &user = "vtalice") const
    {
        const std::string text = vostrel::request_text(cmd, data, session, user, tag);
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::send(c_.fd(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next answer, or nothing within timeout.
    std::optional<vostrel::answer> next(milliseconds timeout = PATIENCE)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            vostrel::answer a;
            std::string error;
            const vostrel::answer_status status = vostrel::take_answer(received_, a, error);
            EXPECT_NE(status, vostrel::answer_status::bad) << error;
            if (status == vostrel::answer_status::taken)
                return a;
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd readable {c_.fd(), POLLIN, 0};
            if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            char buffer[65536];
            const ssize_t n = recv(c_.fd(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The answer tagged tag; the stream's answers on the way go to streamed.
    std::optional<vostrel::answer> answer_for(const std::string &tag, milliseconds timeout = PATIENCE)
    {
        for (;;) {
            std::optional<vostrel::answer> a = next(timeout);
            if (!a || a->tag == tag)
                return a;
            streamed += a->output;
            ended = ended || a->ended;
        }
    }

    // Takes the stream's answers until its output holds text (or it ends).
    bool stream_until(const std::string &text, milliseconds timeout = PATIENCE)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (streamed.find(text) == std::string::npos && !ended) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::optional<vostrel::answer> a = next(left);
            if (!a)
                return false;
            streamed += a->output;
            ended = ended || a->ended;
        }
        return streamed.find(text) != std::string::npos;
    }

    std::string streamed;
    bool ended = false;

private:
    client &c_;
    std::string received_;
};

}  // namespace sandbox
