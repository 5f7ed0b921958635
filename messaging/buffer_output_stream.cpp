/*
 * Collects encoded bytes in one growing buffer and moves them out when the message is finished.
 * The count of written bytes is not stored but follows from the write position and the start of
 * the buffer, so each path that resizes the buffer takes that count first and then sets a new
 * window.
 */
#include "messaging/buffer_output_stream.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace vardune::cborHelpers {

namespace {
constexpr std::size_t initialWindow = 512;
} // namespace

// The window pointers come over with the base and point into the buffer, so this relies on the
// buffer's move keeping its storage at the same address.
BufferOutputStream::BufferOutputStream(BufferOutputStream&& other) noexcept
    : io::StreamBase(other)
    , io::OutputStream<std::byte>(std::move(other))
    , buffer_(std::move(other.buffer_))
{
}

BufferOutputStream& BufferOutputStream::operator=(BufferOutputStream&& other) noexcept
{
    io::OutputStream<std::byte>::operator=(std::move(other));
    buffer_ = std::move(other.buffer_);
    return *this;
}

std::size_t BufferOutputStream::bytesWritten() const noexcept
{
    return writePosition() == nullptr ? 0
                                      : static_cast<std::size_t>(writePosition() - buffer_.data());
}

tools::RawVector<std::byte> BufferOutputStream::takeData()
{
    // Trimmed before the window is cleared, because with a null write position the count would be
    // 0 and the data lost.
    buffer_.resize(bytesWritten());
    setWriteBuffer(nullptr, nullptr);
    return std::exchange(buffer_, {});
}

std::string BufferOutputStream::streamDescription() const
{
    return "in-memory data";
}

void BufferOutputStream::refillWriteWindow()
{
    const std::size_t written = bytesWritten();
    if (buffer_.capacity() == 0) {
        buffer_.resize(initialWindow);
    } else if (buffer_.size() < buffer_.capacity()) {
        buffer_.resize(buffer_.capacity());
    } else {
        if (buffer_.size() == std::numeric_limits<std::size_t>::max()) {
            throw std::length_error("data size exceeds representable size");
        }
        const std::size_t size = buffer_.size();
        buffer_.resize(size > std::numeric_limits<std::size_t>::max() / 2
                ? std::numeric_limits<std::size_t>::max()
                : size * 2);
    }
    setWriteBuffer(buffer_.data() + written, buffer_.data() + buffer_.size());
}

std::size_t BufferOutputStream::writeBlock(const std::byte* items, std::size_t count)
{
    // Drops the unused tail so that the block lands right after the written bytes: with 100 of 512
    // used, a block of 50 ends at 150.
    buffer_.resize(bytesWritten());
    buffer_.append(items, count);
    std::byte* end = buffer_.data() + buffer_.size();
    setWriteBuffer(end, end);
    return count;
}

} // namespace vardune::cborHelpers
