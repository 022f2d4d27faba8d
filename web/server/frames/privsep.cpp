/*
 * Turns messages between the two processes into bytes and back. A sender builds a body with one of
 * the body() methods and put_frame appends it behind a header. The receiver calls take_frame until
 * a whole frame has arrived, then decode_frame, which checks it against FRAME_TABLE and fills
 * fields, numbers, cols and rows. The from() methods index those without checks of their own, so
 * they may run only after decode_frame has returned true for a frame of the matching kind.
 */
#include "web/server/frames/privsep.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "web/server/shared/terminal_size.h"

namespace vostrel::web {

namespace {

// Host byte order will do, since both ends of a local socket are on one machine.
void put_u32(std::string &out, std::uint32_t value)
{
    char bytes[4];
    memcpy(bytes, &value, sizeof bytes);
    out.append(bytes, sizeof bytes);
}

// Copied rather than cast, because ids and subjects start at offsets 5 and 9, where a 32-bit read
// through a pointer would be misaligned.
std::uint32_t get_u32(const char *at)
{
    std::uint32_t value = 0;
    memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

void put_frame(std::string &out, frame_kind kind, std::uint32_t id, std::uint32_t subject, const std::string &body)
{
    // The length leaves out its own four bytes: a 5-byte body gives 1 + 4 + 4 + 5 = 14, and 18
    // bytes go out. The body must fit FRAME_BODY_MAX, or take_frame at the other end answers bad.
    put_u32(out, static_cast<std::uint32_t>(FRAME_HEADER_SIZE - 4 + body.size()));
    out += static_cast<char>(kind);
    put_u32(out, id);
    put_u32(out, subject);
    out += body;
}

// Takes one frame off the front of received. On incomplete or bad, both arguments stay untouched,
// so the caller can append more bytes and call again.
frame_status take_frame(std::string &received, frame &out)
{
    if (received.size() < 4)
        return frame_status::incomplete;
    const std::uint32_t length = get_u32(received.data());
    // Checked before waiting for the body, so an oversized length is refused on its first four
    // bytes instead of letting received grow. The bound also keeps 4 + length from wrapping.
    if (length < FRAME_HEADER_SIZE - 4 || length > FRAME_HEADER_SIZE - 4 + FRAME_BODY_MAX)
        return frame_status::bad;
    if (received.size() < 4 + length)
        return frame_status::incomplete;
    // The kind may be a value no enumerator has; decode_frame refuses it when no row matches.
    out.kind = static_cast<frame_kind>(received[4]);
    out.id = get_u32(received.data() + 5);
    out.subject = get_u32(received.data() + 9);
    wipe(out.body);
    out.body.assign(received, FRAME_HEADER_SIZE, length - (FRAME_HEADER_SIZE - 4));
    // What is taken may hold a password: leave no copy in the buffer's spare room.
    const std::size_t taken = 4 + length;
    const std::size_t before = received.size();
    // With 30 bytes held and 18 taken, the last 12 move to the front; the two resizes then zero
    // positions 12 to 29 and drop them again, within the room already there.
    memset(received.data(), 0, taken);
    received.erase(0, taken);
    // The bytes moved down leave their old copies behind the end: zero them.
    received.resize(before, '\0');
    received.resize(before - taken);
    return frame_status::taken;
}

namespace {

// A positive decimal, or 0 when text is none.
std::uint64_t decimal(std::string_view text)
{
    if (text.empty() || text.size() > NUMBER_MOST || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        // Tests before multiplying, so value never wraps: after 1844674407370955161 a final 5
        // still fits 64 bits, while a 6 gives 0.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10)
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// One field against its spec, its value into f; what stands, with why
// (what names it: "a frame of kind 8", "... whose field 2") when not.
bool decode_field(frame &f, std::size_t place, std::string_view text, const field_spec &spec, const std::string &what,
    std::string &why)
{
    if (text.size() > spec.most) {
        why = what + " is over " + std::to_string(spec.most) + " bytes";
        return false;
    }
    switch (spec.type) {
    case field_type::bytes:
        return true;
    case field_type::maybe_number:
        // An empty field leaves its number at the 0 that decode_frame set.
        if (text.empty())
            return true;
        [[fallthrough]];
    case field_type::number:
        f.numbers[place] = decimal(text);
        // decimal gives 0 both for a refusal and for a true zero, so only the exact text "0"
        // passes as zero; "00" is refused.
        if (f.numbers[place] == 0 && text != "0") {
            why = what + " is not a number";
            return false;
        }
        return true;
    case field_type::size:
        // The size goes to cols and rows, not to numbers, so a frame has room for one size.
        if (const auto size = clamped_size(text)) {
            f.cols = size->first;
            f.rows = size->second;
            return true;
        }
        why = what + " is not columns,rows";
        return false;
    }
    return false;
}

}  // namespace

// The row is chosen by kind and sender together, so a kind one process may send is still refused
// from the other. On false, why says what was wrong and the decoded members may be half filled.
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
    // Id 0 marks a notice; requests and replies need another id.
    const bool notice = f.id == 0;
    if ((row->role == frame_role::notice && !notice) ||
        ((row->role == frame_role::request || row->role == frame_role::reply) && notice)) {
        why = kind + (notice ? " without an id" : " with an id, as a notice has none");
        return false;
    }
    // The caller may reuse one frame for many, so values of the previous one are wiped before
    // being dropped.
    for (std::string &field : f.fields)
        wipe(field);
    f.fields.clear();
    f.numbers = {};
    f.cols = 0;
    f.rows = 0;
    // Here fields stays empty and a NUL in the body is plain content.
    if (row->fields == 1)
        return decode_field(f, 0, f.body, row->field[0].spec, kind, why);  // the body whole: no copy of it
    // Two NULs make three fields, even when the last is empty: "bob", NUL, "tok", NUL splits into
    // "bob", "tok" and "".
    std::size_t at = 0;
    for (std::size_t nul = 0; (nul = f.body.find('\0', at)) != std::string::npos; at = nul + 1)
        f.fields.push_back(f.body.substr(at, nul - at));
    f.fields.push_back(f.body.substr(at));
    if (f.fields.size() != row->fields) {
        why = kind + " with " + std::to_string(f.fields.size()) + " fields, not " + std::to_string(row->fields);
        return false;
    }
    for (std::size_t i = 0; i < row->fields; ++i) {
        const std::string what = kind + " whose field " + std::to_string(i + 1) + " (" + row->field[i].name + ")";
        if (!decode_field(f, i, f.fields[i], row->field[i].spec, what, why))
            return false;
    }
    return true;
}

namespace {

// Fields joined at NUL, as a body of several.
std::string joined(std::initializer_list<std::string> fields)
{
    // No value may hold a NUL itself, as it would split there and spoil the field count.
    std::string body;
    for (const std::string &f : fields)
        body += f + '\0';
    body.pop_back();
    return body;
}

}  // namespace

secret authenticate_fields::body() const
{
    // Built in room made first: no copy of the password is left behind in
    // a buffer given up as the body grows.
    secret text;
    std::string &body = text.text();
    // The 2 is for the separators; a value added to the body needs its size added here too.
    body.reserve(account.size() + password.text().size() + address.size() + 2);
    body.append(account).append(1, '\0').append(password.text()).append(1, '\0').append(address);
    return text;
}

authenticate_fields authenticate_fields::from(frame &f)
{
    // Moves the password out of the frame, so this works once per decoded frame.
    return {f.fields[0], secret(std::move(f.fields[1])), f.fields[2]};
}

secret tls_pair_fields::body() const
{
    secret text;
    std::string &body = text.text();
    body.reserve(chain.size() + key.text().size() + 1);
    body.append(chain).append(1, '\0').append(key.text());
    return text;
}

tls_pair_fields tls_pair_fields::from(frame &f)
{
    tls_pair_fields pair {f.fields[0], secret(std::move(f.fields[1]))};
    // The body still holds the key in its joined form, so it is wiped as well.
    wipe(f.body);
    return pair;
}

std::string proxy_login_fields::body() const
{
    return joined({account, address});
}

proxy_login_fields proxy_login_fields::from(const frame &f)
{
    return {f.fields[0], f.fields[1]};
}

std::string keep_login_fields::body() const
{
    return joined({cookie, page_secret});
}

keep_login_fields keep_login_fields::from(const frame &f)
{
    return {f.fields[0], f.fields[1]};
}

std::string login_report_fields::body() const
{
    // Account and reason are cut first, because decode_field refuses a field over its limit and
    // frame_channel ends on a refused frame.
    return joined({status, account.substr(0, ACCOUNT_MOST), std::to_string(delay_us), why.substr(0, REASON_MOST)});
}

login_report_fields login_report_fields::from(const frame &f)
{
    // numbers is indexed by field position, so the delay, third in the body, is numbers[2].
    return {f.fields[0], f.fields[1], f.numbers[2], f.fields[3]};
}

std::string token_login_fields::body() const
{
    // The flag travels as text: any non-empty third field reads back as true.
    return joined({account, token, used ? "used" : ""});
}

token_login_fields token_login_fields::from(const frame &f)
{
    return {f.fields[0], f.fields[1], !f.fields[2].empty()};
}

std::string known_login_fields::body() const
{
    return joined({account, cookie, std::to_string(age_seconds), page_secret});
}

known_login_fields known_login_fields::from(const frame &f)
{
    return {f.fields[0], f.fields[1], f.numbers[2], f.fields[3]};
}

std::string known_terminal_fields::body() const
{
    return joined({std::to_string(login), account, reattach, size_text({cols, rows}), std::to_string(drawn),
        std::to_string(keys_relayed)});
}

known_terminal_fields known_terminal_fields::from(const frame &f)
{
    // Field 3, the size, is read from cols and rows, which is why numbers[3] is skipped.
    return {
        static_cast<std::uint32_t>(f.numbers[0]), f.fields[1], f.fields[2], f.cols, f.rows, f.numbers[4], f.numbers[5]};
}

const char *share_word(share_mode mode)
{
    return mode == share_mode::write ? "write" : mode == share_mode::read ? "read" : "none";
}

share_mode share_of(const std::string &word)
{
    // An unknown word falls to none, the mode that shares nothing.
    return word == "write" ? share_mode::write : word == "read" ? share_mode::read : share_mode::none;
}

std::string share_fields::body() const
{
    return joined({std::to_string(login), account, share_word(mode)});
}

share_fields share_fields::from(const frame &f)
{
    return {static_cast<std::uint32_t>(f.numbers[0]), f.fields[1], share_of(f.fields[2])};
}

std::string share_view_fields::body() const
{
    return joined({std::to_string(login), leaving ? "left" : "joined", watching ? "yes" : ""});
}

share_view_fields share_view_fields::from(const frame &f)
{
    // Any word but "left" reads as joined.
    return {static_cast<std::uint32_t>(f.numbers[0]), f.fields[1] == "left", !f.fields[2].empty()};
}

std::string terminal_share_fields::body() const
{
    return joined({account, share_word(mode)});
}

terminal_share_fields terminal_share_fields::from(const frame &f)
{
    return {f.fields[0], share_of(f.fields[1])};
}

}  // namespace vostrel::web
