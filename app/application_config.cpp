// The configuration search operations of the application object.

#include "app/application.h"

#include "config/config_search.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"
#include "utils/io/standard_path_iterator.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

namespace vardune::app {
namespace {

namespace fs = std::filesystem;
using config::ConfigSearchResult;

// fmt cannot check a runtime pattern at compile time: a malformed one, or one that needs more than
// this single argument, throws fmt::format_error here.
std::string fillPattern(std::string_view pattern, const fs::path& path)
{
    return fmt::format(fmt::runtime(pattern), displayString(path));
}

// file_type::unknown counts as found: the entry exists, only its type could not be determined.
bool isFound(fs::file_type type)
{
    return type != fs::file_type::none && type != fs::file_type::not_found;
}

} // namespace

// When nothing is found and that is allowed, options.configDirectory is left as the caller had it.
std::optional<fs::path> Application::locateExternalConfig(const fs::path& path,
    const json::decoder::Location& location, std::string_view description, std::string_view pattern,
    const config::ExternalConfigOptions& options) const
{
    const auto result = checkSearchResult(
        resolveConfigPath(path, location, description, options), location, pattern, options);
    if (!result) {
        return std::nullopt;
    }
    // An absolute path belongs to no configuration directory, so its empty directory is handed on
    // as empty and not made absolute.
    if (options.configDirectory) {
        *options.configDirectory
            = result->configDirectory.empty() ? fs::path() : fs::absolute(result->configDirectory);
    }
    return result->path;
}

ConfigSearchResult Application::resolveConfigPath(const fs::path& path,
    const json::decoder::Location& location, std::string_view description,
    const config::ExternalConfigOptions& options) const
{
    // Joined to a directory, an empty path would name the directory itself and could be found, so
    // it is refused before any search.
    if (path.empty()) {
        config::throwAtLocation(location, std::runtime_error(vformat("empty {}", description)));
    }
    // Following a link yields the type of its target, so a caller that wants a symlink would never
    // get a match in checkSearchResult.
    const bool followLinks = options.fileType != fs::file_type::symlink;
    if (path.is_absolute()) {
        // The error code only selects the overload that does not throw; the status still tells
        // not_found from none, which decides the wording in checkSearchResult.
        std::error_code ignored;
        return {
            path, {}, followLinks ? fs::status(path, ignored) : fs::symlink_status(path, ignored)};
    }
    if (!path.has_root_name() && !path.has_root_directory()) {
        return searchConfigDirectories(path, options.subdirectory, followLinks);
    }
    // Only Windows paths get here: "\name" has no drive, "C:name" no root directory.
    if (!path.has_root_name()) {
        config::throwAtLocation(location,
            std::runtime_error(vformat("invalid {} (missing drive letter)", description)));
    }
    config::throwAtLocation(location, std::runtime_error(vformat("invalid {}", description)));
}

ConfigSearchResult Application::searchConfigDirectories(
    const fs::path& name, const fs::path& subdirectory, bool followLinks) const
{
    const fs::path relative = subdirectory / name;
    const auto probe = [&](const fs::path& candidate) {
        std::error_code error;
        auto status
            = followLinks ? fs::status(candidate, error) : fs::symlink_status(candidate, error);
        // A status that cannot be read counts as absent.
        if (error) {
            status = fs::file_status(fs::file_type::none);
        }
        return status;
    };

    for (auto& directory : searchedDirectories()) {
        auto candidate = directory / relative;
        if (const auto status = probe(candidate); isFound(status.type())) {
            return {std::move(candidate), std::move(directory), status};
        }
    }
    return {name, {}, fs::file_status(fs::file_type::none)};
}

std::vector<fs::path> Application::searchedDirectories() const
{
    std::vector<fs::path> directories = commandLine_.configDirectories;
    for (io::StandardPathIterator base(io::StandardPath::configuration); !base.atEnd(); ++base) {
        directories.push_back(config::defaultConfigDirectory(*base));
    }
    return directories;
}

std::optional<ConfigSearchResult> Application::checkSearchResult(const ConfigSearchResult& result,
    const json::decoder::Location& location, std::string_view pattern,
    const config::ExternalConfigOptions& options) const
{
    const auto type = result.status.type();
    if (!isFound(type)) {
        // The fallback wins over allowMissing and skips the type check below, which its status of
        // none could not pass.
        if (options.useFallback) {
            return fallbackConfigPath(result.path, options.subdirectory);
        }
        if (options.allowMissing) {
            return std::nullopt;
        }
        // After resolveConfigPath, only an absolute path can have the type not_found; a search
        // that fails reports none.
        const auto entry = fillPattern(pattern, result.path);
        config::throwAtLocation(location,
            std::runtime_error(type == fs::file_type::not_found
                    ? vformat("{} does not exist", entry)
                    : vformat("could not find {}", entry)));
    }
    // A requested type of none accepts whatever was found.
    if (options.fileType != fs::file_type::none && options.fileType != type) {
        config::throwAtLocation(location,
            std::runtime_error(vformat("{} is not a {}", fillPattern(pattern, result.path),
                config::fileTypeName(options.fileType))));
    }
    return result;
}

ConfigSearchResult Application::fallbackConfigPath(
    const fs::path& name, const fs::path& subdirectory) const
{
    // Appending an absolute name would discard the base, and the result would then claim a
    // directory that does not contain it.
    if (name.empty() || name.is_absolute()) {
        return {name, {}, fs::file_status(fs::file_type::none)};
    }
    // The standard base directories always end with /etc, so there is a first one.
    const fs::path base = commandLine_.configDirectories.empty()
        ? config::defaultConfigDirectory(*io::StandardPathIterator(io::StandardPath::configuration))
        : commandLine_.configDirectories.front();
    return {base / (subdirectory / name), base, fs::file_status(fs::file_type::none)};
}

std::optional<fs::path> Application::findConfigFile(const fs::path& name) const
{
    // A file given on the command line is returned without looking at the disk, so a missing one
    // is not silently replaced by a search hit.
    if (commandLine_.configFile) {
        return commandLine_.configFile;
    }
    auto result = searchConfigDirectories(name, {}, true);
    if (!isFound(result.status.type())) {
        return std::nullopt;
    }
    // A member of a local is not moved implicitly; without std::move the path would be copied.
    return std::move(result.path);
}

} // namespace vardune::app
