/*
 * Opens a file read-only and reads it in pieces or as a whole. readAll is built on read, so both
 * treat interrupted calls and errors alike.
 */
#include "utils/file.h"

#include "utils/format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vardune::io {

File::File(const std::filesystem::path& path, AccessMode /*mode: read is the only one*/)
    : path_(path)
    , fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (!fd_) {
        throw std::system_error(
            errno, std::generic_category(), vformat("could not open file \"{}\"", path_.native()));
    }
}

std::size_t File::read(std::span<std::byte> buffer)
{
    // A signal that arrives before any data was read gives EINTR, and the read is made again.
    for (;;) {
        const ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(),
                vformat("could not read file \"{}\"", path_.native()));
        }
    }
}

std::vector<std::byte> File::readAll()
{
    std::vector<std::byte> content;
    std::size_t used = 0;
    for (;;) {
        // Each read gets at least 4096 free bytes, so a count of 0 can only mean the end of the
        // file. After 13000 bytes in 16384, 3384 are free and the vector grows to 32768.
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
