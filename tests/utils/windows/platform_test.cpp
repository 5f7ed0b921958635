#include "utils/display_string.h"
#include "utils/instance_lock.h"
#include "utils/standard_path_iterator.h"
#include "utils/stop_source.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace vardune {
namespace {

using namespace std::chrono_literals;

// A name of this process alone, so that parallel test runs do not meet.
std::string mutexName()
{
    return "CorvaneTestMutex-" + std::to_string(::GetCurrentProcessId());
}

void expectRefusal(const std::string& name)
{
    try {
        service::lockInstance(name);
        ADD_FAILURE() << "the lock was granted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Another instance of the server is already running");
    }
}

TEST(InstanceLockTest, NamedMutexIsExclusiveWhileHeldAndFreeOnceClosed)
{
    const auto name = mutexName();
    {
        const UniqueHandle held = service::lockInstance(name);
        ASSERT_TRUE(held);
        expectRefusal(name);
    }
    EXPECT_TRUE(service::lockInstance(name));
}

TEST(InstanceLockTest, MutexLivesInTheGlobalNamespace)
{
    const auto name = mutexName();
    const UniqueHandle held = service::lockInstance(name);
    const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
    const windows::Handle opened(::OpenMutexW(SYNCHRONIZE, FALSE, global.c_str()));
    EXPECT_TRUE(opened);
}

struct DisplayCase {
    const wchar_t* path;
    const char* shown;
};

class DisplayStringTest : public testing::TestWithParam<DisplayCase> { };

TEST_P(DisplayStringTest, ShowsTheNarrowFormWithBackslashes)
{
    const std::filesystem::path path(GetParam().path);
    EXPECT_EQ(displayString(path), GetParam().shown);
    EXPECT_EQ(pathFromNarrow(GetParam().shown), std::filesystem::path(path).make_preferred());
}

INSTANTIATE_TEST_SUITE_P(Paths, DisplayStringTest,
    testing::Values(DisplayCase {L"C:\\ProgramData\\Corvane Server\\Config",
                        "C:\\ProgramData\\Corvane Server\\Config"},
        DisplayCase {L"C:/ProgramData/Corvane Server/Config/config.json",
            "C:\\ProgramData\\Corvane Server\\Config\\config.json"},
        DisplayCase {L"certs/a.pem", "certs\\a.pem"}, DisplayCase {L"", ""}));

TEST(DisplayStringTest, CharacterOutsideTheCodePageIsASystemError)
{
    // U+4E2D is in no single-byte code page; the test is only meaningful with one.
    CPINFO info {};
    ASSERT_TRUE(::GetCPInfo(CP_ACP, &info));
    if (info.MaxCharSize != 1) {
        GTEST_SKIP() << "the ANSI code page has more than one byte per character";
    }
    EXPECT_THROW(displayString(std::filesystem::path(L"C:\\\u4e2d")), std::system_error);
}

TEST(StandardPathIteratorTest, ConfigurationBasesAreRoamingAppDataThenProgramData)
{
    std::vector<std::filesystem::path> bases;
    for (io::StandardPathIterator it(io::StandardPath::configuration); !it.atEnd(); ++it) {
        bases.push_back(*it);
    }
    ASSERT_EQ(bases.size(), 2U);
    EXPECT_TRUE(bases[0].is_absolute());
    EXPECT_NE(displayString(bases[0]).find("AppData\\Roaming"), std::string::npos);
    EXPECT_EQ(bases[1].filename(), "ProgramData");
}

TEST(StopSourceTest, EventStaysSetUntilResetAndWakesAWaitOnAnotherThread)
{
    io::StopSource stop;
    EXPECT_FALSE(stop.waitFor(1ms));
    std::jthread signaller([&] { stop.requestStop(); });
    EXPECT_TRUE(stop.waitFor(10s));
    EXPECT_EQ(::WaitForSingleObject(stop.handle(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(stop.isSignalled());
    stop.reset();
    EXPECT_EQ(::WaitForSingleObject(stop.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
} // namespace vardune
