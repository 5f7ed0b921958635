#include "utils/terminate_handler.h"

#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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
        TerminateHandler::terminate(); // one more try to release the waiter
    }
    ASSERT_TRUE(ended);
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
    EXPECT_NO_THROW(TerminateHandler::wait());
}

TEST(TerminateHandlerTest, TerminationSignalsRequestTerminationWithoutKillingTheProcess)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const TerminateHandler handler;
        ASSERT_EQ(::kill(::getpid(), signal), 0);
        waitEnds("the signal to end the wait");
    }
}

} // namespace
} // namespace vardune::service
