#include "config/config_file_context.h"

#include "app/application.h"

namespace vardune::config {

ConfigFileContext::ConfigFileContext()
    : application_(&app::Application::instance())
{
}

std::optional<std::filesystem::path> ConfigFileContext::doFindExternalConfig(
    const std::filesystem::path& path, const json::decoder::Location& location,
    std::string_view description, std::string_view pattern, const ExternalConfigOptions& options)
{
    return application_->locateExternalConfig(path, location, description, pattern, options);
}

} // namespace vardune::config
