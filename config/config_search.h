#pragma once

#include "config/context.h"
#include "utils/codec/json_decoder.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The configuration search as the server configuration reaches it; the application object
// implements it over its command line. The configuration directories are the -ConfigDir
// entries as given, then "Corvane Server/Config" in each standard configuration base
// directory. Only the command line and the file system are read.
class ConfigSearch {
public:
    // Resolves and checks a path named in configuration; arguments, result and errors are
    // those of Context::findExternalConfig.
    virtual std::optional<std::filesystem::path> locateExternalConfig(
        const std::filesystem::path& path, const json::decoder::Location& location,
        std::string_view description, std::string_view pattern,
        const ExternalConfigOptions& options) const = 0;

    // Where a relative name would be expected: in the first -ConfigDir entry, or else in
    // the first default configuration directory. Other names are returned as they are.
    virtual ConfigSearchResult fallbackConfigPath(
        const std::filesystem::path& name, const std::filesystem::path& subdirectory) const = 0;

    // The -Config path unexamined if given, otherwise the first entry of that name in the
    // configuration directories, of any type.
    virtual std::optional<std::filesystem::path> findConfigFile(
        const std::filesystem::path& name) const = 0;

protected:
    ~ConfigSearch() = default;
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
