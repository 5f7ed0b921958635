/*
 * Measures how long the server takes to exit after SIGTERM and how many clients see their
 * connection closed. The counters are read before the signal so that later drops can be told
 * apart. It ends the server, so it has to be the last measurement of a run.
 */
#include "bench/loadgen/generator.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace vardune::bench {

Json Generator::shutdown()
{
    for (auto& loop : loops_) {
        loop->post([](EventLoop& self) { self.holdClients(0); });
    }
    const std::uint64_t droppedBefore = sum(&LoopCounters::dropped);
    const std::uint64_t live = sum(&LoopCounters::live);
    Json out = Json::object();
    out.set("clients", live);
    // Opened before the signal so that the exit can't be missed. A pidfd becomes readable when the
    // process ends, and unlike waitpid() it works for a process that is not a child.
    UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, options_.serverPids.front(), 0)));
    if (!process) {
        out.set("error", std::string("pidfd_open: ") + std::strerror(errno));
        return out;
    }
    const auto start = Clock::now();
    if (kill(options_.serverPids.front(), SIGTERM) != 0) {
        out.set("error", std::string("kill: ") + std::strerror(errno));
        return out;
    }
    pollfd exited {process.get(), POLLIN, 0};
    const int ready = poll(&exited, 1, 60'000);
    const double elapsed = since(start);
    // Null when the server is still running after 60 seconds.
    out.set("exitSeconds", ready == 1 ? Json(elapsed) : Json());
    // The loops may notice the closed connections a little after the exit, so they get up to 5
    // seconds; the exit time is already taken and not affected.
    waitFor(
        "closed by the server", live, 5, [&] { return sum(&LoopCounters::live) == 0; },
        [&] { return sum(&LoopCounters::dropped) - droppedBefore; });
    out.set("closedByServer", sum(&LoopCounters::dropped) - droppedBefore);
    return out;
}

} // namespace vardune::bench
