#include "bench/loadgen/event_loop.h"
#include "bench/loadgen/report.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

namespace vardune::bench {

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    unsigned sources = 8;
    Protocol protocol = Protocol::Corvane;
    std::vector<pid_t> serverPids; // figures are summed over these processes
    unsigned heartbeatSeconds = 60;
    std::size_t maxInflight = 64;
    std::size_t nameLength = 0;
    double handshakeSeconds = 0;
    std::size_t concurrency = 64;
    std::vector<std::size_t> levels;
    std::size_t latencyProbes = 0;
    double idleSeconds = 0;
    std::size_t idleAt = 0;
    std::size_t storm = 0;
    bool shutdown = false;
    double rampTimeout = 300;
    bool progress = true;
};

[[noreturn]] void usage(const std::string& fault)
{
    std::cerr << "loadgen: " << fault << "\n"
              << "usage: loadgen --port P [--host A] [--threads T] [--sources S]\n"
                 "  [--protocol corvane|mqtt|tls] [--server-pid PID]... [--heartbeat-interval S]\n"
                 "  [--max-inflight M] [--name-length L] [--quiet]\n"
                 "  [--handshake-rate SECONDS [--concurrency C]]\n"
                 "  [--clients N[,N...] [--latency K] [--idle SECONDS [--idle-at N]]\n"
                 "   [--storm R] [--shutdown] [--ramp-timeout SECONDS]]\n";
    std::exit(2);
}

std::uint64_t number(const std::string& text, const std::string& option)
{
    std::size_t end = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &end);
    } catch (const std::exception&) {
        end = 0;
    }
    if (end == 0 || end != text.size()) {
        usage("bad number for " + option + ": " + text);
    }
    return value;
}

double seconds(const std::string& text, const std::string& option)
{
    std::size_t end = 0;
    double value = 0;
    try {
        value = std::stod(text, &end);
    } catch (const std::exception&) {
        end = 0;
    }
    if (end == 0 || end != text.size() || value < 0) {
        usage("bad duration for " + option + ": " + text);
    }
    return value;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(option + " needs a value");
            }
            return argv[++i];
        };
        if (option == "--host") {
            options.host = value();
        } else if (option == "--port") {
            options.port = static_cast<std::uint16_t>(number(value(), option));
        } else if (option == "--threads") {
            options.threads
                = static_cast<unsigned>(std::max<std::uint64_t>(1, number(value(), option)));
        } else if (option == "--sources") {
            options.sources = static_cast<unsigned>(number(value(), option));
        } else if (option == "--protocol") {
            const std::string name = value();
            if (name == "corvane") {
                options.protocol = Protocol::Corvane;
            } else if (name == "mqtt") {
                options.protocol = Protocol::Mqtt;
            } else if (name == "tls") {
                options.protocol = Protocol::TlsOnly;
            } else {
                usage("unknown protocol " + name);
            }
        } else if (option == "--server-pid") {
            options.serverPids.push_back(static_cast<pid_t>(number(value(), option)));
        } else if (option == "--heartbeat-interval") {
            options.heartbeatSeconds = static_cast<unsigned>(number(value(), option));
        } else if (option == "--name-length") {
            options.nameLength = number(value(), option);
        } else if (option == "--max-inflight") {
            options.maxInflight = std::max<std::uint64_t>(1, number(value(), option));
        } else if (option == "--handshake-rate") {
            options.handshakeSeconds = seconds(value(), option);
        } else if (option == "--concurrency") {
            options.concurrency = number(value(), option);
        } else if (option == "--clients") {
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                options.levels.push_back(number(item, option));
            }
        } else if (option == "--latency") {
            options.latencyProbes = number(value(), option);
        } else if (option == "--idle") {
            options.idleSeconds = seconds(value(), option);
        } else if (option == "--idle-at") {
            options.idleAt = number(value(), option);
        } else if (option == "--storm") {
            options.storm = number(value(), option);
        } else if (option == "--shutdown") {
            options.shutdown = true;
        } else if (option == "--ramp-timeout") {
            options.rampTimeout = seconds(value(), option);
        } else if (option == "--quiet") {
            options.progress = false;
        } else {
            usage("unknown option " + option);
        }
    }
    if (options.port == 0) {
        usage("--port is required");
    }
    if (options.handshakeSeconds == 0 && options.levels.empty()) {
        usage("nothing to do: give --handshake-rate or --clients");
    }
    if ((options.storm > 0 || options.latencyProbes > 0) && options.protocol != Protocol::Corvane) {
        usage("--storm and --latency need the server's own protocol");
    }
    if ((options.storm > 0 || options.idleSeconds > 0 || options.latencyProbes > 0
            || options.shutdown)
        && options.levels.empty()) {
        usage("--latency, --idle, --storm and --shutdown need --clients");
    }
    if (options.shutdown && options.serverPids.size() != 1) {
        usage("--shutdown needs one --server-pid");
    }
    if (options.idleSeconds > 0 && options.idleAt == 0) {
        options.idleAt = options.levels.back();
    }
    return options;
}

// One descriptor per client, and the server may be a yardstick that holds many.
void raiseOpenFileLimit(std::size_t needed)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(needed) + 1024;
    if (limit.rlim_cur >= wanted) {
        return;
    }
    rlimit raised {std::max(wanted, limit.rlim_cur), std::max(wanted, limit.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        raised = {limit.rlim_max, limit.rlim_max};
        setrlimit(RLIMIT_NOFILE, &raised);
        std::cerr << "loadgen: open-file limit is " << limit.rlim_max << ", below " << wanted
                  << " needed\n";
    }
}

struct ProcessSample {
    bool ok = false;
    std::uint64_t rssBytes = 0;
    std::uint64_t threads = 0;
    std::uint64_t descriptors = 0;
    double cpuSeconds = 0;
};

ProcessSample sampleOneProcess(pid_t pid)
{
    ProcessSample sample;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rssBytes = std::stoull(line.substr(6)) * 1024;
        } else if (line.rfind("Threads:", 0) == 0) {
            sample.threads = std::stoull(line.substr(8));
        }
    }
    std::error_code ignored;
    for (auto it
         = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        ++sample.descriptors;
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return sample;
    }
    // After the command name: state is field 3, utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stoull(field);
        }
    }
    sample.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    sample.ok = true;
    return sample;
}

ProcessSample sampleProcesses(const std::vector<pid_t>& pids)
{
    ProcessSample total;
    for (const pid_t pid : pids) {
        const ProcessSample sample = sampleOneProcess(pid);
        if (!sample.ok) {
            return ProcessSample {};
        }
        total.ok = true;
        total.rssBytes += sample.rssBytes;
        total.threads += sample.threads;
        total.descriptors += sample.descriptors;
        total.cpuSeconds += sample.cpuSeconds;
    }
    return total;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Generator {
public:
    explicit Generator(const Options& options)
        : options_(options)
        , context_(makeClientContext())
    {
        LoopSettings settings;
        settings.server.sin_family = AF_INET;
        settings.server.sin_port = htons(options.port);
        if (inet_pton(AF_INET, options.host.c_str(), &settings.server.sin_addr) != 1) {
            usage("not an IPv4 address: " + options.host);
        }
        for (unsigned i = 0; i < options.sources; ++i) {
            in_addr source {};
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
        for (auto& loop : loops_) {
            threads_.emplace_back([&loop](std::stop_token stop) {
                try {
                    loop->run(stop);
                } catch (const std::exception& error) {
                    std::cerr << "loadgen: event loop failed: " << error.what() << "\n";
                    std::_Exit(2);
                }
            });
        }
    }

    ~Generator()
    {
        for (auto& thread : threads_) {
            thread.request_stop();
        }
        threads_.clear();
    }

    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    Json run()
    {
        Json report = Json::object();
        report.set("protocol",
            options_.protocol == Protocol::Corvane    ? "corvane"
                : options_.protocol == Protocol::Mqtt ? "mqtt"
                                                      : "tls");
        report.set("threads", options_.threads);
        report.set("sources", options_.sources);
        if (options_.handshakeSeconds > 0) {
            report.set("handshake", handshakeRate());
        }
        if (!options_.levels.empty()) {
            const ProcessSample baseline = sampleProcesses(options_.serverPids);
            if (baseline.ok) {
                report.set("baselineRssBytes", baseline.rssBytes);
                report.set("baselineThreads", baseline.threads);
                report.set("baselineDescriptors", baseline.descriptors);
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

private:
    std::uint64_t sum(std::atomic<std::uint64_t> LoopCounters::*counter) const
    {
        std::uint64_t total = 0;
        for (const auto& loop : loops_) {
            total += (loop->counters().*counter).load(std::memory_order_relaxed);
        }
        return total;
    }

    Json errors() const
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

    std::size_t share(std::size_t total, std::size_t index) const
    {
        return total / loops_.size() + (index < total % loops_.size() ? 1 : 0);
    }

    void progress(const std::string& label, std::size_t goal, std::uint64_t done, double rate)
    {
        if (!options_.progress) {
            return;
        }
        std::fprintf(stderr, "loadgen: %s %llu/%zu, in flight %llu, failed %llu, %.0f/s\n",
            label.c_str(), static_cast<unsigned long long>(done), goal,
            static_cast<unsigned long long>(sum(&LoopCounters::inflight)),
            static_cast<unsigned long long>(sum(&LoopCounters::failed)), rate);
    }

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

    ServerInfoResult serverInfo()
    {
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

    Json handshakeRate()
    {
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
                progress("handshakes", 0, now - before,
                    static_cast<double>(now - lastCount) / since(lastReport));
                lastCount = now;
                lastReport = Clock::now();
            }
        }
        const std::uint64_t completed = sum(&LoopCounters::churned) - before;
        const double elapsed = since(start);
        const ProcessSample serverAfter = sampleProcesses(options_.serverPids);
        for (auto& loop : loops_) {
            loop->post([](EventLoop& self) { self.churn(0); });
        }
        waitFor(
            "draining", 0, 20, [&] { return sum(&LoopCounters::inflight) == 0; },
            [&] { return sum(&LoopCounters::inflight); });
        Json result = Json::object();
        result.set("seconds", elapsed);
        result.set("concurrency", options_.concurrency);
        result.set("completed", completed);
        result.set("perSecond", static_cast<double>(completed) / elapsed);
        if (serverBefore.ok && serverAfter.ok) {
            // Handshakes per second of server CPU: the fair figure for a server that cannot
            // use all its cores (a single-threaded one) or that waits on round trips.
            const double cpu = serverAfter.cpuSeconds - serverBefore.cpuSeconds;
            result.set("serverCpuSeconds", cpu);
            result.set("perServerCpuSecond",
                cpu > 0 ? Json(static_cast<double>(completed) / cpu) : Json());
        }
        result.set("failed", sum(&LoopCounters::failed) - failedBefore);
        return result;
    }

    Json level(std::size_t clients, const ProcessSample& baseline)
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
        bool gaveUp = false;
        const bool reached = waitFor(
                                 "clients", clients, options_.rampTimeout,
                                 [&] {
                                     gaveUp = sum(&LoopCounters::failed) > failureLimit;
                                     return gaveUp || sum(&LoopCounters::live) >= clients;
                                 },
                                 [&] { return sum(&LoopCounters::live); })
            && !gaveUp;
        if (gaveUp) {
            for (auto& loop : loops_) {
                loop->post([](EventLoop& self) { self.holdClients(0); });
            }
        }
        const double rampSeconds = since(start);
        result.set("reached", reached);
        result.set("rampSeconds", rampSeconds);
        result.set("connectPerSecond",
            static_cast<double>(sum(&LoopCounters::live) - std::min(liveBefore, clients))
                / rampSeconds);
        result.set("failedDuringRamp", sum(&LoopCounters::failed) - failedBefore);
        if (!reached) {
            result.set("held", sum(&LoopCounters::live));
            return result;
        }
        if (options_.protocol == Protocol::Corvane) {
            // The answer comes once every listed connection has run its job, which a
            // connection does only from its main loop, that is after its registration.
            const ServerInfoResult registered = serverInfo();
            result.set("registeredNames", registered.ok ? Json(registered.names) : Json());
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // Idle clients, measured idle: freed memory goes back to the system within about a
        // second, as do the pages a connection's handshake took on its stack.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const ProcessSample sample = sampleProcesses(options_.serverPids);
        if (sample.ok) {
            result.set("rssBytes", sample.rssBytes);
            result.set("rssPerClientBytes",
                static_cast<double>(sample.rssBytes - std::min(sample.rssBytes, baseline.rssBytes))
                    / static_cast<double>(clients));
            result.set("threads", sample.threads);
            result.set("descriptors", sample.descriptors);
        }
        // Idle first: the probes' responses and the first heartbeats, 60 s after the ramp's
        // first connections, would otherwise fall into the quiet window.
        if (options_.idleSeconds > 0 && clients == options_.idleAt) {
            result.set("idle", idle(clients));
        }
        if (options_.latencyProbes > 0) {
            result.set("serverInfo", latency());
        }
        result.set("droppedSoFar", sum(&LoopCounters::dropped));
        return result;
    }

    Json latency()
    {
        std::vector<double> milliseconds;
        std::size_t names = 0;
        std::size_t failures = 0;
        for (std::size_t i = 0; i < options_.latencyProbes; ++i) {
            const ServerInfoResult result = serverInfo();
            if (!result.ok) {
                ++failures;
                continue;
            }
            names = result.names;
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(result.roundTrip).count());
        }
        Json out = Json::object();
        out.set("probes", milliseconds.size());
        out.set("failures", failures);
        out.set("names", names);
        if (!milliseconds.empty()) {
            std::sort(milliseconds.begin(), milliseconds.end());
            auto percentile = [&](double p) {
                const auto rank = static_cast<std::size_t>(
                    std::ceil(p * static_cast<double>(milliseconds.size())));
                return milliseconds[std::clamp<std::size_t>(rank, 1, milliseconds.size()) - 1];
            };
            out.set("p50Ms", percentile(0.50));
            out.set("p99Ms", percentile(0.99));
            out.set("maxMs", milliseconds.back());
        }
        return out;
    }

    Json idle(std::size_t clients)
    {
        // Let the ramp's last handshakes and probes finish on the server's side.
        std::this_thread::sleep_for(std::chrono::seconds(2));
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
            out.set(
                "cpuPercentOfOneCore", 100.0 * (after.cpuSeconds - before.cpuSeconds) / elapsed);
        }
        out.set("heartbeatsFromServer", sum(&LoopCounters::heartbeatsReceived) - heartbeatsIn);
        out.set("heartbeatsToServer", sum(&LoopCounters::heartbeatsSent) - heartbeatsOut);
        if (options_.protocol == Protocol::Corvane) {
            const ServerInfoResult registered = serverInfo();
            out.set("registeredNamesAfter", registered.ok ? Json(registered.names) : Json());
        }
        return out;
    }

    Json storm()
    {
        const std::size_t count = std::min(options_.storm, sum(&LoopCounters::live));
        const std::uint64_t doneBefore = sum(&LoopCounters::stormDone);
        const std::uint64_t pingsBefore = sum(&LoopCounters::pingsAnswered);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            const std::size_t part = share(count, i);
            loops_[i]->post([part](EventLoop& loop) { loop.reconnect(part); });
        }
        const bool answered = waitFor(
            "reconnected", count, 120,
            [&] { return sum(&LoopCounters::stormDone) - doneBefore >= count; },
            [&] { return sum(&LoopCounters::stormDone) - doneBefore; });
        const double answeredSeconds = since(start);
        const bool pinged = waitFor(
            "predecessors pinged", count, 60,
            [&] { return sum(&LoopCounters::pingsAnswered) - pingsBefore >= count; },
            [&] { return sum(&LoopCounters::pingsAnswered) - pingsBefore; });
        const double pingedSeconds = since(start);
        const ServerInfoResult registered = serverInfo();
        Json out = Json::object();
        out.set("clients", count);
        out.set("handshakeResponsesSeconds", answered ? Json(answeredSeconds) : Json());
        out.set("predecessorsPingedSeconds", pinged ? Json(pingedSeconds) : Json());
        out.set("registeredSeconds", registered.ok ? Json(since(start)) : Json());
        out.set("registeredNames", registered.ok ? Json(registered.names) : Json());
        return out;
    }

    Json shutdown()
    {
        for (auto& loop : loops_) {
            loop->post([](EventLoop& self) { self.holdClients(0); });
        }
        const std::uint64_t droppedBefore = sum(&LoopCounters::dropped);
        const std::uint64_t live = sum(&LoopCounters::live);
        Json out = Json::object();
        out.set("clients", live);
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
        out.set("exitSeconds", ready == 1 ? Json(elapsed) : Json());
        waitFor(
            "closed by the server", live, 5, [&] { return sum(&LoopCounters::live) == 0; },
            [&] { return sum(&LoopCounters::dropped) - droppedBefore; });
        out.set("closedByServer", sum(&LoopCounters::dropped) - droppedBefore);
        return out;
    }

    Options options_;
    SslCtxPtr context_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<std::jthread> threads_;
};

} // namespace

} // namespace vardune::bench

int main(int argc, char** argv)
{
    using namespace vardune::bench;
    const Options options = parse(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t needed = options.concurrency;
    for (const std::size_t clients : options.levels) {
        needed = std::max(needed, clients);
    }
    raiseOpenFileLimit(needed + options.storm);
    try {
        Generator generator(options);
        std::cout << generator.run().dump() << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "loadgen: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
