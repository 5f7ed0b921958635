#pragma once

#include "config/context.h"

namespace vardune::app {
class Application;
} // namespace vardune::app

namespace vardune::config {

// The server's Context: searches the application's configuration directories. Binds to the
// global application when created, so it must not outlive it; created on the stack while a
// part of a configuration file is parsed.
class ConfigFileContext final : public Context {
public:
    ConfigFileContext();

private:
    std::optional<std::filesystem::path> doFindExternalConfig(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        std::string_view pattern, const ExternalConfigOptions& options) override;

    app::Application* application_;
};

} // namespace vardune::config
