#include "utils/system/terminate_handler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <optional>
#include <thread>

namespace vardune::service {
namespace {

// The hidden window of this process that hears the logon session's end; other processes of the
// same desktop may have one too.
HWND sessionEndWindow()
{
    HWND found = nullptr;
    while (
        (found = ::FindWindowExW(nullptr, found, L"CorvaneServerSessionEnd", nullptr)) != nullptr) {
        DWORD process = 0;
        ::GetWindowThreadProcessId(found, &process);
        if (process == ::GetCurrentProcessId()) {
            return found;
        }
    }
    return nullptr;
}

TEST(TerminateHandlerTest, SessionEndRequestsTerminationAndHoldsOnUntilTheServerHasEnded)
{
    std::optional<TerminateHandler> handler(std::in_place);
    const HWND window = sessionEndWindow();
    ASSERT_NE(window, nullptr) << "no window hears the logon session's end";
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);

    std::atomic<bool> answered {false};
    std::thread session([&] {
        ::SendMessageW(window, WM_ENDSESSION, TRUE, 0);
        answered = true;
    });
    TerminateHandler::wait();
    // The system may end the process once WM_ENDSESSION is answered, so the answer waits
    // until the handler goes, which the server body does after its shutdown texts.
    EXPECT_FALSE(answered.load());
    handler.reset();
    session.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(sessionEndWindow(), nullptr);
}

TEST(TerminateHandlerTest, LogoffIsLeftAloneWhenHangupsAreIgnored)
{
    TerminateHandler::ConstructorOptions options;
    options.ignoreHangup = true;
    std::optional<TerminateHandler> handler(std::in_place, options);
    const HWND window = sessionEndWindow();
    ASSERT_NE(window, nullptr);
    // Answered at once: no termination was requested, or the answer would wait.
    EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
    TerminateHandler::terminate();
    TerminateHandler::wait();
}

} // namespace
} // namespace vardune::service
