/*
 * Adapts a file to the character stream interface by viewing the caller's char buffer as bytes.
 */
#include "utils/io/file_input_stream.h"

namespace vardune::io {

FileInputStream::FileInputStream(const std::filesystem::path& path)
    : file_(path, File::AccessMode::read)
{
}

std::size_t FileInputStream::read(std::span<char> buffer)
{
    return file_.read(std::as_writable_bytes(buffer));
}

} // namespace vardune::io
