/*
 * Collects the rest of an open file in memory, growing the buffer as the data arrives.
 */
#include "utils/io/file.h"

namespace vardune::io {

std::vector<std::byte> File::readAll()
{
    std::vector<std::byte> content;
    std::size_t used = 0;
    for (;;) {
        // Keeps room free, because a read into an empty span would return 0 and look like the end.
        if (content.size() - used < 4096) {
            content.resize(content.size() + 16384);
        }
        const std::size_t count = read(std::span(content).subspan(used));
        if (count == 0) {
            break;
        }
        used += count;
    }
    content.resize(used);
    return content;
}

} // namespace vardune::io
