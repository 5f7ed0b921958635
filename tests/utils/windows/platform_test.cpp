// Before any header that brings windows.h, which would bring the old socket interface.
#include <winsock2.h>

#include "utils/base/display_string.h"
#include "utils/io/socket.h"
#include "utils/io/standard_path_iterator.h"
#include "utils/io/stop_source.h"
#include "utils/system/instance_lock.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A service that no service manager knows.
constexpr std::string_view noService = "CorvaneTestNoSuchService";

void expectRefusal(const std::string& name, std::string_view serviceName = noService)
{
    try {
        service::lockInstance(name, serviceName);
        ADD_FAILURE() << "the lock was granted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Another instance of the server is already running");
    }
}

TEST(InstanceLockTest, NamedMutexIsExclusiveWhileHeldAndFreeOnceClosed)
{
    const auto name = mutexName();
    {
        const UniqueHandle held = service::lockInstance(name, noService);
        ASSERT_TRUE(held);
        expectRefusal(name);
    }
    EXPECT_TRUE(service::lockInstance(name, noService));
}

TEST(InstanceLockTest, MutexLivesInTheGlobalNamespace)
{
    const auto name = mutexName();
    const UniqueHandle held = service::lockInstance(name, noService);
    const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
    const windows::Handle opened(::OpenMutexW(SYNCHRONIZE, FALSE, global.c_str()));
    EXPECT_TRUE(opened);
}

TEST(InstanceLockTest, MutexThatMayNotBeOpenedMeansAnotherInstance)
{
    // What a user's console server meets while the service holds the mutex: it exists, and
    // this account has no right to it. Here a list that grants nobody anything stands in for
    // the service's account.
    const auto name = mutexName();
    const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
    SECURITY_DESCRIPTOR descriptor {};
    ACL acl {};
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::InitializeAcl(&acl, sizeof acl, ACL_REVISION));
    // TRUE marks the list as present. A present list with no entries denies everyone, whereas a
    // null list would grant everyone access.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE));
    SECURITY_ATTRIBUTES attributes {sizeof attributes, &descriptor, FALSE};
    // Access is checked when an existing object is opened, so the creating call still gets its
    // handle. It must stay open, or the mutex would vanish before the probe.
    const windows::Handle held(::CreateMutexW(&attributes, TRUE, global.c_str()));
    ASSERT_TRUE(held);
    ::SetLastError(ERROR_SUCCESS);
    // Checks the setup itself: for an existing name this call asks for full access, which the
    // empty list denies. Without the probe, a later refusal could have another cause.
    const windows::Handle probe(::CreateMutexW(nullptr, FALSE, global.c_str()));
    ASSERT_FALSE(probe) << "the system opened a mutex whose list grants nothing";
    ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    expectRefusal(name);
}

TEST(InstanceLockTest, StartedServiceMeansAnotherInstanceThoughTheMutexIsFree)
{
    // Plug and Play runs on every Windows, and in every wine prefix.
    const auto name = mutexName();
    expectRefusal(name, "PlugPlay");
    const std::wstring global = L"Global\\" + std::wstring(name.begin(), name.end());
    const windows::Handle opened(::OpenMutexW(SYNCHRONIZE, FALSE, global.c_str()));
    EXPECT_FALSE(opened) << "the refused server made the mutex";
}

TEST(ListeningSocketTest, NoOtherSocketCanBindTheListenersPort)
{
    const auto listener = network::Socket::listeningSocketInternal(1, 0, 2, 6, 16, true);
    BOOL exclusive = FALSE;
    int size = sizeof exclusive;
    // The option is read as a BOOL, which is an int in size, not as a C++ bool.
    ASSERT_EQ(::getsockopt(listener.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                  reinterpret_cast<char*>(&exclusive), &size),
        0);
    EXPECT_TRUE(exclusive);
    // A socket that asks to share the port, as SO_REUSEADDR lets it on Windows.
    const SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(intruder, INVALID_SOCKET);
    const BOOL on = TRUE;
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.localPort());
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int bound = ::bind(intruder, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Read before closesocket, which may replace the thread's last error. It means something only
    // if bind failed, which the next check establishes.
    const int error = ::WSAGetLastError();
    ::closesocket(intruder);
    EXPECT_NE(bound, 0) << "a second socket was bound to port " << listener.localPort();
    // Winsock reports such a clash with either code, depending on how the two sockets were set up.
    EXPECT_TRUE(error == WSAEADDRINUSE || error == WSAEACCES) << "error " << error;
}

TEST(ListeningSocketTest, EveryListenerOfBothFamiliesIsExclusive)
{
    for (const char* address : {"::", "::1", "127.0.0.1"}) {
        for (const auto& listener : network::listenOn(address, 0, 16)) {
            BOOL exclusive = FALSE;
            int size = sizeof exclusive;
            ASSERT_EQ(::getsockopt(listener.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                          reinterpret_cast<char*>(&exclusive), &size),
                0);
            EXPECT_TRUE(exclusive) << address;
        }
    }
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
    // The way back starts from text with backslashes, so the expected path gets the preferred
    // separator too.
    EXPECT_EQ(pathFromNarrow(GetParam().shown), std::filesystem::path(path).make_preferred());
}

// The escapes cover UTF-8 sequences of two, three and four bytes: U+0416 becomes D0 96, U+4E2D
// becomes E4 B8 AD, and U+1F511, a surrogate pair in UTF-16, becomes F0 9F 94 91.
INSTANTIATE_TEST_SUITE_P(Paths, DisplayStringTest,
    testing::Values(DisplayCase {L"C:\\ProgramData\\Corvane Server\\Config",
                        "C:\\ProgramData\\Corvane Server\\Config"},
        DisplayCase {L"C:/ProgramData/Corvane Server/Config/config.json",
            "C:\\ProgramData\\Corvane Server\\Config\\config.json"},
        DisplayCase {L"certs/a.pem", "certs\\a.pem"}, DisplayCase {L"", ""},
        // Whatever the ANSI code page: the program's narrow text is UTF-8.
        DisplayCase {L"C:\\\u0416\u0443\u043a\\\u4e2d.pem",
            "C:\\\xd0\x96\xd1\x83\xd0\xba\\\xe4\xb8\xad.pem"},
        DisplayCase {L"C:\\\U0001f511.pem", "C:\\\xf0\x9f\x94\x91.pem"}));

TEST(DisplayStringTest, TextThatIsNotUtf8NamesNoPath)
{
    // In turn: a byte that UTF-8 never uses, a lead byte followed by '.' instead of a continuation
    // byte, and the encoded surrogate U+D800.
    for (const char* text : {"C:\\\xff.pem", "C:\\\xd0.pem", "\xed\xa0\x80"}) {
        EXPECT_THROW(pathFromNarrow(text), std::system_error) << text;
    }
}

TEST(StandardPathIteratorTest, ConfigurationBasesAreRoamingAppDataThenProgramData)
{
    std::vector<std::filesystem::path> bases;
    for (io::StandardPathIterator it(io::StandardPath::configuration); !it.atEnd(); ++it) {
        bases.push_back(*it);
    }
    // Fatal on mismatch, because the lines below index both elements.
    ASSERT_EQ(bases.size(), 2U);
    EXPECT_TRUE(bases[0].is_absolute());
    EXPECT_NE(displayString(bases[0]).find("AppData\\Roaming"), std::string::npos);
    EXPECT_EQ(bases[1].filename(), "ProgramData");
}

TEST(StopSourceTest, EventStaysSetUntilResetAndWakesAWaitOnAnotherThread)
{
    io::StopSource stop;
    EXPECT_FALSE(stop.waitFor(1ms));
    // Declared after stop, so it is joined before the object it signals is destroyed.
    std::jthread signaller([&] { stop.requestStop(); });
    // Ten seconds is only the upper bound; the wait ends as soon as the event is set.
    EXPECT_TRUE(stop.waitFor(10s));
    // The wait above has already been satisfied once. An event that resets itself would be clear
    // again by now and this call would time out.
    EXPECT_EQ(::WaitForSingleObject(stop.handle(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(stop.isSignalled());
    stop.reset();
    EXPECT_EQ(::WaitForSingleObject(stop.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
} // namespace vardune
