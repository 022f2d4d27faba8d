// The request parser on arbitrary received bytes, as the loop hands them on:
// at most 65536 bytes with a NUL behind them.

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

    request req {};
    if (parse_request(buffer, &req) != 0) {
        if (req.cmd != nullptr || req.data != nullptr || req.session_id != nullptr || req.user != nullptr)
            abort();  // a failure leaves nothing to free
        return 0;
    }
    if (req.cmd == nullptr || req.data == nullptr || req.session_id == nullptr || req.user == nullptr)
        abort();
    if (req.data[req.data_len] != '\0')
        abort();
    free_request(&req);
    return 0;
}
