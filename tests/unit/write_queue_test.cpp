#include "web/server/frames/write_queue.h"

#include <malloc.h>

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using boost::asio::local::stream_protocol;

// The heap in use, mapped chunks included.
std::size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A queue that has written a burst keeps nothing of it: kept, it would hold
// its largest burst for its life, and the monitor, whose every restart of a
// process is a burst, grew with each.
TEST(WriteQueue, ABurstOnceWrittenIsGivenBack)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps counts of its own";
#endif
    boost::asio::io_context io;
    stream_protocol::socket writer(io);
    stream_protocol::socket reader(io);
    boost::asio::local::connect_pair(writer, reader);
    vostrel::web::write_queue<stream_protocol::socket> queue(
        writer, [](const boost::system::error_code &ec) { FAIL() << ec.message(); });
    const std::size_t before = heap_in_use();
    constexpr std::size_t BURST = std::size_t {16} << 20;
    queue.pending().append(BURST, 'x');
    queue.flush();
    std::vector<char> sink(std::size_t {1} << 16);
    std::size_t read = 0;
    std::function<void()> drain = [&] {
        reader.async_read_some(boost::asio::buffer(sink), [&](const boost::system::error_code &ec, std::size_t n) {
            read += n;
            if (!ec && read < BURST)
                drain();
        });
    };
    drain();
    io.run();
    EXPECT_EQ(read, BURST);
    EXPECT_TRUE(queue.idle());
    EXPECT_LT(heap_in_use(), before + BURST / 4) << "the burst's buffer is still held";
}

}  // namespace
