#include "web/server/privsep.h"

#include <cstring>

namespace vostrel::web {

namespace {

void put_u32(std::string &out, std::uint32_t value)
{
    char bytes[4];
    memcpy(bytes, &value, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

std::uint32_t get_u32(const char *at)
{
    std::uint32_t value = 0;
    memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

void put_frame(std::string &out, frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
{
    put_u32(out, static_cast<std::uint32_t>(FRAME_HEADER_SIZE - 4 + body.size()));
    out += static_cast<char>(kind);
    put_u32(out, id);
    put_u32(out, subject);
    out += body;
}

frame_status take_frame(std::string &received, frame &out)
{
    if (received.size() < 4)
        return frame_status::incomplete;
    const std::uint32_t length = get_u32(received.data());
    if (length < FRAME_HEADER_SIZE - 4 || length > FRAME_HEADER_SIZE - 4 + FRAME_BODY_MAX)
        return frame_status::bad;
    if (received.size() < 4 + length)
        return frame_status::incomplete;
    out.kind = static_cast<frame_kind>(received[4]);
    out.id = get_u32(received.data() + 5);
    out.subject = get_u32(received.data() + 9);
    wipe(out.body);
    out.body.assign(received, FRAME_HEADER_SIZE, length - (FRAME_HEADER_SIZE - 4));
    // What is taken may hold a password: leave no copy in the buffer's spare room.
    const std::size_t taken = 4 + length;
    const std::size_t before = received.size();
    memset(received.data(), 0, taken);
    received.erase(0, taken);
    // The bytes moved down leave their old copies behind the end: zero them.
    received.resize(before, '\0');
    received.resize(before - taken);
    return frame_status::taken;
}

std::vector<std::string> body_fields(const std::string &body)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t nul = 0; (nul = body.find('\0', at)) != std::string::npos; at = nul + 1)
        fields.push_back(body.substr(at, nul - at));
    fields.push_back(body.substr(at));
    return fields;
}

void wipe(std::string &secret)
{
    // explicit_bzero is never optimised away, even right before a free.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vostrel::web
