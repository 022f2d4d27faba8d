// The frames between vostrel-web's processes, as a process that has been
// taken over could send them: taken off the stream and decoded against the
// table of frames for each sender, never beyond their bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/server/frames/privsep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace vostrel::web;
    std::string stream(reinterpret_cast<const char *>(data), size);
    frame f;
    while (take_frame(stream, f) == frame_status::taken) {
        for (const side from : {side::network, side::screen, side::monitor, side::login}) {
            std::string why;
            if (decode_frame(f, from, why) && !f.fields.empty()) {
                std::size_t total = f.fields.size() - 1;  // the NULs between them
                for (const std::string &field : f.fields)
                    total += field.size();
                if (total != f.body.size())
                    __builtin_trap();
            }
        }
    }
    return 0;
}
