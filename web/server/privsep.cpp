/*
 * Packs messages between processes into length-prefixed frames and unpacks them again. take_frame
 * cuts one frame from the front of the received bytes and checks only its length; decode_frame
 * must follow, to check kind, id and field sizes against FRAME_TABLE for the sending side and
 * split the body. Received bytes and reused fields are zeroed on the way.
 */
#include "web/server/privsep.h"

#include <cstring>

namespace vostrel::web {

namespace {

void put_u32(std::string &out, std::uint32_t value)
{
    char bytes[4];
    // Host byte order: both ends must share it. memcpy also spares get_u32 any need for alignment.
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
    // The length leaves out its own 4 bytes: kind, id and subject make 9, so a 5-byte body gives
    // 14.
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
    // Checked before waiting for the rest, so an oversized claim is refused at once; the lower
    // bound keeps the body size below from wrapping under zero.
    if (length < FRAME_HEADER_SIZE - 4 || length > FRAME_HEADER_SIZE - 4 + FRAME_BODY_MAX)
        return frame_status::bad;
    if (received.size() < 4 + length)
        return frame_status::incomplete;
    out.kind = static_cast<frame_kind>(received[4]);
    out.id = get_u32(received.data() + 5);
    out.subject = get_u32(received.data() + 9);
    // Wiped first, as assign may move to a new buffer and free the old one unzeroed.
    wipe(out.body);
    out.body.assign(received, FRAME_HEADER_SIZE, length - (FRAME_HEADER_SIZE - 4));
    // What is taken may hold a password: leave no copy in the buffer's spare room.
    const std::size_t taken = 4 + length;
    // Growing back to this size stays within the capacity, so the zeroing reaches the same buffer.
    const std::size_t before = received.size();
    memset(received.data(), 0, taken);
    received.erase(0, taken);
    // The bytes moved down leave their old copies behind the end: zero them.
    received.resize(before, '\0');
    received.resize(before - taken);
    return frame_status::taken;
}

bool decode_frame(frame &f, side from, std::string &why)
{
    const frame_row *row = nullptr;
    for (const frame_row &r : FRAME_TABLE) {
        if (r.kind == f.kind && r.from == from)
            row = &r;
    }
    const std::string kind = "a frame of kind " + std::to_string(static_cast<int>(f.kind));
    if (row == nullptr) {
        why = kind + ", which that process does not send";
        return false;
    }
    // Id 0 is reserved for notices; requests and replies need another.
    const bool notice = f.id == 0;
    if ((row->role == frame_role::notice && !notice) ||
        ((row->role == frame_role::request || row->role == frame_role::reply) && notice)) {
        why = kind + (notice ? " without an id" : " with an id, as a notice has none");
        return false;
    }
    for (std::string &field : f.fields)
        wipe(field);
    f.fields.clear();
    if (row->fields == 1) {
        // The body whole: no copy of it.
        if (f.body.size() > row->most[0]) {
            why = kind + " over " + std::to_string(row->most[0]) + " bytes";
            return false;
        }
        return true;
    }
    std::size_t at = 0;
    // NUL separates fields: "a\0b" gives two, a trailing NUL adds an empty last one, and an empty
    // body still counts as one.
    for (std::size_t nul = 0; (nul = f.body.find('\0', at)) != std::string::npos; at = nul + 1)
        f.fields.push_back(f.body.substr(at, nul - at));
    f.fields.push_back(f.body.substr(at));
    if (f.fields.size() != row->fields) {
        why = kind + " with " + std::to_string(f.fields.size()) + " fields, not " + std::to_string(row->fields);
        return false;
    }
    for (std::size_t i = 0; i < row->fields; ++i) {
        if (f.fields[i].size() > row->most[i]) {
            why =
                kind + " whose field " + std::to_string(i + 1) + " is over " + std::to_string(row->most[i]) + " bytes";
            return false;
        }
    }
    return true;
}

void wipe(std::string &secret)
{
    // explicit_bzero is never optimised away, even right before a free.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vostrel::web
