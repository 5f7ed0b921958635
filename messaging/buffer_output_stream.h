#pragma once

#include "utils/base/raw_vector.h"
#include "utils/base/stream.h"

#include <cstddef>
#include <string>

namespace vardune::cborHelpers {

// The growable in-memory sink into which frame headers and messages are encoded. The
// buffer's size is always the end of the write window; the bytes written are those up to
// the write position. Movable (the source is left empty), not copyable.
class BufferOutputStream final : public io::OutputStream<std::byte> {
public:
    BufferOutputStream() = default;
    BufferOutputStream(BufferOutputStream&& other) noexcept;
    BufferOutputStream& operator=(BufferOutputStream&& other) noexcept;
    ~BufferOutputStream() override = default;

    // The bytes written so far; the stream is left empty and ready for reuse.
    tools::RawVector<std::byte> takeData();

    std::size_t bytesWritten() const noexcept;

    std::string streamDescription() const override;

private:
    // First window 512 bytes, then up to the capacity, then doubling.
    void refillWriteWindow() override;
    // Appends the block after the written bytes and leaves an empty window at the end.
    std::size_t writeBlock(const std::byte* items, std::size_t count) override;

    tools::RawVector<std::byte> buffer_;
};

} // namespace vardune::cborHelpers
