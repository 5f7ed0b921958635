#pragma once

#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::config::test {

// A configuration tree in a temporary directory. While it exists, the standard base
// directories are <root>/base1 ($XDG_CONFIG_HOME) and <root>/base2 ($XDG_CONFIG_DIRS), then
// /etc. In every text, "@" stands for the root.
class ConfigTree {
public:
    ConfigTree()
        : home_(save("XDG_CONFIG_HOME"))
        , dirs_(save("XDG_CONFIG_DIRS"))
    {
        ::setenv("XDG_CONFIG_HOME", (dir_ / "base1").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir_ / "base2").c_str(), 1);
    }
    ~ConfigTree()
    {
        restore("XDG_CONFIG_HOME", home_);
        restore("XDG_CONFIG_DIRS", dirs_);
    }

    const std::filesystem::path& root() const noexcept { return dir_.path(); }

    std::string expand(std::string_view text) const
    {
        std::string result;
        for (const char c : text) {
            if (c == '@') {
                result += root().native();
            } else {
                result += c;
            }
        }
        return result;
    }

    // Entries relative to the root: a name ending in '/' is a directory, others are files
    // holding `content` (with "@" expanded).
    void create(const std::vector<std::string>& entries, std::string_view content = "") const
    {
        for (const auto& entry : entries) {
            if (entry.ends_with('/')) {
                dir_.makeDirectory(entry);
            } else {
                dir_.write(entry, expand(content));
            }
        }
    }

    void write(const std::string& entry, std::string_view content) const
    {
        dir_.write(entry, expand(content));
    }

private:
    static std::optional<std::string> save(const char* name)
    {
        const char* value = ::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value)
    {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    vardune::test::TempDir dir_;
    std::optional<std::string> home_;
    std::optional<std::string> dirs_;
};

} // namespace vardune::config::test
