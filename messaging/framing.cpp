/*
 * Performs one bounded transfer step on a buffer and keeps count of how far it has got.
 */
#include "messaging/framing.h"

#include "utils/base/format.h"

#include <stdexcept>

namespace vardune::messaging {

bool transferWindow(const TransferFunction& transfer, std::span<std::byte> buffer,
    std::uint64_t& progress, std::string_view direction)
{
    const std::span<std::byte> window = buffer.subspan(static_cast<std::size_t>(progress));
    if (window.empty() || window.data() == nullptr) {
        throw std::logic_error(
            vformat("internal error: failed to validate the size of the {} window", direction));
    }
    const std::uint64_t moved = transfer(window);
    if (moved > window.size()) {
        throw std::logic_error("internal error: transfer function moved more than its window");
    }
    // Reached only with a checked count, so progress cannot pass the buffer's end: 100 bytes at
    // progress 60 offer 40, and moving 15 gives 75 and false.
    progress += moved;
    return moved == window.size();
}

} // namespace vardune::messaging
