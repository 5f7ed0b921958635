/*
 * Hands out the stored text piece by piece; position_ never passes text_.size(), so the
 * subtraction in read cannot wrap.
 */
#include "utils/base/character_input_stream.h"

#include <algorithm>

namespace vardune::io {

std::size_t MemoryCharacterInputStream::read(std::span<char> buffer)
{
    const std::size_t count = std::min(buffer.size(), text_.size() - position_);
    std::copy_n(text_.data() + position_, count, buffer.data());
    position_ += count;
    return count;
}

} // namespace vardune::io
