/*
 * Checks how a ConfigFileContext resolves certificate paths written in Windows forms. Each table
 * row is expanded against a fresh temporary directory and looked up through an Application whose
 * only configuration directory is that one. Success and failure both end as one string, the path
 * found or the exception's text, which is compared with the row's expected text. A separate test
 * compares the default location with the platform's standard configuration path.
 */
#include "app/application.h"
#include "config/config_file_context.h"
#include "config/config_search.h"

#include "tests/support/temp_dir.h"
#include "utils/base/display_string.h"
#include "utils/io/standard_path_iterator.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vardune::config {
namespace {

namespace fs = std::filesystem;

// Path forms that only Windows has: drives, root names, backslashes. "@" in a text stands for
// a temporary directory with certs/a.pem in it, given as the one -ConfigDir.
struct DriveCase {
    const char* name;
    std::string path;
    // With this set, a name that is not found yields a path instead of an error: b.pem is never
    // written, yet the last row expects @\certs\b.pem.
    bool useFallback = false;
    std::string result; // the path found, or the error text
};

void PrintTo(const DriveCase& c, std::ostream* out)
{
    *out << c.name;
}

class WindowsConfigSearchTest : public testing::TestWithParam<DriveCase> { };

TEST_P(WindowsConfigSearchTest, FindsTheEntryOrReportsWhyNot)
{
    const auto& c = GetParam();
    const test::TempDir directory;
    directory.write("certs/a.pem", "");
    const std::string root = displayString(directory.path());
    // The root goes in as displayed and the rest of the text keeps its separators, so with a root
    // of C:\t, "@/certs/a.pem" is looked up as C:\t/certs/a.pem, with both kinds mixed.
    auto expand = [&](const std::string& text) {
        std::string result;
        for (const char character : text) {
            result += character == '@' ? root : std::string(1, character);
        }
        return result;
    };
    app::CommandLine commandLine;
    commandLine.configDirectories = {directory.path()};
    const app::Application application(commandLine);

    ExternalConfigOptions options;
    options.subdirectory = "certs";
    options.useFallback = c.useFallback;
    std::string result;
    // A row that expects a path but meets an error fails with that error's text in the comparison,
    // and not with an escaped exception.
    try {
        ConfigFileContext context(application);
        result = displayString(*context.findExternalConfig(pathFromNarrow(expand(c.path)),
            json::decoder::Location(), "certificate path", "certificate file \"{}\"", options));
    } catch (const std::runtime_error& error) {
        result = error.what();
    }
    EXPECT_EQ(result, expand(c.result));
}

INSTANTIATE_TEST_SUITE_P(Paths, WindowsConfigSearchTest,
    testing::Values(
        DriveCase {"RelativeNameIsShownWithBackslashes", "a.pem", false, "@\\certs\\a.pem"},
        DriveCase {"RootWithoutDrive", "\\certs\\a.pem", false,
            "invalid certificate path (missing drive letter)"},
        DriveCase {"SlashRootWithoutDrive", "/certs/a.pem", false,
            "invalid certificate path (missing drive letter)"},
        DriveCase {"DriveWithoutRoot", "C:a.pem", false, "invalid certificate path"},
        DriveCase {
            "AbsoluteWithSlashesShownWithBackslashes", "@/certs/a.pem", false, "@\\certs\\a.pem"},
        DriveCase {"MissingAbsolutePath", "@\\certs\\b.pem", false,
            "certificate file \"@\\certs\\b.pem\" does not exist"},
        DriveCase {"FallbackInTheConfigDir", "b.pem", true, "@\\certs\\b.pem"}),
    [](const testing::TestParamInfo<DriveCase>& c) { return std::string(c.param.name); });

TEST(WindowsConfigSearchTest, DefaultLocationIsInTheUsersApplicationData)
{
    // No configuration directory is given here, so the fallback has to come from the standard
    // location, whose first base is used below.
    const app::CommandLine commandLine;
    const app::Application application(commandLine);
    const io::StandardPathIterator bases(io::StandardPath::configuration);
    const auto fallback = application.fallbackConfigPath("a.pem", "certs");
    EXPECT_EQ(displayString(fallback.path),
        displayString(*bases) + "\\Corvane Server\\Config\\certs\\a.pem");
}

} // namespace
} // namespace vardune::config
