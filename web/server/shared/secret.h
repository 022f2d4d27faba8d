#pragma once

// Passwords and keys in memory: overwritten before their memory is given
// back, so that no copy of them outlives its use in a freed block.

#include <string>

namespace vostrel::web {

// Overwrites a secret's bytes and empties it.
void wipe(std::string &secret);

// A string that is wiped however its owner's scope ends, an early return
// included. Moved, it leaves nothing behind; it is never copied.
class secret {
public:
    secret() = default;
    // Takes text's bytes, leaving it empty.
    explicit secret(std::string &&text) { text_.swap(text); }
    secret(secret &&other) noexcept { text_.swap(other.text_); }
    secret &operator=(secret &&other) noexcept
    {
        wipe(text_);
        text_.swap(other.text_);
        return *this;
    }
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    ~secret() { wipe(text_); }

    std::string &text() { return text_; }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

}  // namespace vostrel::web
