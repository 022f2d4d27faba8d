#pragma once

// What a terminal shows, recorded as an asciicast (version 2) file: a
// header line with its size and start, then one line an output event, the
// seconds since the start, "o" and the text. The text is UTF-8: a character
// split between two outputs waits for its end, and bytes that are no UTF-8
// are written as U+FFFD, so that every player reads the file.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace vostrel {

class recording {
public:
    recording() = default;
    recording(const recording &) = delete;
    recording &operator=(const recording &) = delete;
    ~recording();

    // Creates path (it must not be there: a recording replaces nothing) and
    // writes the header; false with why when it cannot.
    bool open(const std::string &path, int cols, int rows, std::string &why);
    // False with why once the file takes no more (a full disk).
    bool output(std::string_view bytes, std::string &why);
    [[nodiscard]] bool is_open() const { return file_ != nullptr; }

private:
    bool write_line(const std::string &line, std::string &why);

    std::FILE *file_ = nullptr;
    std::string path_;
    std::chrono::steady_clock::time_point start_;
    std::string partial_;  // the start of a character whose end has not come yet
};

// The longest prefix of text that is whole UTF-8, bytes that are none as
// U+FFFD; what may be the start of a character is left in rest.
std::string whole_utf8(std::string_view text, std::string &rest);

}  // namespace vostrel
