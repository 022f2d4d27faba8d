// The answer builder on arbitrary chunks: what it sends must parse back to
// the chunk, as one complete JSON text.

#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/constants.h"
#include "src/request/messages.h"
#include "tests/sandbox/sandbox.h"

namespace {

// The builder writes into pair[0] and the test reads from pair[1]; both ends serve every input, so
// each run must drain what it sent.
int pair[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    sandbox::enter(false);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    // Room for the longest answer, so that one call never blocks.
    const int size = 1 << 20;
    // Nothing reads until prepare_answer returns, so the whole answer must fit: 32767 control
    // bytes escaped as six characters each make 196602 bytes, under the 1048576 asked for.
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static char chunk[OUTPUT_CAPACITY];
    if (size > OUTPUT_CAPACITY - 1)
        return -1;
    memcpy(chunk, data, size);
    chunk[size] = '\0';
    if (prepare_answer(pair[0], chunk) != 0)
        abort();

    std::string sent;
    char buffer[65536];
    ssize_t n = 0;
    // pair[0] stays open, so a blocking recv would hang once the answer is drained.
    while ((n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        sent.append(buffer, static_cast<std::size_t>(n));

    json_tokener *tokener = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tokener, sent.data(), static_cast<int>(sent.size()));
    json_object *answer = nullptr;
    // The chunk ends at its first NUL, so input a, NUL, b must come back as a alone; the length
    // check catches a NUL decoded inside the answer, where strcmp would stop.
    if (root == nullptr || tokener->char_offset != static_cast<int>(sent.size()) ||
        !json_object_object_get_ex(root, "answer", &answer) || json_object_object_length(root) != 1 ||
        strcmp(json_object_get_string(answer), chunk) != 0 ||
        static_cast<std::size_t>(json_object_get_string_len(answer)) != strlen(chunk))
        abort();
    if (sent.compare(0, 13, "{ \"answer\": \"") != 0 || sent.compare(sent.size() - 3, 3, "\" }") != 0)
        abort();
    // This releases answer too, which root owns.
    json_object_put(root);
    json_tokener_free(tokener);
    return 0;
}
