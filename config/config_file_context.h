#pragma once

#include "config/config_search.h"
#include "config/context.h"

namespace vardune::config {

// The server's Context: forwards to the configuration search. The search must outlive it;
// created on the stack while a part of a configuration file is parsed.
class ConfigFileContext final : public Context {
public:
    explicit ConfigFileContext(const ConfigSearch& search);

private:
    std::optional<std::filesystem::path> doFindExternalConfig(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        std::string_view pattern, const ExternalConfigOptions& options) override;

    const ConfigSearch* search_;
};

} // namespace vardune::config
