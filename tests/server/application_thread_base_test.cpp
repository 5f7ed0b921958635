#include "server/application_thread_base.h"

#include "utils/condition_variable.h"
#include "utils/terminate_handler.h"

#include <gtest/gtest.h>

#include <functional>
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
    TestThread* self = nullptr;
    TestThread thread([&](std::stop_token stopToken) {
        lockFree::ConditionVariable::Tracker tracker;
        while (!stopToken.stop_requested()) {
            self->woken.wait(tracker);
        }
    });
    self = &thread;
    thread.start();
    thread.requestStop();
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
    try {
        service::TerminateHandler::wait();
        FAIL() << "the wait did not rethrow the thread's exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "thread failed");
    }
    thread.join();
}

} // namespace
} // namespace vardune::server
