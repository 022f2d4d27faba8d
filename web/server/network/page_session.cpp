#include "web/server/network/page_session.h"

#include "web/server/network/http_text.h"
#include "web/server/network/page_protocol.h"
#include "web/server/shared/web_log.h"

namespace vostrel::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t FRAME_LIMIT = std::size_t {64} * 1024;  // the largest message a page may send
// Keystrokes on their way that the terminal has not taken yet: beyond this,
// a page's messages are not read until it takes more (TCP then slows the
// browser down).
constexpr std::size_t INPUT_HIGH = std::size_t {64} * 1024;
constexpr std::size_t EARLY_INPUT_LIMIT = std::size_t {256} * 1024;  // kept while a terminal is being opened
// The page forgets the keys the terminal has taken when it is told, in
// pieces, so that a key typed costs its connection no note: the few it keeps
// meanwhile it sends again only after a reconnect, to a terminal that skips
// what it has.
constexpr std::uint64_t KEYS_TOLD_PIECE = 1024;
// A WebSocket's handshake, and the page's first message after it (the page
// sends its size at once).
constexpr std::chrono::seconds HANDSHAKE_TIMEOUT {5};
constexpr std::chrono::seconds FIRST_MESSAGE_TIMEOUT {10};

}  // namespace

page_session::page_session(websocket::stream<stream_type> stream, network_state &state, connection_slot slot)
    : ws_(std::move(stream)), state_(state), slot_(std::move(slot)), first_message_(ws_.get_executor())
{
}

void page_session::start(const http::request<http::string_body> &request, std::uint32_t login,
    const page_request &asked, const std::string &protocol)
{
    fresh_ = asked.fresh;
    drawn_ = asked.drawn;
    offer_ = asked.offer;
    size_ = asked.size;
    client_ = asked.client;
    watch_ = asked.watch;
    page_id_ = asked.page_id;
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
    ws_.set_option(timeouts);
    // The subprotocol the page asked for, as the browser requires.
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type &response) {
        response.set(http::field::sec_websocket_protocol, protocol);
    }));
    ws_.read_message_max(FRAME_LIMIT);
    ws_.auto_fragment(false);  // each piece of output one frame, as the page draws it
    login_ = login;
    auto self = shared_from_this();
    first_message_.expires_after(HANDSHAKE_TIMEOUT + FIRST_MESSAGE_TIMEOUT);
    first_message_.async_wait([weak = weak_from_this()](error_code ec) {
        const auto silent = weak.lock();
        if (ec || !silent)
            return;
        log_line("a WebSocket that sent nothing; closed");
        silent->drop();
    });
    ws_.async_accept(request, [self, reattach = asked.reattach](error_code ec) {
        if (ec)
            return;
        self->open_ = true;
        // The terminal its token names, whichever page or client shows it
        // besides (a copy of its tab, another login of its account): one
        // more place it is shown.
        if (const std::shared_ptr<terminal> found = self->state_.terminal_of(self->login_, reattach)) {
            self->opened(found);
        } else if (const std::string offer = self->offer_ ? self->state_.offer(self->login_) : ""; !offer.empty()) {
            // The account's terminals: the person chooses one, or a new one.
            self->choosing_ = true;
            self->send_note(offer);
        } else {
            self->state_.open_terminal(self->login_, self, self->client_);
        }
        self->read();
    });
}

void page_session::close_after_sending()
{
    closing_ = true;
    write_next();
}

void page_session::keys_taken(std::uint64_t position)
{
    if (position >= keys_told_ + KEYS_TOLD_PIECE) {
        send_note(note(page_protocol::KEYS, {{"taken", std::to_string(position)}}));
        keys_told_ = position;
    }
    if (reading_paused_ && terminal_ && terminal_->keys_in_flight < INPUT_HIGH) {
        reading_paused_ = false;
        read();
        held_.reset();
    }
}

void page_session::starts_at(std::size_t position)
{
    start_ = position;
    written_ = 0;
}

void page_session::drop()
{
    const std::shared_ptr<page_session> self = shared_from_this();
    gone();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
}

bool page_session::shows_its_terminal() const
{
    return terminal_ && !terminal_->closed && terminal_->viewer_of(this) != nullptr;
}

// All that waits to be written but the write in flight, whose buffer stays
// until its handler has run.
void page_session::drop_queued()
{
    outgoing_.erase(writing_ ? std::next(outgoing_.begin()) : outgoing_.begin(), outgoing_.end());
}

void page_session::opened(const std::shared_ptr<terminal> &t)
{
    if (!open_) {
        state_.detach(t, nullptr);
        return;
    }
    if (!state_.attach(t, shared_from_this(), fresh_, drawn_, watch_, page_id_))
        return;
    terminal_ = t;
    // At its size first, so that the screen it is shown fits it.
    if (size_)
        state_.resize(t, this, size_->first, size_->second);
    if (!early_input_.empty())
        state_.input(t, this, early_input_);
    early_input_.clear();
}

// The person's choice among the account's terminals, or a new one (empty).
void page_session::choose(const std::string &reattach, bool watch)
{
    choosing_ = false;
    if (const std::shared_ptr<terminal> found = state_.terminal_of(login_, reattach)) {
        watch_ = watch;
        opened(found);
        return;
    }
    state_.open_terminal(login_, shared_from_this(), client_);
}

void page_session::read()
{
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](error_code ec, std::size_t) {
        if (ec) {
            if (ec == websocket::error::message_too_big)
                log_line("a page sent a message over " + std::to_string(FRAME_LIMIT) + " bytes; closed");
            self->gone();
            return;
        }
        self->first_message_.cancel();
        if (self->ws_.got_text())
            self->handle(beast::buffers_to_string(self->buffer_.data()));
        self->buffer_.consume(self->buffer_.size());
        if (self->terminal_ && self->terminal_->keys_in_flight >= INPUT_HIGH) {
            self->reading_paused_ = true;  // until keys_taken
            self->held_ = self;
            self->state_.report_consumed(self->terminal_);
            return;
        }
        self->read();
    });
}

void page_session::handle(const std::string &text)
{
    if (!open_ || (terminal_ && terminal_->closed))
        return;
    using kind = page_message::kind;
    const page_message m = read_page_message(text);
    if (m.type == kind::ping) {
        // The page's heartbeat: a connection that answers nothing is dead
        // to it, however long TCP takes to say so.
        static const std::string pong = note(page_protocol::PONG, {});  // the same each time: made once
        send_note(pong);
    } else if (choosing_ && (m.type == kind::attach || m.type == kind::new_terminal)) {
        choose(m.reattach, m.watch);
    } else if (m.type == kind::resize) {
        // A size asked for while the terminal is being opened is kept for it.
        if (m.size && terminal_)
            state_.resize(terminal_, this, m.size->first, m.size->second);
        else if (m.size)
            size_ = m.size;
    } else if (m.type == kind::input) {
        // Keys typed while the terminal is being opened wait for it.
        if (terminal_)
            state_.input(terminal_, this, m.keys, m.at);
        else if (early_input_.size() + m.keys.size() <= EARLY_INPUT_LIMIT)
            early_input_ += m.keys;
    } else if (m.type == kind::share && terminal_) {
        state_.share(terminal_, shared_from_this(), m.account,
            m.stop        ? share_mode::none
                : m.write ? share_mode::write
                          : share_mode::read);
    } else if (m.type == kind::ack && terminal_) {
        // An acknowledgement means nothing before the terminal is there.
        state_.acknowledged(terminal_, this, m.bytes);
    }
}

void page_session::queue(bool binary, const std::string &payload)
{
    outgoing_.emplace_back(binary, payload);
    write_next();
}

void page_session::write_next()
{
    if (writing_ || !open_)
        return;
    if (outgoing_.empty()) {
        if (closing_) {
            auto self = shared_from_this();
            ws_.async_close(websocket::close_code::normal, [self](error_code) {});
        }
        return;
    }
    writing_ = true;
    ws_.binary(outgoing_.front().first);
    auto self = shared_from_this();
    ws_.async_write(
        boost::asio::buffer(outgoing_.front().second), [self](error_code ec, std::size_t) { self->wrote(ec); });
}

// The front of outgoing_ is the buffer of the write in flight: it stays
// until that write's handler has run, whatever happened meanwhile.
void page_session::wrote(error_code ec)
{
    writing_ = false;
    if (!ec && outgoing_.front().first && terminal_ && open_) {
        written_ += outgoing_.front().second.size();
        state_.output_written(terminal_, this, start_ + written_);
    }
    outgoing_.pop_front();
    if (ec)
        gone();
    else
        write_next();
}

// The page has gone: what it was sent and had not drawn is still in the
// terminal's keeping, so what is still queued can go.
void page_session::gone()
{
    if (!open_)
        return;
    open_ = false;
    drop_queued();
    if (shows_its_terminal()) {
        state_.detach(terminal_, this);
        if (!terminal_->shown() && terminal_->clients == 0)
            log_line("terminal " + std::to_string(terminal_->id) + " has no page; kept for " +
                std::to_string(state_.opts.grace_seconds) + " s");
    }
    // Paused for its keystrokes, it held itself: it goes once this returns.
    const std::shared_ptr<page_session> last = std::move(held_);
}

}  // namespace vostrel::web
