/*
 * Checks that the instance lock, a file named after the mutex in a given directory, is granted to
 * one holder at a time and is free again once its descriptor is closed. Refusals arrive as
 * exceptions, whose exact text tells a lock already held from a file that could not be opened.
 */
#include "utils/system/instance_lock.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace vardune::service {
namespace {

void expectRefusal(const std::filesystem::path& directory, const char* text)
{
    try {
        // A granted lock is dropped at once, as the returned descriptor is not kept.
        lockInstanceIn(directory, "TestMutex");
        ADD_FAILURE() << "the lock was granted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), text);
    }
}

TEST(InstanceLockTest, IsExclusiveWhileHeldAndFreeOnceClosed)
{
    const test::TempDir directory;
    {
        // Must stay in scope during the second attempt, since closing the descriptor releases the
        // lock.
        const UniqueFd held = lockInstanceIn(directory.path(), "TestMutex");
        EXPECT_TRUE(std::filesystem::exists(directory / "TestMutex.lock"));
        expectRefusal(directory.path(), "Another instance of the server is already running");
    }
    // The file left behind does not count as a holder.
    EXPECT_TRUE(lockInstanceIn(directory.path(), "TestMutex"));
}

TEST(InstanceLockTest, FileThatCannotBeOpenedIsAnInternalError)
{
    const test::TempDir directory;
    expectRefusal(directory / "missing", "Internal error: failed to create a global mutex");
    // A planted link is not followed into another file.
    std::filesystem::create_symlink(directory / "elsewhere", directory / "TestMutex.lock");
    expectRefusal(directory.path(), "Internal error: failed to create a global mutex");
    // Opening through the link with file creation would have made its target, so a missing target
    // shows the link was not followed.
    EXPECT_FALSE(std::filesystem::exists(directory / "elsewhere"));
}

} // namespace
} // namespace vardune::service
