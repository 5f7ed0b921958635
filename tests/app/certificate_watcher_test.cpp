#include "app/certificate_watcher.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace vardune::app {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
// Symbolic links need a privilege on Windows that tests do not have.

// How an operator or a renewal tool replaces a file. Each keeps the size, so that only
// the file's identity or its modification time can tell.
struct Renewal {
    const char* name;
    std::function<void(const test::TempDir&, const fs::path& file)> renew;
};

void PrintTo(const Renewal& renewal, std::ostream* stream)
{
    *stream << renewal.name;
}

// The watched file is `live`; for the link cases a symbolic link to a file in `store`.
class CertificateWatcherTest : public ::testing::TestWithParam<Renewal> {
protected:
    CertificateWatcherTest()
    {
        directory_.write("store/one.pem", "certificate one");
        fs::create_symlink(directory_ / "store/one.pem", live_);
        watcher_.watch({live_});
    }

    test::TempDir directory_;
    fs::path live_ = directory_ / "live.pem";
    CertificateWatcher watcher_;
};

TEST_P(CertificateWatcherTest, AsksForOneReloadOnceTheRenewedFileStayedUnchangedForOneLook)
{
    EXPECT_FALSE(watcher_.look()) << "nothing changed";
    GetParam().renew(directory_, live_);
    EXPECT_FALSE(watcher_.look()) << "the change itself must wait a look";
    EXPECT_TRUE(watcher_.look());
    watcher_.watch({live_});
    EXPECT_FALSE(watcher_.look()) << "reloaded files asked again";
}

INSTANTIATE_TEST_SUITE_P(Renewals, CertificateWatcherTest,
    ::testing::Values(Renewal {"RenamedIntoPlace",
                          [](const test::TempDir& directory, const fs::path& file) {
                              // The link itself is replaced by a regular file of the same size.
                              const auto fresh = directory.write("fresh.pem", "certificate two");
                              fs::rename(fresh, file);
                          }},
        Renewal {"LinkMovedToANewTarget",
            [](const test::TempDir& directory, const fs::path& file) {
                directory.write("store/two.pem", "certificate two");
                const auto link = directory / "new-link";
                fs::create_symlink(directory / "store/two.pem", link);
                fs::rename(link, file);
            }},
        Renewal {"TargetRewrittenInPlace",
            [](const test::TempDir& directory, const fs::path&) {
                const auto target = directory / "store/one.pem";
                directory.write("store/one.pem", "certificate two");
                // A write within the same clock tick keeps the time; set it apart.
                fs::last_write_time(target, fs::last_write_time(target) + std::chrono::seconds(1));
            }},
        Renewal {"RemovedAndWrittenAgain",
            [](const test::TempDir& directory, const fs::path& file) {
                fs::remove(file);
                directory.write("live.pem", "certificate two");
            }}),
    [](const auto& test) { return std::string(test.param.name); });

#endif

TEST(CertificateWatcherSteps, ARenewalInStepsIsReloadedOnlyAfterItsLastStepHeld)
{
    test::TempDir directory;
    const auto certificate = directory.write("cert.pem", "old certificate");
    const auto key = directory.write("key.pem", "old key");
    CertificateWatcher watcher;
    watcher.watch({certificate, key});

    fs::rename(directory.write("new-cert", "new certificate"), certificate);
    EXPECT_FALSE(watcher.look());
    fs::rename(directory.write("new-key", "new key"), key);
    EXPECT_FALSE(watcher.look()) << "the key changed since the previous look";
    EXPECT_TRUE(watcher.look());
}

TEST(CertificateWatcherSteps, AFileThatVanishesIsAChangeAndItsReturnAnother)
{
    test::TempDir directory;
    const auto certificate = directory.write("cert.pem", "certificate");
    CertificateWatcher watcher;
    watcher.watch({certificate});

    fs::remove(certificate);
    EXPECT_FALSE(watcher.look());
    EXPECT_TRUE(watcher.look());
    // The reload failed; the missing file is what was loaded now.
    watcher.watch({certificate});
    EXPECT_FALSE(watcher.look());
    directory.write("cert.pem", "certificate");
    EXPECT_FALSE(watcher.look());
    EXPECT_TRUE(watcher.look());
}

} // namespace
} // namespace vardune::app
