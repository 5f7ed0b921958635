/*
 * Checks how the name of a configuration entry becomes a path. The search tests set up a
 * ConfigTree, which redirects the standard base directories, and only then an Application made
 * from a command line; lookups go through ConfigFileContext::findExternalConfig or directly to the
 * application. Relative names are tried under the command line's configuration directories in
 * order, then under the default ones, while absolute paths are used without a search. Options
 * steer the lookup, and one of them hands back the configuration directory of the hit. Further
 * tests cover findConfigFile and fileExists.
 */
#include "app/application.h"
#include "config/config_file_context.h"
#include "config/config_search.h"

#include "tests/config/config_tree.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vardune::config {
namespace {

namespace fs = std::filesystem;
using test::ConfigTree;

// One row of the search table: what exists, what the command line and the options say, and what
// must come out. Texts use "@" for the root, because the temporary directory is known only when
// the test runs.
struct SearchCase {
    const char* name = "";
    std::vector<std::string> entries {}; // made in the tree
    std::vector<std::string> configDirectories {}; // "@/..."
    std::string path {}; // as written in configuration
    std::string subdirectory = "certs";
    // file_type::none accepts an entry of another type too, as the row AnyTypeAcceptsADirectory
    // shows.
    fs::file_type fileType = fs::file_type::regular;
    bool allowMissing = false;
    bool useFallback = false;
    // The found path and its configuration directory, or the error text; "-" for no result.
    std::string result {};
    // Stays empty for errors and for absolute paths, which belong to no configuration directory.
    std::string configDirectory {};
};

// Listings and failure messages show the case's name, not its bytes.
void PrintTo(const SearchCase& c, std::ostream* out)
{
    *out << c.name;
}

// The places searched after the command line's directories, in this order: base1 is the tree's
// XDG_CONFIG_HOME, base2 its XDG_CONFIG_DIRS.
const std::string defaultDir1 = "@/base1/Corvane Server/Config";
const std::string defaultDir2 = "@/base2/Corvane Server/Config";

class ConfigSearchTest : public testing::TestWithParam<SearchCase> { };

TEST_P(ConfigSearchTest, FindsTheEntryOrReportsWhyNot)
{
    const auto& c = GetParam();
    // Has to come before the application and outlive it, since the base directories are redirected
    // only while the tree exists.
    ConfigTree tree;
    tree.create(c.entries);
    app::CommandLine commandLine;
    for (const auto& directory : c.configDirectories) {
        commandLine.configDirectories.emplace_back(tree.expand(directory));
    }
    app::Application application(commandLine);

    // A marker no row expects: if the search succeeds without setting the directory, the
    // comparison at the end shows it. For an absolute path the search must clear it.
    fs::path configDirectory = "untouched";
    ExternalConfigOptions options;
    options.subdirectory = c.subdirectory;
    options.fileType = c.fileType;
    options.allowMissing = c.allowMissing;
    options.useFallback = c.useFallback;
    options.configDirectory = &configDirectory;

    std::string result;
    try {
        ConfigFileContext context(application);
        const auto found = context.findExternalConfig(tree.expand(c.path),
            json::decoder::Location(), "certificate path", "certificate file \"{}\"", options);
        result = found ? found->native() : "-";
    } catch (const std::runtime_error& e) {
        result = e.what();
        // Error rows leave the expected directory empty, so whatever the failed search left here
        // is dropped.
        configDirectory = "";
    }
    EXPECT_EQ(result, tree.expand(c.result));
    if (result != "-") {
        EXPECT_EQ(configDirectory.native(), tree.expand(c.configDirectory));
    }
}

// The first entry with the right name decides, so the directory d1/certs/a.pem/ is an error
// although d2 holds a regular file. In RelativeNameFoundNowhere, d1/a.pem lies outside "certs" and
// must not count. The fallback names the first configuration directory even though d1 does not
// exist in the tree; for an absolute path it is the path itself. The lambda turns the row names
// into test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Trees, ConfigSearchTest,
    testing::Values(SearchCase {.name = "FirstConfigDirWins",
                        .entries = {"d1/certs/a.pem", "d2/certs/a.pem"},
                        .configDirectories = {"@/d1", "@/d2"},
                        .path = "a.pem",
                        .result = "@/d1/certs/a.pem",
                        .configDirectory = "@/d1"},
        SearchCase {.name = "ConfigDirsComeBeforeDefaults",
            .entries = {"d2/certs/a.pem", "base1/Corvane Server/Config/certs/a.pem"},
            .configDirectories = {"@/d1", "@/d2"},
            .path = "a.pem",
            .result = "@/d2/certs/a.pem",
            .configDirectory = "@/d2"},
        SearchCase {.name = "FoundOnlyInTheSecondDefaultBaseDirectory",
            .entries = {"base2/Corvane Server/Config/certs/a.pem"},
            .path = "a.pem",
            .result = defaultDir2 + "/certs/a.pem",
            .configDirectory = defaultDir2},
        SearchCase {.name = "DirectoryNamedLikeTheFileHidesLaterOnes",
            .entries = {"d1/certs/a.pem/", "d2/certs/a.pem"},
            .configDirectories = {"@/d1", "@/d2"},
            .path = "a.pem",
            .result = "certificate file \"@/d1/certs/a.pem\" is not a regular file"},
        SearchCase {.name = "AnyTypeAcceptsADirectory",
            .entries = {"d1/certs/a.pem/"},
            .configDirectories = {"@/d1"},
            .path = "a.pem",
            .fileType = fs::file_type::none,
            .result = "@/d1/certs/a.pem",
            .configDirectory = "@/d1"},
        SearchCase {.name = "NestedRelativeName",
            .entries = {"d1/certs/sub/a.pem"},
            .configDirectories = {"@/d1"},
            .path = "sub/a.pem",
            .result = "@/d1/certs/sub/a.pem",
            .configDirectory = "@/d1"},
        SearchCase {.name = "EmptyName", .path = "", .result = "empty certificate path"},
        SearchCase {.name = "RelativeNameFoundNowhere",
            .entries = {"d1/a.pem", "d2/certs/b.pem"},
            .configDirectories = {"@/d1", "@/d2"},
            .path = "a.pem",
            .result = "could not find certificate file \"a.pem\""},
        SearchCase {.name = "AbsolutePathFoundAsIs",
            .entries = {"elsewhere/a.pem"},
            .configDirectories = {"@/d1"},
            .path = "@/elsewhere/a.pem",
            .result = "@/elsewhere/a.pem",
            .configDirectory = ""},
        SearchCase {.name = "AbsolutePathThatDoesNotExist",
            .path = "@/missing.pem",
            .result = "certificate file \"@/missing.pem\" does not exist"},
        SearchCase {.name = "AbsolutePathThatDoesNotExistWithAllowMissing",
            .path = "@/missing.pem",
            .allowMissing = true,
            .result = "-"},
        SearchCase {.name = "FallbackToTheFirstConfigDir",
            .configDirectories = {"@/d1", "@/d2"},
            .path = "a.pem",
            .useFallback = true,
            .result = "@/d1/certs/a.pem",
            .configDirectory = "@/d1"},
        SearchCase {.name = "FallbackToTheFirstDefaultDirectory",
            .path = "a.pem",
            .useFallback = true,
            .result = defaultDir1 + "/certs/a.pem",
            .configDirectory = defaultDir1},
        SearchCase {.name = "FallbackOfAnAbsolutePathIsThePath",
            .configDirectories = {"@/d1"},
            .path = "@/missing.pem",
            .useFallback = true,
            .result = "@/missing.pem",
            .configDirectory = ""}),
    [](const testing::TestParamInfo<SearchCase>& c) { return std::string(c.param.name); });

TEST(ConfigSearchTest, ReportsTheConfigDirectoryAbsoluteForARelativeConfigDir)
{
    ConfigTree tree;
    tree.create({"d1/certs/a.pem"});
    const fs::path relativeDir = fs::relative(tree.root() / "d1");
    ASSERT_TRUE(relativeDir.is_relative());
    app::CommandLine commandLine;
    commandLine.configDirectories = {relativeDir};
    app::Application application(commandLine);

    fs::path configDirectory;
    ExternalConfigOptions options;
    options.subdirectory = "certs";
    options.configDirectory = &configDirectory;
    const auto found = application.locateExternalConfig(
        "a.pem", json::decoder::Location(), "certificate path", "certificate file \"{}\"", options);
    // The returned path keeps the relative form of the configured directory; the reported
    // directory is made absolute.
    EXPECT_EQ(found, relativeDir / "certs/a.pem");
    EXPECT_TRUE(configDirectory.is_absolute()) << configDirectory;
    // Compared as file system entries, since the absolute path may be spelled differently, for
    // instance with ".." in it.
    EXPECT_TRUE(fs::equivalent(configDirectory, tree.root() / "d1"));
}

TEST(ConfigSearchTest, LocatesErrorsAtTheValueInTheFile)
{
    ConfigTree tree;
    app::CommandLine commandLine;
    app::Application application(commandLine);
    // The file is not created: the location only supplies the prefix of the message,
    // name:line:column, here with 4 and 9.
    const json::decoder::Location location(
        std::make_shared<const std::string>("/etc/x/config.json"), 4, 9);
    ConfigFileContext context(application);
    try {
        context.findExternalConfig(
            "", location, "certificate path", "certificate file \"{}\"", ExternalConfigOptions());
        FAIL() << "no error";
    } catch (const json::decoder::WrappedException<std::runtime_error>& e) {
        EXPECT_STREQ(e.what(), "/etc/x/config.json:4:9: empty certificate path");
    }
}

TEST(ConfigSearchTest, RejectsInvalidOptions)
{
    ConfigTree tree;
    app::CommandLine commandLine;
    app::Application application(commandLine);
    ConfigFileContext context(application);
    const std::string prefix = "internal error: invalid argument: "
                               "vardune::config::Context::findExternalConfig() called with ";
    // Returns the message, so that each check is one comparison; "no error" stands for a call that
    // went through and matches no expected text.
    const auto errorOf = [&](const ExternalConfigOptions& options) -> std::string {
        try {
            context.findExternalConfig("a.pem", {}, "d", "p {}", options);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no error";
    };

    ExternalConfigOptions absolute;
    // Joining an absolute path with operator/ would discard the configuration directory in front
    // of it.
    absolute.subdirectory = "/certs";
    EXPECT_EQ(errorOf(absolute), prefix + "absolute subdirectory path");

    ExternalConfigOptions notFound;
    notFound.fileType = fs::file_type::not_found;
    EXPECT_EQ(errorOf(notFound), prefix + "file type 'std::filesystem::file_type::not_found'");

    ExternalConfigOptions both;
    // The two options ask for different results when nothing is found: no path, or the place where
    // the file would be expected.
    both.allowMissing = true;
    both.useFallback = true;
    EXPECT_EQ(errorOf(both), prefix + "both 'allowMissing' and 'useFallback' options");

    ExternalConfigOptions unknownType;
    unknownType.fileType = fs::file_type::unknown;
    // The path then names an existing directory, so the error cannot come from an absent entry.
    tree.create({"d/"});
    EXPECT_THROW(
        {
            try {
                application.locateExternalConfig(tree.root() / "d", {}, "d", "p {}", unknownType);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(),
                    "internal error: attempt to find config file entry with unsupported file type");
                // Rethrown because EXPECT_THROW has to see the exception after its text was
                // compared.
                throw;
            }
        },
        std::invalid_argument);
}

TEST(ConfigSearchTest, FindConfigFileTakesTheCommandLinePathUnexaminedOrSearches)
{
    ConfigTree tree;
    // d1 has no config.json, d2 has a directory of that name and base2 a regular file, so each
    // step below has one expected hit.
    tree.create({"d1/", "d2/config.json/", "base2/Corvane Server/Config/config.json"});

    app::CommandLine explicitFile;
    explicitFile.configFile = tree.root() / "missing.json";
    // A search would find d2/config.json; the path from the command line wins although no such
    // file exists.
    explicitFile.configDirectories = {tree.root() / "d2"};
    {
        app::Application application(explicitFile);
        EXPECT_EQ(application.findConfigFile("config.json"), tree.root() / "missing.json");
    }

    app::CommandLine searched;
    searched.configDirectories = {tree.root() / "d1", tree.root() / "d2"};
    {
        // Whatever exists under the name is taken, even a directory.
        app::Application application(searched);
        EXPECT_EQ(application.findConfigFile("config.json"), tree.root() / "d2/config.json");
    }

    // Without directories on the command line the default ones are left: base1 holds nothing, so
    // base2 supplies the file. A name found nowhere gives no value.
    app::CommandLine defaults;
    {
        app::Application application(defaults);
        EXPECT_EQ(application.findConfigFile("config.json"),
            tree.root() / "base2/Corvane Server/Config/config.json");
        EXPECT_EQ(application.findConfigFile("other.json"), std::nullopt);
    }
}

TEST(FileExistsTest, TellsExistenceAndRaisesWhatItCannotTell)
{
    ConfigTree tree;
    tree.create({"file", "dir/"});
    EXPECT_TRUE(fileExists(tree.root() / "file"));
    EXPECT_TRUE(fileExists(tree.root() / "dir"));
    EXPECT_FALSE(fileExists(tree.root() / "missing"));
    // A path below a regular file counts as absent, not as an error.
    EXPECT_FALSE(fileExists(tree.root() / "file/below"));

    // A link loop cannot be resolved by anyone, root included.
    fs::create_symlink("loop-b", tree.root() / "loop-a");
    // Each link names the other relative to their common directory, so following either never
    // ends.
    fs::create_symlink("loop-a", tree.root() / "loop-b");
    try {
        fileExists(tree.root() / "loop-a");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "exists: Too many levels of symbolic links: \"" + (tree.root() / "loop-a").native()
                + "\"");
    }
}

} // namespace
} // namespace vardune::config
