/*
 * Passes each lookup on to the configuration search with its arguments unchanged; the only state
 * is the pointer to that search.
 */
#include "config/config_file_context.h"

namespace vardune::config {

ConfigFileContext::ConfigFileContext(const ConfigSearch& search)
    : search_(&search)
{
}

std::optional<std::filesystem::path> ConfigFileContext::doFindExternalConfig(
    const std::filesystem::path& path, const json::decoder::Location& location,
    std::string_view description, std::string_view pattern, const ExternalConfigOptions& options)
{
    return search_->locateExternalConfig(path, location, description, pattern, options);
}

} // namespace vardune::config
