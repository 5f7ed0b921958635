/*
 * Rejects contradictory or unusable options before handing the lookup to the virtual
 * doFindExternalConfig, so implementations called from here need not check them again. Such faults
 * lie in the calling code, not in the configuration file, hence std::invalid_argument without a
 * location.
 */
#include "config/context.h"

#include <stdexcept>

namespace vardune::config {

std::optional<std::filesystem::path> Context::findExternalConfig(const std::filesystem::path& path,
    const json::decoder::Location& location, std::string_view description, std::string_view pattern,
    const ExternalConfigOptions& options)
{
    if (!options.subdirectory.empty() && options.subdirectory.is_absolute()) {
        throw std::invalid_argument("internal error: invalid argument: "
                                    "vardune::config::Context::findExternalConfig() called with "
                                    "absolute subdirectory path");
    }
    // Only Windows paths can be relative and still have a drive or a root directory.
    if (!options.subdirectory.empty()
        && (options.subdirectory.has_root_name() || options.subdirectory.has_root_directory())) {
        // Appending such a path can discard part of the configuration directory: "D:\conf" joined
        // with "\certs" gives "D:\certs".
        throw std::invalid_argument("internal error: invalid argument: "
                                    "vardune::config::Context::findExternalConfig() called with "
                                    "invalid subdirectory path");
    }
    // This type describes an absent entry, so no entry that is found could match it.
    if (options.fileType == std::filesystem::file_type::not_found) {
        throw std::invalid_argument("internal error: invalid argument: "
                                    "vardune::config::Context::findExternalConfig() called with "
                                    "file type 'std::filesystem::file_type::not_found'");
    }
    // Both options answer the same case, nothing found, in opposite ways: an empty result or the
    // default path.
    if (options.allowMissing && options.useFallback) {
        throw std::invalid_argument("internal error: invalid argument: "
                                    "vardune::config::Context::findExternalConfig() called with "
                                    "both 'allowMissing' and 'useFallback' options");
    }
    return doFindExternalConfig(path, location, description, pattern, options);
}

} // namespace vardune::config
