/*
 * Pins how ApplicationThreadBase stops and fails, using a subclass whose body each test supplies.
 * A stop request has to reach the body through its token and through wakeUp(), and an exception
 * that leaves the body has to come out of TerminateHandler::wait() on the waiting thread.
 */
#include "server/application_thread_base.h"

#include "tests/support/bounded_wait.h"
#include "utils/system/terminate_handler.h"
#include "utils/thread/condition_variable.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

namespace vardune::server {
namespace {

class TestThread : public ApplicationThreadBase {
public:
    explicit TestThread(std::function<void(std::stop_token)> body)
        : body_(std::move(body))
    {
    }
    // Stops and joins here, while body_ and woken still exist and run() and wakeUp() still resolve
    // to this class. The tests have joined already by then, so a repeated stop and join must do
    // nothing.
    ~TestThread() override
    {
        requestStop();
        join();
    }
    void run(std::stop_token stopToken) override { body_(std::move(stopToken)); }

    lockFree::ConditionVariable woken;

protected:
    void wakeUp() override { woken.notify_all(); }

private:
    std::function<void(std::stop_token)> body_;
};

TEST(ApplicationThreadBaseTest, RequestStopSetsTheTokenAndWakesTheThread)
{
    // The body needs the object that is constructed from it, so it goes through this pointer,
    // which is set before start().
    TestThread* self = nullptr;
    std::promise<void> stopSeen;
    TestThread thread([&](std::stop_token stopToken) {
        lockFree::ConditionVariable::Tracker tracker;
        // If the stop comes before the first check, the loop is skipped and nothing waits.
        while (!stopToken.stop_requested()) {
            self->woken.wait(tracker);
        }
        stopSeen.set_value();
    });
    self = &thread;
    const auto seen = stopSeen.get_future();
    thread.start();
    thread.requestStop();
    EXPECT_TRUE(test::becomesReady(seen, "the woken thread to see its stop request"));
    thread.join();
}

TEST(ApplicationThreadBaseTest, StopAndJoinOfAThreadThatNeverStartedDoNothing)
{
    bool ran = false;
    TestThread thread([&](std::stop_token) { ran = true; });
    thread.requestStop();
    thread.join();
    EXPECT_FALSE(ran);
}

TEST(ApplicationThreadBaseTest, EscapingExceptionRequestsTerminationWithThatException)
{
    service::TerminateHandler handler;
    TestThread thread([](std::stop_token) { throw std::runtime_error("thread failed"); });
    thread.start();
    std::exception_ptr rethrown;
    try {
        service::TerminateHandler::wait();
    } catch (...) {
        rethrown = std::current_exception();
    }
    // Joined before the exception is looked at, so that the failed thread has dropped its
    // reference: libstdc++ counts exception references in code the thread sanitizer does
    // not see, and it would take the thread's release for a race with our read.
    thread.join();
    // Fatal, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(rethrown) << "the wait did not rethrow the thread's exception";
    try {
        // An exception of another type is not caught below and fails the test.
        std::rethrow_exception(rethrown);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "thread failed");
    }
}

} // namespace
} // namespace vardune::server
