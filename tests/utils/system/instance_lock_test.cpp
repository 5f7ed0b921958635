#include "utils/system/instance_lock.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

namespace vardune::service {
namespace {

constexpr const char* anotherInstance = "Another instance of the server is already running";
constexpr const char* internalError = "Internal error: failed to create a global mutex";
constexpr uid_t otherUser = 65534;

// What a console server meets: the lock, or the text of its refusal.
std::string consoleOutcome(const std::filesystem::path& directory)
{
    try {
        return lockInstanceIn(directory, "TestMutex", InstanceRole::console) ? "taken"
                                                                             : "no handle";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

TEST(InstanceLockTest, IsExclusiveWhileHeldAndFreeOnceClosed)
{
    const test::TempDir directory;
    {
        const UniqueFd held = lockInstanceIn(directory.path(), "TestMutex", InstanceRole::console);
        EXPECT_TRUE(std::filesystem::exists(directory / "TestMutex.lock"));
        EXPECT_EQ(consoleOutcome(directory.path()), anotherInstance);
    }
    // The file left behind does not count as a holder.
    EXPECT_EQ(consoleOutcome(directory.path()), "taken");
}

TEST(InstanceLockTest, ServiceTakesAFreeLockSoThatConsoleServersSeeIt)
{
    const test::TempDir directory;
    const UniqueFd held = lockInstanceIn(directory.path(), "TestMutex", InstanceRole::service);
    EXPECT_TRUE(held);
    EXPECT_EQ(consoleOutcome(directory.path()), anotherInstance);
}

TEST(InstanceLockTest, FileIsOpenToEveryAccountWhateverTheUmask)
{
    // Under a umask of 0077, as the unit sets it, a server of another account could not open
    // the file, and would not see the lock.
    const test::TempDir directory;
    const mode_t previous = ::umask(0077);
    const UniqueFd held = lockInstanceIn(directory.path(), "TestMutex", InstanceRole::console);
    ::umask(previous);
    struct stat status { };
    ASSERT_EQ(::stat((directory / "TestMutex.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
}

TEST(InstanceLockTest, PlantedHardLinkLeavesTheModeOfTheFileItNames)
{
    // A hard link to a file of the server's own account, under the name: locking through it
    // must not make that file readable to everyone.
    const test::TempDir directory;
    const auto secret = directory / "secret";
    UniqueFd made(::open(secret.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(made);
    ASSERT_EQ(::link(secret.c_str(), (directory / "TestMutex.lock").c_str()), 0);
    const UniqueFd held = lockInstanceIn(directory.path(), "TestMutex", InstanceRole::console);
    struct stat status { };
    ASSERT_EQ(::stat(secret.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
}

// What another account may put under the name first, the directory being world-writable;
// each returns what it keeps holding.
UniqueFd plantHeldFile(const std::filesystem::path& name)
{
    UniqueFd file(::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(::fchown(file.get(), otherUser, otherUser), 0);
    EXPECT_EQ(::flock(file.get(), LOCK_EX | LOCK_NB), 0);
    return file;
}

UniqueFd plantLink(const std::filesystem::path& name)
{
    std::filesystem::create_symlink(name.parent_path() / "elsewhere", name);
    return {};
}

UniqueFd plantDirectory(const std::filesystem::path& name)
{
    std::filesystem::create_directory(name);
    return {};
}

// Opened for reading without care, a FIFO blocks until someone writes to it.
UniqueFd plantFifo(const std::filesystem::path& name)
{
    EXPECT_EQ(::mkfifo(name.c_str(), 0666), 0);
    return {};
}

struct PlantedCase {
    const char* what;
    UniqueFd (*plant)(const std::filesystem::path& name);
    const char* console;
};

void PrintTo(const PlantedCase& c, std::ostream* out)
{
    *out << c.what;
}

class PlantedNameTest : public testing::TestWithParam<PlantedCase> { };

// A console server refuses or takes the lock without blocking; the service starts regardless.
TEST_P(PlantedNameTest, ConsoleServerRefusesOrTakesItAndTheServiceStartsRegardless)
{
    const test::TempDir directory;
    const auto name = directory / "TestMutex.lock";
    const UniqueFd holder = GetParam().plant(name);
    EXPECT_EQ(consoleOutcome(directory.path()), GetParam().console);
    EXPECT_NO_THROW(lockInstanceIn(directory.path(), "TestMutex", InstanceRole::service));
    EXPECT_FALSE(std::filesystem::exists(directory / "elsewhere")) << "a planted link was followed";
}

INSTANTIATE_TEST_SUITE_P(Names, PlantedNameTest,
    testing::Values(PlantedCase {"HeldFile", plantHeldFile, anotherInstance},
        PlantedCase {"LinkToAnotherFile", plantLink, internalError},
        PlantedCase {"Directory", plantDirectory, internalError},
        PlantedCase {"Fifo", plantFifo, "taken"}),
    [](const testing::TestParamInfo<PlantedCase>& param) { return param.param.what; });

TEST(InstanceLockTest, DirectoryThatIsMissingIsAnInternalErrorForAConsoleServerOnly)
{
    const test::TempDir directory;
    EXPECT_EQ(consoleOutcome(directory / "missing"), internalError);
    EXPECT_FALSE(lockInstanceIn(directory / "missing", "TestMutex", InstanceRole::service));
}

} // namespace
} // namespace vardune::service
