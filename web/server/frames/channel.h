#pragma once

// One end of a socket pair between vostrel-web's processes: frames written
// in order, and frames read, decoded against the table of frames as the
// other side (from) may send them, and handed on as they complete. A frame
// that does not fit ends the channel: its sender is not to be trusted.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <cstring>
#include <functional>
#include <string>

#include "web/server/frames/privsep.h"
#include "web/server/frames/write_queue.h"

namespace vostrel::web {

class frame_channel {
public:
    using error_code = boost::system::error_code;
    using local = boost::asio::local::stream_protocol;

    // on_frame gets each frame read; on_gone, once, why the channel ended.
    frame_channel(boost::asio::io_context &io, int fd, side from, std::function<void(frame &)> on_frame,
        std::function<void(const std::string &)> on_gone)
        : from_(from), socket_(io),
          writer_(socket_, [this](const error_code &ec) { on_gone_("writing on the channel: " + ec.message()); }),
          on_frame_(std::move(on_frame)), on_gone_(std::move(on_gone))
    {
        socket_.assign(local(), fd);
    }

    void start() { read(); }

    // Ends the channel; handlers still pending run with an error, and the
    // object must outlive them.
    void close()
    {
        error_code ignored;
        socket_.close(ignored);
    }

    void send(frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
    {
        put_frame(writer_.pending(), kind, id, subject, body);
        if (!gathering_)
            writer_.flush();
    }

    // While gathering, frames sent are queued and go out together in one
    // write at its end: what one read of the daemon brings (a key's answer
    // and its echo) wakes the other process once.
    void gather(bool on)
    {
        gathering_ = on;
        if (!on)
            writer_.flush();
    }

    // Bytes sent that the other process has not taken yet.
    [[nodiscard]] std::size_t waiting() const { return writer_.waiting(); }

    // Reads the first frame before anything else runs; false when the
    // channel ends first or sends what is not a frame.
    bool read_first(frame &f)
    {
        frame_status status = frame_status::incomplete;
        while ((status = take_frame(received_, f)) == frame_status::incomplete) {
            error_code ec;
            const std::size_t n = socket_.read_some(boost::asio::buffer(buffer_), ec);
            if (ec)
                return false;
            received_.append(buffer_, n);
        }
        std::string why;
        return status == frame_status::taken && decode_frame(f, from_, why);
    }

private:
    void read()
    {
        socket_.async_read_some(boost::asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
            if (ec) {
                on_gone_("the other process closed the channel");
                return;
            }
            received_.append(buffer_, n);
            explicit_bzero(buffer_, n);
            frame f;
            frame_status status = frame_status::incomplete;
            std::string why;
            while ((status = take_frame(received_, f)) == frame_status::taken) {
                if (!decode_frame(f, from_, why))
                    break;
                on_frame_(f);
            }
            wipe(f.body);
            for (std::string &field : f.fields)
                wipe(field);
            if (status == frame_status::bad) {
                on_gone_("a frame over the size limit came on the channel");
                return;
            }
            if (status == frame_status::taken) {
                on_gone_(why);
                return;
            }
            read();
        });
    }

    side from_;
    local::socket socket_;
    write_queue<local::socket> writer_;
    bool gathering_ = false;
    std::function<void(frame &)> on_frame_;
    std::function<void(const std::string &)> on_gone_;
    std::string received_;
    char buffer_[65536] {};
};

}  // namespace vostrel::web
