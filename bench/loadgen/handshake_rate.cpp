/*
 * Measures how many handshakes per second the server completes while the loops keep a fixed number
 * of them going. The loops churn for the whole time and only the churned counter is compared at
 * the two ends of a window, so the start and the end of the load stay out of the rate. Server CPU
 * time is sampled around the same window when the processes can be read.
 */
#include "bench/loadgen/generator.h"

namespace vardune::bench {

Json Generator::handshakeRate()
{
    // Taken before the load starts, so "failed" also covers the warm-up second and the draining,
    // unlike "completed", which covers the window alone.
    const std::uint64_t failedBefore = sum(&LoopCounters::failed);
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        const std::size_t concurrency = share(options_.concurrency, i);
        loops_[i]->post([concurrency](EventLoop& loop) { loop.churn(concurrency); });
    }
    // The first second fills the pipelines; it is not measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before = sum(&LoopCounters::churned);
    const ProcessSample serverBefore = sampleProcesses(options_.serverPids);
    const auto start = Clock::now();
    auto lastReport = start;
    std::uint64_t lastCount = before;
    while (since(start) < options_.handshakeSeconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Clock::now() - lastReport >= std::chrono::seconds(1)) {
            const std::uint64_t now = sum(&LoopCounters::churned);
            // There is no target count here, hence the goal of 0.
            progress("handshakes", 0, now - before,
                static_cast<double>(now - lastCount) / since(lastReport));
            lastCount = now;
            lastReport = Clock::now();
        }
    }
    // Read before the loops are told to stop. With 5000 before and 25000 now, 20000 were
    // completed; over 10 seconds that is 2000 per second.
    const std::uint64_t completed = sum(&LoopCounters::churned) - before;
    // The sleep in the loop can overshoot the requested time, so the rate divides by the time that
    // really passed.
    const double elapsed = since(start);
    const ProcessSample serverAfter = sampleProcesses(options_.serverPids);
    for (auto& loop : loops_) {
        loop->post([](EventLoop& self) { self.churn(0); });
    }
    // Lets the open handshakes finish so that they don't weigh on the baseline run() samples next.
    // The outcome is not checked: after 20 seconds the measurement goes on regardless.
    waitFor(
        "draining", 0, 20, [&] { return sum(&LoopCounters::inflight) == 0; },
        [&] { return sum(&LoopCounters::inflight); });
    Json result = Json::object();
    result.set("seconds", elapsed);
    result.set("concurrency", options_.concurrency);
    result.set("completed", completed);
    result.set("perSecond", static_cast<double>(completed) / elapsed);
    if (serverBefore.ok && serverAfter.ok) {
        // Handshakes per second of server CPU: the fair figure for a server that cannot use
        // all its cores (a single-threaded one) or that waits on round trips.
        const double cpu = serverAfter.cpuSeconds - serverBefore.cpuSeconds;
        result.set("serverCpuSeconds", cpu);
        // CPU time advances in clock ticks, so a short or quiet window can show a difference of 0;
        // the figure is then null instead of a division by zero.
        result.set(
            "perServerCpuSecond", cpu > 0 ? Json(static_cast<double>(completed) / cpu) : Json());
    }
    result.set("failed", sum(&LoopCounters::failed) - failedBefore);
    return result;
}

} // namespace vardune::bench
