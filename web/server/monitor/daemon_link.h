#pragma once

// The monitor's one connection to the daemon: tagged requests, pipelined,
// answered in order, and watched sessions, whose output comes among those
// answers with the watch's own tag; reconnected with a back-off when it
// ends, which ends every watch.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "client/connection.h"
#include "include/protocol.h"
#include "web/server/frames/write_queue.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

class daemon_link {
public:
    using error_code = boost::system::error_code;
    using local = boost::asio::local::stream_protocol;
    using milliseconds = std::chrono::milliseconds;
    using answer_handler = std::function<void(const answer *)>;  // null: the connection ended first
    using stream_handler = std::function<void(const answer &)>;

    daemon_link(boost::asio::io_context &io, std::string path, std::function<void(bool)> on_state)
        : socket_(io),
          writer_(socket_, [this](const error_code &ec) { lost("sending to the daemon: " + ec.message()); }),
          timer_(io), path_(std::move(path)), on_state_(std::move(on_state))
    {
    }

    void start() { connect(); }
    [[nodiscard]] bool connected() const { return connected_; }
    // The daemon connected now is the one before the connection broke: its
    // shells lived on. False when that cannot be told.
    [[nodiscard]] bool same_daemon() const { return same_daemon_; }

    void request(const std::string &cmd, const std::string &data, const std::string &session, const std::string &user,
        answer_handler done)
    {
        if (!connected_) {
            done(nullptr);
            return;
        }
        send(cmd, data, session, user, std::to_string(++tags_), std::move(done));
    }

    // Watches a session: done gets the watch's own answer, then on_output
    // every answer of its stream, the last one ended. Returns the watch's
    // tag, for unwatch; a stream's answers that come after unwatch are
    // dropped.
    // host: where the person is, for the daemon's login records; may be empty.
    std::string watch(const std::string &session, const std::string &user, std::size_t window, const std::string &host,
        stream_handler on_output, answer_handler done)
    {
        if (!connected_) {
            done(nullptr);
            return "";
        }
        std::string tag = "w" + std::to_string(++tags_);
        streams_[tag] = std::move(on_output);
        // Output comes in raw frames: nothing to unescape, copied once.
        send(CMD_WATCH, std::to_string(window) + WATCH_RAW, session, user, tag, std::move(done), host);
        return tag;
    }

    void unwatch(const std::string &tag) { streams_.erase(tag); }

    // gather(true) runs before the answers of one read are handed on, and
    // gather(false) after them, however the handling ends.
    void on_each_read(std::function<void(bool)> gather) { gather_ = std::move(gather); }

private:
    void send(const std::string &cmd, const std::string &data, const std::string &session, const std::string &user,
        const std::string &tag, answer_handler done, const std::string &host = "")
    {
        waiting_.push_back({tag, std::move(done)});
        writer_.pending() += request_text(cmd, data, session, user, tag, host);
        writer_.flush();
    }

    struct waiting {
        std::string tag;
        answer_handler done;
    };

    // The process at the other end and its start time (in clock ticks since
    // boot), which no later process of the same id has; empty when unknown.
    static std::string peer_identity(int fd)
    {
        ucred peer {};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
            return "";
        std::ifstream file("/proc/" + std::to_string(peer.pid) + "/stat");
        std::string stat;
        std::getline(file, stat);
        const std::size_t name_end = stat.rfind(')');  // the command's name may hold anything
        if (name_end == std::string::npos)
            return "";
        std::istringstream fields(stat.substr(name_end + 1));
        std::string field;
        for (int number = 3; number <= 22 && fields >> field; ++number) {  // the 22nd is the start time
        }
        return fields ? std::to_string(peer.pid) + ':' + field : "";
    }

    void connect()
    {
        socket_.async_connect(local::endpoint(path_), [this](error_code ec) {
            if (ec) {
                if (!reported_) {
                    log_line("the daemon's socket " + path_ + " does not answer (" + ec.message() + "); retrying");
                    reported_ = true;
                }
                retry();
                return;
            }
            log_line("connected to the daemon at " + path_);
            const std::string daemon = peer_identity(socket_.native_handle());
            same_daemon_ = !daemon.empty() && daemon == daemon_;
            daemon_ = daemon;
            connected_ = true;
            reported_ = false;
            backoff_ = RECONNECT_FIRST;
            read();
            on_state_(true);
        });
    }

    void retry()
    {
        error_code ignored;
        socket_.close(ignored);
        timer_.expires_after(backoff_);
        backoff_ = std::min(backoff_ * 2, RECONNECT_MOST);
        timer_.async_wait([this](error_code ec) {
            if (!ec)
                connect();
        });
    }

    void read()
    {
        socket_.async_read_some(boost::asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
            if (ec) {
                lost(ec == boost::asio::error::eof ? "the daemon closed the connection" : ec.message());
                return;
            }
            received_.append(buffer_, n);
            struct gathered {
                const std::function<void(bool)> &gather;
                explicit gathered(const std::function<void(bool)> &g) : gather(g)
                {
                    if (gather)
                        gather(true);
                }
                gathered(const gathered &) = delete;
                gathered &operator=(const gathered &) = delete;
                ~gathered()
                {
                    if (gather)
                        gather(false);
                }
            } const gathering(gather_);
            std::string error;
            // What has been taken goes from received_ once, after the
            // loop, and only while the connection lasts.
            std::size_t at = 0;
            for (;;) {
                if (!connected_)
                    return;  // a handler ended the connection, and received_ with it
                const answer_status status = take_answer(received_, at, taken_, error);
                if (status == answer_status::bad) {
                    lost(error);
                    return;
                }
                if (status == answer_status::incomplete)
                    break;
                const answer &taken = taken_;
                if (!waiting_.empty() && waiting_.front().tag == taken.tag) {
                    const answer_handler done = std::move(waiting_.front().done);
                    waiting_.pop_front();
                    done(&taken);
                    continue;
                }
                if (const auto stream = streams_.find(taken.tag); stream != streams_.end()) {
                    // A handler may unwatch: it runs from a copy.
                    const stream_handler on_output = stream->second;
                    if (taken.ended)
                        streams_.erase(stream);
                    on_output(taken);
                    continue;
                }
                if (taken.tag.empty() || taken.tag[0] != 'w') {
                    lost("an answer that matches no request");
                    return;
                }
            }
            received_.erase(0, at);
            read();
        });
    }

    void lost(const std::string &why)
    {
        if (!connected_)
            return;
        log_line("lost the daemon: " + why + "; reconnecting");
        connected_ = false;
        received_.clear();
        writer_.clear();
        streams_.clear();
        std::deque<waiting> failed;
        failed.swap(waiting_);
        for (waiting &w : failed)
            w.done(nullptr);
        on_state_(false);
        retry();
    }

    local::socket socket_;
    write_queue<local::socket> writer_;
    boost::asio::steady_timer timer_;
    std::string path_;
    std::function<void(bool)> on_state_;
    std::function<void(bool)> gather_;
    bool connected_ = false;
    bool reported_ = false;
    std::string daemon_;  // peer_identity of the daemon connected last
    bool same_daemon_ = false;
    static constexpr milliseconds RECONNECT_FIRST {100};
    static constexpr milliseconds RECONNECT_MOST {2000};
    milliseconds backoff_ = RECONNECT_FIRST;
    unsigned long tags_ = 0;
    std::deque<waiting> waiting_;
    std::map<std::string, stream_handler> streams_;
    std::string received_;
    answer taken_;  // kept, so that its strings keep their room from one answer to the next
    char buffer_[65536];
};

}  // namespace vostrel::web
