#pragma once

#include "bench/loadgen/event_loop.h"
#include "bench/loadgen/options.h"
#include "bench/loadgen/report.h"
#include "bench/loadgen/samples.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vardune::bench {

double since(Clock::time_point start);

// Runs the event loops and the measurements the options ask for, one after the other, and
// reports them as one JSON object. The measurements live in files of their own: the handshake
// rate, the capacity levels (memory, idle cost, server-information latency), the reconnect
// storm and the shutdown.
class Generator {
public:
    explicit Generator(const Options& options);
    ~Generator();
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    Json run();

private:
    struct Baseline {
        ProcessSample server;
        KernelMemory kernel;
    };

    std::uint64_t sum(std::atomic<std::uint64_t> LoopCounters::*counter) const;
    Json errors() const;
    // Loop `index`'s part of `total`.
    std::size_t share(std::size_t total, std::size_t index) const;
    void progress(const std::string& label, std::size_t goal, std::uint64_t done, double rate);

    // Waits until `done` holds, showing progress about once a second; false on timeout.
    template <typename Done, typename Count>
    bool waitFor(const std::string& label, std::size_t goal, double timeout, Done done, Count count)
    {
        const auto start = Clock::now();
        auto lastReport = start;
        std::uint64_t lastCount = count();
        while (!done()) {
            if (since(start) > timeout) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (Clock::now() - lastReport >= std::chrono::seconds(1)) {
                const std::uint64_t now = count();
                progress(
                    label, goal, now, static_cast<double>(now - lastCount) / since(lastReport));
                lastCount = now;
                lastReport = Clock::now();
            }
        }
        return true;
    }

    // The server's list of its clients: its own server information, or the second peer's
    // connection list from its monitoring port.
    ServerInfoResult listClients(std::size_t clients);

    Json handshakeRate();
    Json level(std::size_t clients, const Baseline& baseline);
    Json memory(std::size_t clients, const Baseline& baseline);
    Json latency(std::size_t clients);
    Json idle(std::size_t clients);
    Json storm();
    Json shutdown();

    Options options_;
    SslCtxPtr context_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::jthread> threads_;
};

} // namespace vardune::bench
