// The request parser on arbitrary received bytes, as the loop hands them on:
// at most 65536 bytes with a NUL behind them, taken request by request.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "include/constants.h"
#include "src/request/messages.h"
#include "tests/sandbox/sandbox.h"

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    sandbox::enter(false);  // its log lines stay in the sandbox
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static char buffer[REQUEST_BUFFER_SIZE + 1];
    if (size > REQUEST_BUFFER_SIZE)
        return -1;
    memcpy(buffer, data, size);
    buffer[size] = '\0';

    const std::size_t length = strnlen(buffer, size);
    std::size_t start = 0;
    while (start < length) {
        request req {};
        std::size_t used = 0;
        const int result = parse_request(buffer + start, length - start, true, &req, &used);
        if (result == PARSE_INCOMPLETE || used == 0 || used > length - start)
            abort();  // a final text is always taken, and only within it
        start += used;
        if (result != 0) {
            if (req.cmd != nullptr || req.data != nullptr || req.session_id != nullptr || req.user != nullptr)
                abort();  // a failure keeps only the tag, to answer with
            free_request(&req);
            continue;
        }
        if (req.cmd == nullptr || req.data == nullptr || req.session_id == nullptr || req.user == nullptr)
            abort();
        if (req.data[req.data_len] != '\0')
            abort();
        free_request(&req);
    }
    return 0;
}
