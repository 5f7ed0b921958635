/*
 * Checks that an Application is reachable as the global instance exactly while it lives, and that
 * a second one is refused meanwhile. expectLogicError compares the whole message, so rewording one
 * in the application means changing it here too.
 */
#include "app/application.h"

#include "app/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace vardune::app {
namespace {

void expectLogicError(const auto& action, const char* text)
{
    try {
        action();
        // Reached only when the action returned normally. An exception of another type passes
        // through and fails the test in GoogleTest.
        ADD_FAILURE() << "no std::logic_error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), text);
    }
}

TEST(ApplicationTest, IsTheInstanceFromConstructionToDestruction)
{
    const CommandLine commandLine;
    const auto instance = [] { Application::instance(); };
    expectLogicError(instance, "global application object has not been initialized");
    {
        Application application(commandLine);
        EXPECT_EQ(&Application::instance(), &application);
        EXPECT_EQ(&Application::instance().commandLine(), &commandLine);
    }
    expectLogicError(instance, "global application object has not been initialized");
}

TEST(ApplicationTest, SecondApplicationIsRefusedAndLeavesTheFirstInPlace)
{
    const CommandLine commandLine;
    // The optional lets the first application be destroyed mid-test, to show that the place is
    // then free for a third.
    std::optional<Application> first(std::in_place, commandLine);
    expectLogicError([&] { Application second(commandLine); },
        "global application object has already been initialized");
    EXPECT_EQ(&Application::instance(), &*first);
    first.reset();
    Application third(commandLine);
    EXPECT_EQ(&Application::instance(), &third);
}

} // namespace
} // namespace vardune::app
