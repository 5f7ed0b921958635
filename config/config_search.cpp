/*
 * Helpers for finding configuration files and reporting trouble with them: where a default
 * directory lies, what an entry type is called, whether a path exists and how an error gets its
 * location. They share no state and can be called in any order.
 */
#include "config/config_search.h"

#include "utils/base/display_string.h"
#include "utils/base/format.h"

#include <system_error>

namespace vardune::config {
namespace {

// A file system error whose text is "exists: <reason>: "<path>"", not the library's own form.
class ExistsError : public std::filesystem::filesystem_error {
public:
    ExistsError(const std::filesystem::path& path, std::error_code code)
        : std::filesystem::filesystem_error("exists", path, code)
        , text_(vformat("exists: {}: \"{}\"", code.message(), displayString(path)))
    {
    }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    // Built in the constructor and kept, because what() is noexcept and the pointer it returns
    // must stay valid as long as the exception.
    std::string text_;
};

} // namespace

std::filesystem::path defaultConfigDirectory(const std::filesystem::path& baseDirectory)
{
    return baseDirectory / "Corvane Server" / "Config";
}

std::string fileTypeName(std::filesystem::file_type type)
{
    using std::filesystem::file_type;
    switch (type) {
    case file_type::regular:
        return "regular file";
    case file_type::directory:
        return "directory";
    case file_type::symlink:
        return "symbolic link";
    case file_type::block:
        return "block special file";
    case file_type::character:
        return "character special file";
    case file_type::fifo:
        return "FIFO";
    case file_type::socket:
        return "socket";
    default:
        throw std::invalid_argument(
            "internal error: attempt to find config file entry with unsupported file type");
    }
}

bool fileExists(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Tested before the error code, which may be set for a missing path too; the other order could
    // turn a plain "no" into an exception.
    if (status.type() == std::filesystem::file_type::not_found) {
        return false;
    }
    if (error) {
        throw ExistsError(path, error);
    }
    return status.type() != std::filesystem::file_type::none;
}

void throwAtLocation(const json::decoder::Location& location, const std::runtime_error& error)
{
    if (location.isValid()) {
        throw json::decoder::WrappedException<std::runtime_error>(location, error);
    }
    // Throws a copy of static type std::runtime_error; a more derived type is not kept.
    throw error;
}

} // namespace vardune::config
