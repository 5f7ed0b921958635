#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vardune::io {

// A source of characters read front to back, such as a text file.
class CharacterInputStream {
public:
    virtual ~CharacterInputStream() = default;

    // Fills up to buffer.size() characters and returns how many; 0 only at the end of the input.
    virtual std::size_t read(std::span<char> buffer) = 0;
};

// Characters held in memory; the stream keeps its own copy.
class MemoryCharacterInputStream final : public CharacterInputStream {
public:
    explicit MemoryCharacterInputStream(std::string text)
        : text_(std::move(text))
    {
    }

    std::size_t read(std::span<char> buffer) override;

private:
    std::string text_;
    std::size_t position_ = 0;
};

} // namespace vardune::io
