#include "utils/terminate_handler.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace vardune::service {
namespace {

TEST(TerminateHandlerTest, WaitEndsWhenAnotherThreadRequestsTermination)
{
    const TerminateHandler handler;
    std::jthread requester([] { TerminateHandler::terminate(); });
    TerminateHandler::wait();
    // The request stays: a later wait does not block.
    TerminateHandler::wait();
}

TEST(TerminateHandlerTest, EachHandlerStartsWithoutARequest)
{
    {
        const TerminateHandler handler;
        TerminateHandler::terminate(std::make_exception_ptr(std::runtime_error("old")));
    }
    const TerminateHandler handler;
    std::jthread requester([] { TerminateHandler::terminate(); });
    EXPECT_NO_THROW(TerminateHandler::wait());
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
        TerminateHandler::wait();
    }
}

} // namespace
} // namespace vardune::service
