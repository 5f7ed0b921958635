/*
 * Measures a server while a given number of clients is held, and returns the figures as JSON.
 * level gives each event loop its share of the clients, waits until the loops' summed counters
 * show them live, and then calls memory, idle and latency in that order. The counters run on from
 * level to level, so the counts of one phase are differences between two readings. A ramp that
 * falls short returns early with the ramp's figures alone.
 */
#include "bench/loadgen/generator.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace vardune::bench {

namespace {

// Converts before subtracting, because the readings are unsigned and may shrink: from 500 down to
// 300 bytes over 100 clients gives -2.0 instead of a huge number. clients must not be 0.
double growthPerClient(std::uint64_t now, std::uint64_t before, std::size_t clients)
{
    return (static_cast<double>(now) - static_cast<double>(before)) / static_cast<double>(clients);
}

} // namespace

Json Generator::level(std::size_t clients, const Baseline& baseline)
{
    Json result = Json::object();
    result.set("clients", clients);
    const std::uint64_t failedBefore = sum(&LoopCounters::failed);
    const std::uint64_t liveBefore = sum(&LoopCounters::live);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        const std::size_t target = share(clients, i);
        loops_[i]->post([target](EventLoop& loop) { loop.holdClients(target); });
    }
    // A server that refuses clients must not be hammered with retries for minutes.
    const std::uint64_t failureLimit = failedBefore + 100 + clients / 10;
    // With 20 earlier failures and 1000 clients the limit is 20 + 100 + 100 = 220, so the 221st
    // failure gives up.
    bool gaveUp = false;
    // The condition also ends the wait when giving up, so the wait's own result is not enough;
    // gaveUp is read after waitFor has returned and keeps that case from counting as reached.
    const bool reached = waitFor(
                             "clients", clients, options_.rampTimeout,
                             [&] {
                                 gaveUp = sum(&LoopCounters::failed) > failureLimit;
                                 return gaveUp || sum(&LoopCounters::live) >= clients;
                             },
                             [&] { return sum(&LoopCounters::live); })
        && !gaveUp;
    // Only giving up sets the loops' targets back to 0; after a plain timeout they stay as posted.
    if (gaveUp) {
        for (auto& loop : loops_) {
            loop->post([](EventLoop& self) { self.holdClients(0); });
        }
    }
    const double rampSeconds = since(start);
    result.set("reached", reached);
    result.set("rampSeconds", rampSeconds);
    // Counts only the clients added by this level: going from 1000 to 3000 in 4 seconds gives 2000
    // / 4 = 500 per second.
    result.set("connectPerSecond",
        static_cast<double>(sum(&LoopCounters::live) - std::min(liveBefore, clients))
            / rampSeconds);
    result.set("failedDuringRamp", sum(&LoopCounters::failed) - failedBefore);
    if (!reached) {
        result.set("held", sum(&LoopCounters::live));
        return result;
    }
    if (options_.protocol == Protocol::Corvane || options_.monitorPort != 0) {
        // Our server answers once every listed connection has run its job, which a connection
        // does only from its main loop, that is after its registration.
        const ServerInfoResult registered = listClients(clients);
        result.set("registeredNames", registered.ok ? Json(registered.names) : Json());
    } else {
        // Without a listing there is no answer to wait for, so a fixed second gives the
        // registrations time to finish.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Idle clients, measured idle: freed memory goes back to the system within about a
    // second, as do the pages a connection's handshake took on its stack.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The memory figures go in beside the ramp's own keys, while idle and latency get an object of
    // their own.
    result.merge(memory(clients, baseline));
    // Idle first: the probes' responses and the first heartbeats, 60 s after the ramp's
    // first connections, would otherwise fall into the quiet window.
    if (options_.idleSeconds > 0 && clients == options_.idleAt) {
        result.set("idle", idle(clients));
    }
    if (options_.latencyProbes > 0) {
        result.set("serverInfo", latency(clients));
    }
    result.set("droppedSoFar", sum(&LoopCounters::dropped));
    return result;
}

// Relates the server's resident memory and the system's kernel memory to the baseline, per client.
// A failed sample leaves its keys out rather than reporting zeros.
Json Generator::memory(std::size_t clients, const Baseline& baseline)
{
    Json out = Json::object();
    const ProcessSample sample = sampleProcesses(options_.serverPids);
    if (sample.ok) {
        out.set("rssBytes", sample.rssBytes);
        // Capped so that a server below its baseline gives 0 rather than an unsigned wraparound:
        // 500,000,000 bytes now against 100,000,000 before, over 1000 clients, is 400,000 each.
        out.set("rssPerClientBytes",
            static_cast<double>(
                sample.rssBytes - std::min(sample.rssBytes, baseline.server.rssBytes))
                / static_cast<double>(clients));
        out.set("threads", sample.threads);
        out.set("descriptors", sample.descriptors);
    }
    // From the server's start (the baseline, before the first client) to this plateau. These
    // include the generator's own sockets; bench/run subtracts their share.
    const KernelMemory kernel = sampleKernelMemory();
    if (kernel.ok && baseline.kernel.ok) {
        Json perClient = Json::object();
        perClient.set("kernelStack",
            growthPerClient(kernel.kernelStackBytes, baseline.kernel.kernelStackBytes, clients));
        perClient.set("pageTables",
            growthPerClient(kernel.pageTablesBytes, baseline.kernel.pageTablesBytes, clients));
        perClient.set(
            "slab", growthPerClient(kernel.slabBytes, baseline.kernel.slabBytes, clients));
        out.set("kernelPerClientBytes", std::move(perClient));
    }
    return out;
}

// Sends the probes one after another, so they do not compete with each other. Failed ones are only
// counted and do not enter the percentiles; if all fail, names stays 0 and the percentile keys are
// missing.
Json Generator::latency(std::size_t clients)
{
    std::vector<double> milliseconds;
    std::size_t names = 0;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < options_.latencyProbes; ++i) {
        const ServerInfoResult result = listClients(clients);
        if (!result.ok) {
            ++failures;
            continue;
        }
        names = result.names;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(result.roundTrip).count());
    }
    Json out = Json::object();
    out.set("probes", milliseconds.size());
    out.set("failures", failures);
    out.set("names", names);
    if (!milliseconds.empty()) {
        std::sort(milliseconds.begin(), milliseconds.end());
        // Takes the nearest rank from the sorted times: of 20 samples, p50 is rank 10 at index 9,
        // and p99 is ceil(19.8) = 20, the largest. The clamp needs at least one sample, which the
        // test above ensures.
        auto percentile = [&](double p) {
            const auto rank
                = static_cast<std::size_t>(std::ceil(p * static_cast<double>(milliseconds.size())));
            return milliseconds[std::clamp<std::size_t>(rank, 1, milliseconds.size()) - 1];
        };
        out.set("p50Ms", percentile(0.50));
        out.set("p99Ms", percentile(0.99));
        out.set("maxMs", milliseconds.back());
    }
    return out;
}

Json Generator::idle(std::size_t clients)
{
    // Let the ramp's last handshakes and probes finish on the server's side.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Read before the first process sample, and again after the second, so the heartbeat counts
    // span slightly more than the CPU figures.
    const std::uint64_t heartbeatsIn = sum(&LoopCounters::heartbeatsReceived);
    const std::uint64_t heartbeatsOut = sum(&LoopCounters::heartbeatsSent);
    const ProcessSample before = sampleProcesses(options_.serverPids);
    const auto start = Clock::now();
    if (options_.progress) {
        std::cerr << "loadgen: idle for " << options_.idleSeconds << " s with " << clients
                  << " clients\n";
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.idleSeconds));
    const ProcessSample after = sampleProcesses(options_.serverPids);
    const double elapsed = since(start);
    Json out = Json::object();
    out.set("seconds", elapsed);
    if (before.ok && after.ok) {
        out.set("cpuSeconds", after.cpuSeconds - before.cpuSeconds);
        // Divides by the measured time, since a sleep can overrun. 3 CPU seconds in 60 give 5
        // percent; several busy cores can exceed 100.
        out.set("cpuPercentOfOneCore", 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
    }
    out.set("heartbeatsFromServer", sum(&LoopCounters::heartbeatsReceived) - heartbeatsIn);
    out.set("heartbeatsToServer", sum(&LoopCounters::heartbeatsSent) - heartbeatsOut);
    if (options_.protocol == Protocol::Corvane || options_.monitorPort != 0) {
        // Asked only after the second sample, so that the server's work for the listing stays out
        // of the CPU figures.
        const ServerInfoResult registered = listClients(clients);
        out.set("registeredNamesAfter", registered.ok ? Json(registered.names) : Json());
    }
    return out;
}

} // namespace vardune::bench
