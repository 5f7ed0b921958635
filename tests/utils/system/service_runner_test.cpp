/*
 * Runs server bodies through the service runner and checks the exit code, the messages sent to the
 * notification socket and the logged failure. The runner takes the service path when NOTIFY_SOCKET
 * is set, which the fake socket does for its lifetime. Control then goes from tryRunAsService to
 * serviceMain and on to the function held in the global body, so each test must set that variable
 * before it starts the run.
 */
#include "utils/system/service_runner.h"

#include "utils/base/unique_fd.h"
#include "utils/system/terminate_handler.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vardune::service {
namespace {

// A datagram socket standing in for systemd's notification socket.
class FakeNotifySocket {
public:
    FakeNotifySocket()
        : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The abstract namespace: nothing to clean up, and no collision between test runs.
        const std::string name = "corvane-notify-" + std::to_string(::getpid());
        // An abstract address starts with a zero byte, so the name goes in from the second byte on
        // and the first keeps its zero.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        // Counts that zero byte and the name but not the rest of sun_path, because each byte
        // within the length is part of an abstract name.
        const auto length
            = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("cannot bind the notification socket");
        }
        ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    }

    ~FakeNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

    std::vector<std::string> received()
    {
        std::vector<std::string> messages;
        char buffer[512];
        ssize_t size;
        // The socket is non-blocking, so with no datagram left recv returns -1 and the loop ends
        // instead of waiting. Each datagram becomes one string.
        while ((size = ::recv(socket_.get(), buffer, sizeof buffer, 0)) > 0) {
            messages.emplace_back(buffer, static_cast<std::size_t>(size));
        }
        return messages;
    }

private:
    UniqueFd socket_;
};

const core::Uuid provider {};
const EventDescriptor errorEvent = [] {
    EventDescriptor event;
    event.id = 3;
    event.level = 1;
    return event;
}();
// The stop timeout is in units of 100 ns: 100000000 of them are 10 s, which the stopping message
// carries as 10000000 microseconds.
constexpr ServiceOptions options {.startTimeout = 0, .stopTimeout = 100000000};

int serverBody(int argc, char** argv)
{
    // Exit code 2 shows that the arguments did not arrive as runAsService passed them; 7 shows a
    // complete run.
    if (argc != 2 || std::string(argv[1]) != "-Config") {
        return 2;
    }
    notifyReady();
    TerminateHandler::terminate();
    return 7;
}

int failingServerBody(int, char**)
{
    throw std::runtime_error("runner saw this");
}

MainFunction body = serverBody;

// A plain function with no captures, so the body to run has to come from the global variable.
void serviceMain(std::uint32_t argc, char** argv)
{
    serviceMainFunction("CorvaneTest", body, &provider, &errorEvent, options, argc, argv);
}

std::optional<int> runAsService()
{
    char program[] = "CorvaneServer";
    char option[] = "-Config";
    char* argv[] = {program, option, nullptr};
    return tryRunAsService("CorvaneTest", serviceMain, &provider, &errorEvent, options, 2, argv);
}

TEST(ServiceRunnerTest, RunsInTheConsoleWithoutANotifySocket)
{
    ::unsetenv("NOTIFY_SOCKET");
    // The empty result means that the caller has to run the server itself. A body that throws
    // shows up any attempt to run it here.
    body = [](int, char**) -> int { throw std::logic_error("must not run"); };
    EXPECT_EQ(runAsService(), std::nullopt);
}

TEST(ServiceRunnerTest, ReportsReadyAndStoppingAndReturnsTheBodysExitCode)
{
    const TerminateHandler handler;
    FakeNotifySocket notifySocket;
    body = serverBody;
    EXPECT_EQ(runAsService(), 7);
    EXPECT_EQ(notifySocket.received(),
        (std::vector<std::string> {"READY=1", "STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000"}));
    // Once the service body has returned, nothing more is reported.
    notifyReady();
    // The first call to received emptied the socket, so only a message sent by the late
    // notifyReady could turn up.
    EXPECT_TRUE(notifySocket.received().empty());
}

TEST(ServiceRunnerTest, FailureOfTheBodyIsLoggedAndGivesExitCodeOne)
{
    // Needed although its messages are not read: without it tryRunAsService would return before
    // running the body.
    FakeNotifySocket notifySocket;
    std::vector<LogEntry> entries;
    const ScopedLogSink sink([&](const LogEntry& entry) { entries.push_back(entry); });
    body = failingServerBody;
    EXPECT_EQ(runAsService(), 1);
    ASSERT_EQ(entries.size(), 1u);
    // The id of errorEvent, which was handed to the runner for failures.
    EXPECT_EQ(entries[0].event.id, 3);
    EXPECT_EQ(entries[0].message, "runner saw this");
}

} // namespace
} // namespace vardune::service
