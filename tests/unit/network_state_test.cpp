// The network process's terminals without a network: pages as fakes, the
// monitor as the other end of a socket pair, speaking frames.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "web/server/network/network_state.h"

namespace {

using namespace vostrel::web;

// A page as the state sees it, keeping all it is told.
struct fake_page : page_view {
    std::string output;
    std::vector<std::string> notes;
    std::vector<std::uint64_t> keys;
    std::size_t start = SIZE_MAX;
    void send_output(const std::string &bytes) override { output += bytes; }
    void send_note(const std::string &json) override { notes.push_back(json); }
    void close_after_sending() override { }
    void opened(const std::shared_ptr<terminal> & /*t*/) override { }
    void keys_taken(std::uint64_t position) override { keys.push_back(position); }
    [[nodiscard]] bool reading_paused() const override { return false; }
    void starts_at(std::size_t position) override { start = position; }
    void drop() override { }
    [[nodiscard]] std::uint32_t login() const override { return 1; }
};

// The monitor's end: frames written whole, and those the state sent taken
// as they come.
class monitor_end {
public:
    explicit monitor_end(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~monitor_end() { close(fd_); }
    monitor_end(const monitor_end &) = delete;
    monitor_end &operator=(const monitor_end &) = delete;

    void send(frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
    {
        std::string out;
        put_frame(out, kind, id, subject, body);
        ASSERT_EQ(write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }

    // What has arrived since the last call, of the kind asked for.
    std::vector<frame> take(frame_kind kind)
    {
        char buffer[65536];
        for (ssize_t n = 0; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            received_.append(buffer, static_cast<std::size_t>(n));
        for (frame f; take_frame(received_, f) == frame_status::taken;)
            arrived_.push_back(f);
        std::vector<frame> found;
        for (auto it = arrived_.begin(); it != arrived_.end();) {
            if (it->kind == kind) {
                found.push_back(*it);
                it = arrived_.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

private:
    int fd_;
    std::string received_;
    std::vector<frame> arrived_;
};

int channel_pair(int &network)
{
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    network = ends[0];
    return ends[1];
}

// Three terminals of login 1 (of vtalice) that a network process before this one served
// (tokens "t7", "t8", "t9"), none of their output drawn yet, and a daemon
// that is up.
class NetworkState : public ::testing::Test {
protected:
    NetworkState() : monitor(channel_pair(network_end)), state(io, options(), network_end)
    {
        monitor.send(frame_kind::known_login, 0, 1, known_login_fields {"vtalice", "c00k1e", 0, "s3cret"}.body());
        for (const std::uint32_t id : {7U, 8U, 9U}) {
            monitor.send(frame_kind::known_terminal, 0, id,
                known_terminal_fields {1, "vtalice", "t" + std::to_string(id), 80, 24, 0, 0}.body());
        }
        monitor.send(frame_kind::daemon_state, 0, DAEMON_UP, "");
        EXPECT_TRUE(state.start());
    }

    // Runs the state's loop until done holds, 10 s at most.
    template <typename condition> bool until(condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Every frame of kind the state sends, once count of them have come.
    std::vector<frame> frames(frame_kind kind, std::size_t count)
    {
        std::vector<frame> all;
        until([&] {
            for (frame &f : monitor.take(kind))
                all.push_back(f);
            return all.size() >= count;
        });
        return all;
    }

    boost::asio::io_context io;
    int network_end = -1;
    monitor_end monitor;
    network_state state;
};

// A page whose connection broke comes back saying how far it has drawn;
// its acknowledgements may have been lost with its connection. It is sent
// what follows that, once; a position the stream never reached is not
// believed, and it gets all it has not acknowledged.
TEST_F(NetworkState, APageThatComesBackIsSentWhatFollowsWhatItDrewOnce)
{
    struct back_case {
        std::uint32_t terminal;
        std::optional<std::uint64_t> drawn;  // as the page that comes back says
        std::size_t starts_at;
        const char *sent;
        std::uint64_t consumed;  // told to the monitor at once (the rest goes in pieces of 4 KiB)
    };
    const back_case cases[] = {
        {7, 11, 11, "!", 11},  // "world" drawn, its acknowledgement lost
        {8, std::nullopt, 6, "world!", 0},  // says nothing: what was acknowledged
        {9, 999, 6, "world!", 0},  // beyond the stream
    };
    for (const back_case &test : cases) {
        SCOPED_TRACE(test.terminal);
        const std::shared_ptr<terminal> t = state.terminal_of(1, "t" + std::to_string(test.terminal));
        ASSERT_TRUE(t);
        const auto first = std::make_shared<fake_page>();
        state.attach(t, first, false);
        EXPECT_EQ(first->start, 0U);
        monitor.send(frame_kind::output, 0, test.terminal, "hello ");
        monitor.send(frame_kind::output, 0, test.terminal, "world");
        ASSERT_TRUE(until([&] { return first->output == "hello world"; })) << first->output;
        state.acknowledged(t, first.get(), 6);
        state.detach(t, first.get());
        monitor.send(frame_kind::output, 0, test.terminal, "!");
        ASSERT_TRUE(until([&] { return t->received == 12; }));

        const auto second = std::make_shared<fake_page>();
        state.attach(t, second, false, test.drawn);
        EXPECT_EQ(second->start, test.starts_at);
        EXPECT_EQ(second->output, test.sent);
        ASSERT_FALSE(second->notes.empty());
        EXPECT_NE(
            second->notes.front().find("\"position\":\"" + std::to_string(test.starts_at) + "\""), std::string::npos)
            << second->notes.front();
        std::uint64_t consumed = 0;
        for (const frame &f : frames(frame_kind::consumed, test.consumed > 0 ? 1 : 0)) {
            EXPECT_EQ(f.subject, test.terminal);
            consumed += std::strtoull(f.body.c_str(), nullptr, 10);
        }
        EXPECT_EQ(consumed, test.consumed);
    }
}

// Keys a page sends again after a reconnect, from a position it names,
// reach the monitor once; each relay answered tells the page how far the
// terminal has taken them.
TEST_F(NetworkState, KeysSentAgainAfterAReconnectArePassedOnOnce)
{
    const std::shared_ptr<terminal> t = state.terminal_of(1, "t7");
    ASSERT_TRUE(t);
    const auto first = std::make_shared<fake_page>();
    state.attach(t, first, false);
    state.input(t, first.get(), "ab", 0);
    std::vector<frame> relays = frames(frame_kind::relay, 1);
    ASSERT_EQ(relays.size(), 1U);
    EXPECT_EQ(relays[0].body, "ab");
    monitor.send(frame_kind::done, relays[0].id, 7, "");
    ASSERT_TRUE(until([&] { return !first->keys.empty(); }));
    EXPECT_EQ(first->keys.back(), 2U);
    state.detach(t, first.get());

    // The page did not hear that "ab" was taken: it sends it again with
    // what it typed since.
    const auto second = std::make_shared<fake_page>();
    state.attach(t, second, false);
    ASSERT_FALSE(second->notes.empty());
    EXPECT_NE(second->notes.front().find("\"keys\":\"2\""), std::string::npos) << second->notes.front();
    state.input(t, second.get(), "abcd", 0);
    state.input(t, second.get(), "cd", 2);  // and once more, as a second reconnect would
    state.input(t, second.get(), "\xc3\xa9", 4);
    relays = frames(frame_kind::relay, 2);
    ASSERT_EQ(relays.size(), 2U);
    EXPECT_EQ(relays[0].body, "cd");
    EXPECT_EQ(relays[1].body, "\xc3\xa9");
    for (const frame &relay : relays)
        monitor.send(frame_kind::done, relay.id, 7, "");
    ASSERT_TRUE(until([&] { return second->keys.size() == 2; }));
    EXPECT_EQ(second->keys.back(), 6U);
    EXPECT_TRUE(frames(frame_kind::relay, 0).empty());
}

}  // namespace

namespace {

// Two pages show one terminal: each types in its own count; each is sent
// every byte; what the monitor is told is consumed is what the slower has
// drawn; once it goes, the other's.
TEST_F(NetworkState, TwoPagesDrawEveryByteAndTheSlowerSetsThePace)
{
    const std::shared_ptr<terminal> t = state.terminal_of(1, "t8");
    ASSERT_TRUE(t);
    const auto fast = std::make_shared<fake_page>();
    const auto slow = std::make_shared<fake_page>();
    ASSERT_TRUE(state.attach(t, fast, false, std::nullopt, false, "fa57"));
    ASSERT_TRUE(state.attach(t, slow, false, std::nullopt, false, "5104"));
    // Each page counts its own keys, by its name: neither's are taken for
    // the other's sent again.
    state.input(t, fast.get(), "ab", 0);
    state.input(t, slow.get(), "cd", 0);
    const std::vector<frame> relays = frames(frame_kind::relay, 2);
    ASSERT_EQ(relays.size(), 2U);
    EXPECT_EQ(relays[0].body + relays[1].body, "abcd");
    const std::string piece(8192, 'x');
    monitor.send(frame_kind::output, 0, 8, piece);
    ASSERT_TRUE(until([&] { return fast->output.size() == piece.size() && slow->output.size() == piece.size(); }));
    state.acknowledged(t, fast.get(), piece.size());
    EXPECT_TRUE(frames(frame_kind::consumed, 0).empty()) << "the slow page has drawn nothing yet";
    state.acknowledged(t, slow.get(), 5000);
    std::vector<frame> consumed = frames(frame_kind::consumed, 1);
    ASSERT_EQ(consumed.size(), 1U);
    EXPECT_EQ(consumed[0].body, "5000");
    state.detach(t, slow.get());
    consumed = frames(frame_kind::consumed, 1);
    ASSERT_EQ(consumed.size(), 1U);
    EXPECT_EQ(consumed[0].body, std::to_string(piece.size() - 5000));
    // A page that types takes the terminal's size for its window.
    state.resize(t, fast.get(), 100, 30);
    EXPECT_EQ(t->cols, 100);
    const std::vector<frame> sizes = frames(frame_kind::resize, 1);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back().body, "100,30");
}

}  // namespace
