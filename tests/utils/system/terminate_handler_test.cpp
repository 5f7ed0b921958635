/*
 * Checks how termination and reload requests reach a waiting server, whether they come from
 * another thread, a signal or a failure handed over as an exception. The requests go through
 * static functions, while a handler object on the stack marks the span in which they count. Each
 * test therefore creates its handler before it sends a signal or makes a request. The last test
 * runs a body under the service runner, where SIGHUP has another meaning.
 */
#include "utils/system/terminate_handler.h"

#include "utils/system/service_runner.h"

#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vardune::service {
namespace {

// TerminateHandler::wait on a thread of its own, so that a request that does not reach it
// fails the test instead of stalling it; rethrows what the wait threw.
void waitEnds(std::string_view what)
{
    auto waiting = std::async(std::launch::async, [] { TerminateHandler::wait(); });
    const auto ended = test::becomesReady(waiting, what);
    if (!ended) {
        // The future of std::async blocks in its destructor until the thread ends, so leaving with
        // the waiter still blocked would stall the test after all.
        TerminateHandler::terminate(); // one more try to release the waiter
    }
    ASSERT_TRUE(ended);
    // Rethrows on this thread whatever the wait threw on its own.
    waiting.get();
}

TEST(TerminateHandlerTest, WaitEndsWhenAnotherThreadRequestsTermination)
{
    const TerminateHandler handler;
    std::jthread requester([] { TerminateHandler::terminate(); });
    waitEnds("the wait to end on another thread's request");
    // The request stays: a later wait does not block.
    waitEnds("a later wait to end at once");
}

TEST(TerminateHandlerTest, EachHandlerStartsWithoutARequest)
{
    {
        const TerminateHandler handler;
        // Nobody waits for this failure, so it is still pending when its handler goes. The next
        // handler must not hand it out.
        TerminateHandler::terminate(std::make_exception_ptr(std::runtime_error("old")));
    }
    const TerminateHandler handler;
    std::jthread requester([] { TerminateHandler::terminate(); });
    EXPECT_NO_THROW(waitEnds("the wait to end on the new request"));
}

TEST(TerminateHandlerTest, WaitRethrowsTheFirstHandedOverFailureOnce)
{
    const TerminateHandler handler;
    TerminateHandler::terminate(std::make_exception_ptr(std::runtime_error("first")));
    TerminateHandler::terminate(std::make_exception_ptr(std::runtime_error("second")));
    try {
        TerminateHandler::wait();
        ADD_FAILURE() << "wait did not rethrow";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    // The failure has been taken, but the request stays, so this wait returns at once and throws
    // nothing.
    EXPECT_NO_THROW(TerminateHandler::wait());
}

TEST(TerminateHandlerTest, TerminationSignalsRequestTerminationWithoutKillingTheProcess)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // Must exist before the signal is sent, since the default action of all three signals ends
        // the process. Each signal gets a new handler, so an earlier request cannot end the wait
        // in its place.
        const TerminateHandler handler;
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        waitEnds("the signal to end the wait");
    }
}

using Request = TerminateHandler::Request;

std::chrono::steady_clock::time_point soon()
{
    // Taken anew at each call, so that each wait has the full timeout.
    return std::chrono::steady_clock::now() + test::eventTimeout;
}

TEST(TerminateHandlerTest, AReloadRequestIsTakenOnceAndTerminationWinsOverIt)
{
    const TerminateHandler handler;
    // A deadline that has already come turns the wait into a mere check for a request.
    EXPECT_EQ(TerminateHandler::waitUntil(std::chrono::steady_clock::now()), Request::None);
    TerminateHandler::requestReload();
    TerminateHandler::requestReload();
    EXPECT_EQ(TerminateHandler::waitUntil(soon()), Request::Reload);
    EXPECT_EQ(TerminateHandler::waitUntil(std::chrono::steady_clock::now()), Request::None)
        << "two requests before the wait are one reload";
    // The reload is still pending when termination is requested, yet both waits below report
    // termination.
    TerminateHandler::requestReload();
    TerminateHandler::terminate();
    EXPECT_EQ(TerminateHandler::waitUntil(soon()), Request::Terminate);
    EXPECT_EQ(TerminateHandler::waitUntil(soon()), Request::Terminate) << "termination stays";
}

TEST(TerminateHandlerTest, AReloadRequestOfAnotherThreadEndsTheWait)
{
    const TerminateHandler handler;
    std::jthread requester([] { TerminateHandler::requestReload(); });
    EXPECT_EQ(TerminateHandler::waitUntil(soon()), Request::Reload);
}

// What the server body saw, as the service runner ran it: 0 when SIGHUP came as a reload
// request and SIGTERM as termination.
int serviceVerdict = -1;

int serviceBodyTakingSighup(int, char**)
{
    const TerminateHandler handler;
    ::kill(::getpid(), SIGHUP);
    // Takes the reload before SIGTERM is sent. With both pending termination would win, and the
    // reload would not be seen.
    const auto first = TerminateHandler::waitUntil(soon());
    ::kill(::getpid(), SIGTERM);
    const auto second = TerminateHandler::waitUntil(soon());
    serviceVerdict = first == Request::Reload && second == Request::Terminate ? 0 : 1;
    return serviceVerdict;
}

TEST(TerminateHandlerTest, AServiceTakesSighupAsAReloadRequest)
{
    char name[] = "test";
    char* argv[] = {name, nullptr};
    serviceMainFunction("test", serviceBodyTakingSighup, nullptr, nullptr, {}, 1, argv);
    // The verdict starts at -1, so a body that did not run at all fails here too.
    EXPECT_EQ(serviceVerdict, 0)
        << "SIGHUP did not come as a reload, or SIGTERM not as termination";
}

} // namespace
} // namespace vardune::service
