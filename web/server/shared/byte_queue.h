#pragma once

// Bytes kept in the order they came, taken back from the front as a
// reader consumes them: output sent to a page until the page has drawn it.
// Pieces stay as they were pushed, so that consuming one a frame costs no
// copy of the rest, nor consuming part of one: the front piece's bytes
// before skip_ are gone.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>

namespace vostrel::web {

class byte_queue {
public:
    void push(std::string bytes)
    {
        size_ += bytes.size();
        if (!bytes.empty())
            pieces_.push_back(std::move(bytes));
    }

    // Drops up to count bytes from the front; returns how many it dropped.
    std::size_t drop_front(std::size_t count)
    {
        const std::size_t dropped = std::min(count, size_);
        for (std::size_t left = dropped; left > 0;) {
            const std::size_t in_front = pieces_.front().size() - skip_;
            if (in_front <= left) {
                left -= in_front;
                pieces_.pop_front();
                skip_ = 0;
            } else {
                skip_ += left;
                left = 0;
            }
        }
        size_ -= dropped;
        return dropped;
    }

    [[nodiscard]] std::size_t size() const { return size_; }

    // A copy of what follows the first skip bytes; the queue stays as it is.
    [[nodiscard]] std::string after(std::size_t skip) const
    {
        std::string all;
        all.reserve(size_ - std::min(skip, size_));
        skip += skip_;
        for (const std::string &piece : pieces_) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            all.append(piece, skip, std::string::npos);
            skip = 0;
        }
        return all;
    }

    // Everything, joined; the queue is left empty.
    std::string take_all()
    {
        std::string all = after(0);
        clear();
        return all;
    }

    void clear()
    {
        pieces_.clear();
        size_ = 0;
        skip_ = 0;
    }

private:
    std::deque<std::string> pieces_;
    std::size_t size_ = 0;
    std::size_t skip_ = 0;  // bytes of the front piece dropped already
};

}  // namespace vostrel::web
