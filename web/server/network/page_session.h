#pragma once

// One WebSocket: a page's view of one terminal. It reads the page's
// messages (keystrokes, sizes, acknowledgements, a choice among detached
// terminals) and writes the terminal's output and notes to it, in order.

#include <utility>  // before Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "web/server/network/admission.h"
#include "web/server/network/connection_stream.h"
#include "web/server/network/network_state.h"

namespace vostrel::web {

using stream_type = connection_stream;

// What a page asks for as it opens its WebSocket: the terminal it showed
// before, or one its address names (its reattach token), whether it has
// drawn nothing yet (a reload, a new tab: it is shown the screen as it is),
// whether it would be offered its account's terminals in place of a new
// one, and its size.
struct page_request {
    std::string reattach;
    bool fresh = false;
    bool offer = false;
    std::optional<std::pair<unsigned, unsigned>> size;
    std::optional<std::uint64_t> drawn;  // how far in its terminal's output it has drawn
    std::string client;  // the client's address (or LOCAL_CLIENT), for the host's login records
    bool watch = false;  // the terminal it names is to be watched only
    std::string page_id;  // the page's own name for itself, across its reconnects
};

class page_session : public page_view, public std::enable_shared_from_this<page_session> {
public:
    using error_code = boost::system::error_code;

    page_session(boost::beast::websocket::stream<stream_type> stream, network_state &state, connection_slot slot);

    // Accepts the upgrade that request asks for, answering with the
    // subprotocol that names its login's secret.
    void start(const boost::beast::http::request<boost::beast::http::string_body> &request, std::uint32_t login,
        const page_request &asked, const std::string &protocol);

    void send_output(const std::string &bytes) override { queue(true, bytes); }
    void send_note(const std::string &json) override { queue(false, json); }
    void close_after_sending() override;
    void opened(const std::shared_ptr<terminal> &t) override;
    void keys_taken(std::uint64_t position) override;
    [[nodiscard]] bool reading_paused() const override { return reading_paused_; }
    void starts_at(std::size_t position) override;
    void drop() override;
    [[nodiscard]] std::uint32_t login() const override { return login_; }

private:
    void read();
    void handle(const std::string &text);
    void queue(bool binary, const std::string &payload);
    void write_next();
    void choose(const std::string &reattach, bool watch);
    void gone();
    [[nodiscard]] bool shows_its_terminal() const;  // it is still the page of its terminal
    void drop_queued();
    void wrote(error_code ec);

    boost::beast::websocket::stream<stream_type> ws_;
    network_state &state_;
    connection_slot slot_;
    boost::asio::steady_timer first_message_;  // closes a WebSocket that says nothing
    boost::beast::flat_buffer buffer_;
    std::deque<std::pair<bool, std::string>> outgoing_;
    bool writing_ = false;
    bool closing_ = false;
    bool open_ = false;
    bool reading_paused_ = false;  // the terminal's keystrokes are at INPUT_HIGH
    std::uint64_t keys_told_ = 0;  // the input position last told to the page
    std::shared_ptr<page_session> held_;  // itself, while no read holds it
    std::size_t written_ = 0;  // output bytes written to this page
    std::size_t start_ = 0;  // the stream's position of its first output byte
    std::uint32_t login_ = 0;
    std::shared_ptr<terminal> terminal_;
    std::optional<std::pair<unsigned, unsigned>> size_;  // asked for before the terminal was there
    std::string client_;  // its address, for a terminal opened for it
    bool fresh_ = false;  // the page has drawn nothing yet
    std::optional<std::uint64_t> drawn_;  // or how far it has
    bool offer_ = false;  // it would choose among its account's terminals
    bool watch_ = false;  // it watches its terminal: its keys and sizes reach nothing
    std::string page_id_;
    bool choosing_ = false;  // offered them, it has not chosen yet
    std::string early_input_;  // typed before it was there
};

}  // namespace vostrel::web
