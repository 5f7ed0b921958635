/*
 * Builds byte sequences for tests and simulates the far end of a transfer in memory. A ChunkedPeer
 * hands out transfer callbacks: the reader copies from its input and advances the consumed count,
 * the writer appends to its output. Both callbacks capture the peer by pointer, so it must stay at
 * its address and outlive them.
 */
#pragma once

#include "messaging/framing.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vardune::messaging::testing {

using Bytes = std::vector<std::byte>;

inline Bytes bytes(std::initializer_list<int> values)
{
    Bytes result;
    for (int value : values) {
        result.push_back(static_cast<std::byte>(value));
    }
    return result;
}

// The cast keeps the value modulo 256, so index 37 gives 260 and is stored as 4. As 7 is odd, the
// pattern repeats only after 256 bytes, which exposes shifted or swapped chunks.
inline Bytes filler(std::size_t size)
{
    Bytes result(size);
    for (std::size_t i = 0; i < size; ++i) {
        result[i] = static_cast<std::byte>(i * 7 + 1);
    }
    return result;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes result;
    for (const Bytes& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

// A peer in memory that moves at most `chunk` bytes per call and, when asked, throws at
// its n-th call (counting from 0) without moving anything.
class ChunkedPeer {
public:
    explicit ChunkedPeer(std::size_t chunk, Bytes input = {})
        : chunk_(chunk)
        , input_(std::move(input))
    {
    }

    void failAtCall(std::size_t call) { failAt_ = call; }

    TransferFunction reader()
    {
        return [this](std::span<std::byte> window) -> std::uint64_t {
            countCall();
            // Once the input is used up this is 0, so the callback reports no progress instead of
            // failing.
            const std::size_t n = std::min({window.size(), chunk_, input_.size() - consumed_});
            std::memcpy(window.data(), input_.data() + consumed_, n);
            consumed_ += n;
            return n;
        };
    }

    TransferFunction writer()
    {
        return [this](std::span<std::byte> window) -> std::uint64_t {
            countCall();
            const std::size_t n = std::min(window.size(), chunk_);
            output_.insert(output_.end(), window.begin(), window.begin() + static_cast<long>(n));
            return n;
        };
    }

    std::size_t consumed() const { return consumed_; }
    bool exhausted() const { return consumed_ == input_.size(); }
    const Bytes& output() const { return output_; }

private:
    // Runs before any byte moves. Counting starts only when failAtCall has been used, and reader
    // and writer share the one counter.
    void countCall()
    {
        if (failAt_ && calls_++ == *failAt_) {
            throw std::runtime_error("transfer failed");
        }
    }

    std::size_t chunk_;
    Bytes input_;
    std::size_t consumed_ = 0;
    Bytes output_;
    std::optional<std::size_t> failAt_;
    std::size_t calls_ = 0;
};

} // namespace vardune::messaging::testing
