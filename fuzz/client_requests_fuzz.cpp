// Terminal clients' requests on attach.socket, as any local account could
// write them, parsed by the root monitor: taken one after another, each
// within the limits, never beyond the bytes that came.

#include <cstddef>
#include <cstdint>
#include <string>

#include "include/protocol.h"
#include "web/server/frames/privsep.h"
#include "web/server/monitor/client_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vostrel::web;
    std::string received(reinterpret_cast<const char *>(data), size);
    client_request r;
    std::string why;
    for (;;) {
        const std::size_t before = received.size();
        const request_status status = take_client_request(received, r, why);
        if (status != request_status::taken)
            break;
        if (received.size() >= before || r.tag.empty() || r.tag.size() > TAG_MAX_SIZE ||
            r.data.size() > data_most(r.cmd) || r.data.size() > KEYS_MOST)
            __builtin_trap();
    }
    return 0;
}
