/*
 * Opens and reads files through POSIX calls and turns their failures into exceptions that carry
 * errno and the path.
 */
#include "utils/io/file.h"

#include "utils/base/display_string.h"
#include "utils/base/format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vardune::io {

// O_CLOEXEC keeps the descriptor from being inherited by programs that the process executes.
File::File(const std::filesystem::path& path, AccessMode /*mode: read is the only one*/)
    : path_(path)
    , fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(),
            vformat("could not open file \"{}\"", displayString(path_)));
    }
}

std::size_t File::read(std::span<std::byte> buffer)
{
    for (;;) {
        const ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
        // May be less than the buffer holds; a caller that wants everything has to read until 0.
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(),
                vformat("could not read file \"{}\"", displayString(path_)));
        }
    }
}

} // namespace vardune::io
