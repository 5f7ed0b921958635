/*
 * Walks the iterator over the configuration base directories under chosen values of HOME,
 * XDG_CONFIG_HOME and XDG_CONFIG_DIRS and compares the whole sequence with the expected one. Each
 * case sets its three variables through scoped objects and collects paths until the iterator is at
 * its end. The former values come back when those objects go, so no case depends on the one before
 * it.
 */
#include "utils/io/standard_path_iterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vardune::io {
namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value)
        : name_(name)
    {
        // Copied into a string, since the pointer from getenv may become invalid once the variable
        // is changed below.
        if (const char* old = ::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct EnvironmentCase {
    const char* name;
    // Null here and in the next two fields means unset, as distinct from a variable that is set to
    // an empty string.
    const char* home;
    const char* configHome;
    const char* configDirs;
    std::vector<std::string> expected;
};

// Listings and failure messages show the case's name, not its bytes.
void PrintTo(const EnvironmentCase& c, std::ostream* out)
{
    *out << c.name;
}

class StandardPathIteratorTest : public testing::TestWithParam<EnvironmentCase> { };

TEST_P(StandardPathIteratorTest, YieldsTheConfigurationBaseDirectoriesInOrder)
{
    const auto& c = GetParam();
    ScopedEnvironment home("HOME", c.home);
    ScopedEnvironment configHome("XDG_CONFIG_HOME", c.configHome);
    ScopedEnvironment configDirs("XDG_CONFIG_DIRS", c.configDirs);

    std::vector<std::string> seen;
    for (StandardPathIterator it(StandardPath::configuration); !it.atEnd(); ++it) {
        seen.push_back(it->string());
    }
    EXPECT_EQ(seen, c.expected);
}

// In the last case "/b::rel:/a" splits into "/b", "", "rel" and "/a", of which only the absolute
// ones stay, in their order. The relative XDG_CONFIG_HOME drops out too, and without HOME there is
// no default to replace it.
INSTANTIATE_TEST_SUITE_P(Environment, StandardPathIteratorTest,
    testing::Values(EnvironmentCase {"Defaults", "/home/u", nullptr, nullptr,
                        {"/home/u/.config", "/etc/xdg", "/etc"}},
        EnvironmentCase {"NoHome", nullptr, nullptr, nullptr, {"/etc/xdg", "/etc"}},
        EnvironmentCase {
            "ConfigHomeWins", "/home/u", "/cfg", nullptr, {"/cfg", "/etc/xdg", "/etc"}},
        EnvironmentCase {
            "EmptyMeansUnset", "/home/u", "", "", {"/home/u/.config", "/etc/xdg", "/etc"}},
        EnvironmentCase {"ConfigDirsInOrderWithoutRelativeOrEmptyEntries", nullptr, "relative",
            "/b::rel:/a", {"/b", "/a", "/etc"}}),
    [](const testing::TestParamInfo<EnvironmentCase>& c) { return std::string(c.param.name); });

} // namespace
} // namespace vardune::io
