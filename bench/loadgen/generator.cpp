/*
 * Runs the event loops on a thread each and drives them from the calling thread, which hands work
 * over with post() and reads progress back from the loops' atomic counters. The constructor builds
 * the loops and starts their threads. run() then takes the measurements in a fixed order,
 * handshake rate, baseline, levels, storm and shutdown, so that the baseline precedes the first
 * level and the server is stopped last. The destructor stops and joins the threads before the
 * loops go away.
 */
#include "bench/loadgen/generator.h"

#include "bench/loadgen/nats_monitor.h"

#include <arpa/inet.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>

namespace vardune::bench {

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Generator::Generator(const Options& options)
    : options_(options)
    , context_(makeClientContext())
{
    LoopSettings settings;
    settings.server.sin_family = AF_INET;
    settings.server.sin_port = htons(options.port);
    if (inet_pton(AF_INET, options.host.c_str(), &settings.server.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + options.host);
    }
    for (unsigned i = 0; i < options.sources; ++i) {
        in_addr source {};
        // The addition is done in host order and carries across octets: i = 254 gives 0x7F000100,
        // which is 127.0.1.0.
        source.s_addr = htonl(0x7F000002 + i); // 127.0.0.2, 127.0.0.3, ...
        settings.sources.push_back(source);
    }
    settings.protocol = options.protocol;
    settings.heartbeatInterval = std::chrono::seconds(options.heartbeatSeconds);
    settings.maxInflight = options.maxInflight;
    settings.nameLength = options.nameLength;
    for (unsigned i = 0; i < options.threads; ++i) {
        loops_.push_back(std::make_unique<EventLoop>(settings, context_.get(), i));
    }
    // Threads start only once loops_ is complete, because each closure keeps a reference to its
    // element and a growing vector would move the elements.
    for (auto& loop : loops_) {
        threads_.emplace_back([&loop](std::stop_token stop) {
            try {
                loop->run(stop);
            } catch (const std::exception& error) {
                std::cerr << "loadgen: event loop failed: " << error.what() << "\n";
                // Ends the whole process with status 2 at once, without destructors, since the
                // main thread may be waiting on counters that this loop would no longer advance.
                // An exception leaving the thread function would call std::terminate instead.
                std::_Exit(2);
            }
        });
    }
}

Generator::~Generator()
{
    // Every loop is told to stop before the first join, so they wind down side by side. Leaving it
    // to the jthread destructors would stop and join them one after the other.
    for (auto& thread : threads_) {
        thread.request_stop();
    }
    // Joins the threads, so none still uses loops_ or context_ when those are destroyed.
    threads_.clear();
}

Json Generator::run()
{
    Json report = Json::object();
    report.set("protocol", protocolName(options_.protocol));
    report.set("threads", options_.threads);
    report.set("sources", options_.sources);
    if (options_.handshakeSeconds > 0) {
        report.set("handshake", handshakeRate());
    }
    if (!options_.levels.empty()) {
        // Taken after the handshake measurement and before any level, so it is the figure the
        // levels are compared with. Without server pids the sample is not ok and the baseline
        // members are left out of the report.
        const Baseline baseline {sampleProcesses(options_.serverPids), sampleKernelMemory()};
        if (baseline.server.ok) {
            report.set("baselineRssBytes", baseline.server.rssBytes);
            report.set("baselineThreads", baseline.server.threads);
            report.set("baselineDescriptors", baseline.server.descriptors);
        }
        Json levels = Json::array();
        for (const std::size_t clients : options_.levels) {
            levels.push(level(clients, baseline));
        }
        report.set("levels", std::move(levels));
        if (options_.storm > 0) {
            report.set("storm", storm());
        }
        if (options_.shutdown) {
            report.set("shutdown", shutdown());
        }
    }
    // These totals cover the whole run, all measurements together, and are read before closeAll()
    // is posted.
    report.set("dropped", sum(&LoopCounters::dropped));
    report.set("failed", sum(&LoopCounters::failed));
    report.set("heartbeatsReceived", sum(&LoopCounters::heartbeatsReceived));
    report.set("heartbeatsSent", sum(&LoopCounters::heartbeatsSent));
    report.set("pingsAnswered", sum(&LoopCounters::pingsAnswered));
    report.set("errors", errors());
    for (auto& loop : loops_) {
        loop->post([](EventLoop& self) { self.closeAll(); });
    }
    return report;
}

// The argument is a pointer to member, so one function serves every counter. The loops keep
// running while it adds, so the total is not a snapshot of a single instant.
std::uint64_t Generator::sum(std::atomic<std::uint64_t> LoopCounters::*counter) const
{
    std::uint64_t total = 0;
    for (const auto& loop : loops_) {
        total += (loop->counters().*counter).load(std::memory_order_relaxed);
    }
    return total;
}

// Merges by text: if two loops hold the same text 3 and 4 times, the report has one member with 7.
// The map also puts the texts in sorted order.
Json Generator::errors() const
{
    std::map<std::string, std::uint64_t> merged;
    for (const auto& loop : loops_) {
        for (const auto& [text, count] : loop->errors()) {
            merged[text] += count;
        }
    }
    Json out = Json::object();
    for (const auto& [text, count] : merged) {
        out.set(text, count);
    }
    return out;
}

// The first total % size loops take one more, so the parts add up to total: 10 over 4 loops gives
// 3, 3, 2, 2. Needs at least one loop, which parseOptions() ensures by keeping threads at 1 or
// more.
std::size_t Generator::share(std::size_t total, std::size_t index) const
{
    return total / loops_.size() + (index < total % loops_.size() ? 1 : 0);
}

void Generator::progress(
    const std::string& label, std::size_t goal, std::uint64_t done, double rate)
{
    if (!options_.progress) {
        return;
    }
    std::fprintf(stderr, "loadgen: %s %llu/%zu, in flight %llu, failed %llu, %.0f/s\n",
        label.c_str(), static_cast<unsigned long long>(done), goal,
        static_cast<unsigned long long>(sum(&LoopCounters::inflight)),
        static_cast<unsigned long long>(sum(&LoopCounters::failed)), rate);
}

ServerInfoResult Generator::listClients(std::size_t clients)
{
    if (options_.protocol == Protocol::Nats) {
        return listConnections(options_.host, options_.monitorPort, clients);
    }
    // Shared with the callback because that may run after the wait below has given up; the promise
    // must then still exist to take the late result.
    auto promise = std::make_shared<std::promise<ServerInfoResult>>();
    auto future = promise->get_future();
    loops_.front()->post([promise](EventLoop& loop) {
        loop.requestServerInfo(
            [promise](const ServerInfoResult& result) { promise->set_value(result); });
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return ServerInfoResult {};
    }
    return future.get();
}

} // namespace vardune::bench
