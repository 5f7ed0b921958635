#pragma once

#include "utils/json_decoder.h"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vardune::config {

// An entry as the search found it, or did not.
struct ConfigSearchResult {
    // The entry's full path; for an entry not found, the name as asked for.
    std::filesystem::path path;
    // The configuration directory that produced it; empty for an absolute name or nothing found.
    std::filesystem::path configDirectory;
    // Type none with unknown permissions when nothing was found.
    std::filesystem::file_status status {std::filesystem::file_type::none};
};

// Configuration directories of a default base directory: base / "Corvane Server" / "Config".
std::filesystem::path defaultConfigDirectory(const std::filesystem::path& baseDirectory);

// "regular file", "directory", ...; throws std::invalid_argument for none, not_found and
// unknown, which no entry is searched for.
std::string fileTypeName(std::filesystem::file_type type);

// Whether anything exists at the path, links followed. Throws std::filesystem::filesystem_error
// when the answer cannot be had (for example, a directory on the way is not searchable).
bool fileExists(const std::filesystem::path& path);

// Throws `error` located at `location` if that is valid (the decoder's WrappedException),
// otherwise as it is.
[[noreturn]] void throwAtLocation(
    const json::decoder::Location& location, const std::runtime_error& error);

} // namespace vardune::config
