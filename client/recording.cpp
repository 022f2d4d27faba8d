#include "client/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vostrel {

namespace {

constexpr char REPLACEMENT[] = "\xef\xbf\xbd";

// The length of the UTF-8 sequence that lead starts, or 0 for a byte that starts none.
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

// Whether the n bytes at s, which lead says are one sequence, are one:
// continuation bytes, and no overlong form, surrogate or value past U+10FFFF.
bool valid_sequence(const unsigned char *s, std::size_t n)
{
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return false;
    }
    if (n == 3)
        return !(s[0] == 0xe0 && s[1] < 0xa0) && !(s[0] == 0xed && s[1] >= 0xa0);
    if (n == 4)
        return !(s[0] == 0xf0 && s[1] < 0x90) && !(s[0] == 0xf4 && s[1] >= 0x90);
    return true;
}

// Appends text, whole UTF-8, as a JSON string's contents: the quote, the
// backslash and control characters escaped, all else as it is.
void append_escaped(std::string &out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    const auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; };
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A run that needs no escape goes at once.
        std::size_t end = at;
        while (end < text.size() && plain(text[end]))
            ++end;
        out.append(text.substr(at, end - at));
        if (end == text.size())
            return;
        at = end;
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        }
    }
}

}  // namespace

std::string whole_utf8(std::string_view text, std::string &rest)
{
    std::string whole;
    whole.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        // A run of ASCII goes at once.
        std::size_t end = at;
        while (end < text.size() && bytes[end] < 0x80)
            ++end;
        whole.append(text.substr(at, end - at));
        if ((at = end) == text.size())
            break;
        const std::size_t n = sequence_length(bytes[at]);
        if (n == 0) {
            whole += REPLACEMENT;
            ++at;
            continue;
        }
        if (at + n > text.size()) {
            // Its end may come next: kept, unless what came is already no UTF-8.
            if (valid_sequence(bytes + at, text.size() - at)) {
                rest.assign(text.substr(at));
                return whole;
            }
            whole += REPLACEMENT;
            ++at;
            continue;
        }
        if (valid_sequence(bytes + at, n)) {
            whole.append(text.substr(at, n));
            at += n;
        } else {
            whole += REPLACEMENT;
            ++at;
        }
    }
    rest.clear();
    return whole;
}

recording::~recording()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool recording::open(const std::string &path, int cols, int rows, std::string &why)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || (file_ = fdopen(fd, "w")) == nullptr) {
        why = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    path_ = path;
    start_ = std::chrono::steady_clock::now();
    return write_line("{\"version\": 2, \"width\": " + std::to_string(cols) + ", \"height\": " + std::to_string(rows) +
            ", \"timestamp\": " + std::to_string(std::time(nullptr)) + "}",
        why);
}

bool recording::output(std::string_view bytes, std::string &why)
{
    if (file_ == nullptr || bytes.empty())
        return true;
    std::string rest;
    const std::string text =
        partial_.empty() ? whole_utf8(bytes, rest) : whole_utf8(partial_ + std::string(bytes), rest);
    partial_ = std::move(rest);
    if (text.empty())
        return true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char at[32];
    snprintf(at, sizeof at, "%.6f", seconds);
    std::string event;
    event.reserve(text.size() + text.size() / 8 + 32);
    event.append("[").append(at).append(", \"o\", \"");
    append_escaped(event, text);
    event.append("\"]");
    return write_line(event, why);
}

bool recording::write_line(const std::string &line, std::string &why)
{
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) < 0 || std::fflush(file_) != 0) {
        why = path_ + ": " + strerror(errno);
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }
    return true;
}

}  // namespace vostrel
