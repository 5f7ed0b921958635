#pragma once

#include "utils/codec/json_decoder.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vardune::config {

// How findExternalConfig looks for an entry named in a configuration file.
struct ExternalConfigOptions {
    // Subdirectory of each configuration directory that holds relative names; must be
    // relative. Empty for the directory itself.
    std::filesystem::path subdirectory;
    // The type the entry must have; none accepts any. not_found is invalid.
    std::filesystem::file_type fileType = std::filesystem::file_type::none;
    // An entry that is nowhere to be found is no error: the result is then empty.
    bool allowMissing = false;
    // An entry that is nowhere to be found yields its default location. Excludes allowMissing.
    bool useFallback = false;
    // When set, receives the absolute configuration directory in which the entry was found
    // (empty for an absolute name). Must outlive the call.
    std::filesystem::path* configDirectory = nullptr;
};

// What configuration parsers use to find the files that a configuration names.
class Context {
public:
    virtual ~Context() = default;

    // Finds `path` (absolute, or relative to the subdirectory of the configuration
    // directories). `location` is where the path was written (invalid if it came from no
    // file); `description` names the setting ("certificate path") and `pattern` the entry,
    // with one "{}" for its path ("certificate file \"{}\""). Returns the entry's path, empty
    // only with allowMissing. Throws std::invalid_argument for invalid options and
    // std::runtime_error, located when `location` is valid, when the entry is unfit.
    std::optional<std::filesystem::path> findExternalConfig(const std::filesystem::path& path,
        const json::decoder::Location& location, std::string_view description,
        std::string_view pattern, const ExternalConfigOptions& options);

private:
    virtual std::optional<std::filesystem::path> doFindExternalConfig(
        const std::filesystem::path& path, const json::decoder::Location& location,
        std::string_view description, std::string_view pattern,
        const ExternalConfigOptions& options)
        = 0;
};

} // namespace vardune::config
