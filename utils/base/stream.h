#pragma once

#include "utils/base/mixins.h"

#include <cstddef>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace vardune::io {

// Common base of every stream: lets error messages say where bad data came from.
class StreamBase {
public:
    virtual ~StreamBase() = default;
    virtual std::string streamDescription() const = 0;

protected:
    StreamBase() = default;
    StreamBase(const StreamBase&) = default;
    StreamBase& operator=(const StreamBase&) = default;
};

// A sink that writes into a window [write position, window end) owned by the derived
// class. When a write does not fit, the derived class either provides a new window
// (refillWriteWindow, for single elements) or takes the whole block (writeBlock).
template <class T> class OutputStream : public virtual StreamBase, public tools::Unique {
public:
    void write(const T& item)
    {
        if (position_ == end_) {
            refillWriteWindow();
            if (position_ == end_) {
                throw std::logic_error("internal error: output stream provided no write window");
            }
        }
        *position_++ = item;
    }

    void write(const T* items, std::size_t count)
    {
        if (count <= static_cast<std::size_t>(end_ - position_)) {
            if (count != 0) {
                std::memcpy(position_, items, count * sizeof(T));
                position_ += count;
            }
            return;
        }
        while (count != 0) {
            const std::size_t written = writeBlock(items, count);
            if (written == 0 || written > count) {
                throw std::logic_error("internal error: output stream failed to write a block");
            }
            items += written;
            count -= written;
        }
    }

    void write(std::span<const T> items) { write(items.data(), items.size()); }

protected:
    OutputStream() = default;
    OutputStream(OutputStream&& other) noexcept
        : tools::Unique(std::move(other))
        , position_(std::exchange(other.position_, nullptr))
        , end_(std::exchange(other.end_, nullptr))
    {
    }
    OutputStream& operator=(OutputStream&& other) noexcept
    {
        position_ = std::exchange(other.position_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
        return *this;
    }
    ~OutputStream() override = default;

    void setWriteBuffer(T* position, T* end) noexcept
    {
        position_ = position;
        end_ = end;
    }
    T* writePosition() const noexcept { return position_; }
    T* writeEnd() const noexcept { return end_; }

    // Called when a single element finds the window full; must leave room for one.
    virtual void refillWriteWindow() = 0;
    // Called for a block larger than the window; returns how many elements it took (> 0).
    virtual std::size_t writeBlock(const T* items, std::size_t count) = 0;

private:
    T* position_ = nullptr;
    T* end_ = nullptr;
};

// Reads from bytes it does not own; they must outlive the stream.
class MemoryInputStream : public virtual StreamBase {
public:
    explicit MemoryInputStream(std::span<const std::byte> data) noexcept
        : position_(data.data())
        , end_(data.data() + data.size())
    {
    }

    std::string streamDescription() const override { return "in-memory data"; }

    const std::byte* rawReadPosition() const noexcept { return position_; }
    const std::byte* rawReadEnd() const noexcept { return end_; }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - position_); }
    std::span<const std::byte> remainingData() const noexcept { return {position_, remaining()}; }

    // Moves the read position; throws std::out_of_range beyond the end.
    void advance(std::size_t count)
    {
        if (count > remaining()) {
            throw std::out_of_range("internal error: read position moved beyond the end of data");
        }
        position_ += count;
    }

    // Copies at most `count` bytes; returns how many it copied.
    std::size_t read(std::byte* out, std::size_t count) noexcept
    {
        const std::size_t taken = count < remaining() ? count : remaining();
        if (taken != 0) {
            std::memcpy(out, position_, taken);
            position_ += taken;
        }
        return taken;
    }

private:
    const std::byte* position_;
    const std::byte* end_;
};

} // namespace vardune::io
