/*
 * Turns the command line into Options. A table maps each option that takes a value to a setter,
 * and the parsing loop looks options up there and passes the setter the next argument. Rules that
 * involve several options are left to check(), which runs once after the loop, so the order of
 * options on the command line doesn't matter to them. Faults found on the way end in usage(),
 * which exits the process with status 2.
 */
#include "bench/loadgen/options.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace vardune::bench {

namespace {

// Read in both directions, by protocol() from text to value and by protocolName() back, so a new
// protocol needs one entry here, plus its name in the usage text.
constexpr std::array<std::pair<const char*, Protocol>, 5> protocols = {{
    {"corvane", Protocol::Corvane},
    {"mqtt", Protocol::Mqtt},
    {"tls", Protocol::TlsOnly},
    {"nats", Protocol::Nats},
    {"tcp", Protocol::Tcp},
}};

// Never returns, which is why protocol() may end in a call to it without a return value, and why
// callers need no error path.
[[noreturn]] void usage(const std::string& fault)
{
    std::cerr << "loadgen: " << fault << "\n"
              << "usage: loadgen --port P [--host A] [--threads T] [--sources S]\n"
                 "  [--protocol corvane|mqtt|tls|nats|tcp] [--server-pid PID]...\n"
                 "  [--monitor-port P] [--heartbeat-interval S] [--max-inflight M]\n"
                 "  [--name-length L] [--quiet]\n"
                 "  [--handshake-rate SECONDS [--concurrency C]]\n"
                 "  [--clients N[,N...] [--latency K] [--idle SECONDS [--idle-at N]]\n"
                 "   [--storm R] [--shutdown] [--ramp-timeout SECONDS]]\n";
    std::exit(2);
}

// The whole text must be used up: "12x" converts but leaves end at 2 of 3 characters and is
// refused. Empty text and values too large for 64 bits make stoull throw, which sets end to 0 and
// leads to the same message.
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

// Works like number() but takes fractions such as "0.5" and refuses negative values. Zero is
// accepted and, for the measurements, is the same as not giving the option.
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

Protocol protocol(const std::string& name)
{
    for (const auto& [known, value] : protocols) {
        if (name == known) {
            return value;
        }
    }
    usage("unknown protocol " + name);
}

// "100,500" gives 100 and 500 in that order. An empty item in the middle, as in "100,,500", is
// refused by number(), while a trailing comma adds nothing and empty text gives an empty list.
std::vector<std::size_t> list(const std::string& text, const std::string& option)
{
    std::vector<std::size_t> values;
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        values.push_back(number(item, option));
    }
    return values;
}

// Checks the rules that span options, and fills in the one default that depends on another option.
void check(Options& options)
{
    if (options.port == 0) {
        usage("--port is required");
    }
    if (options.handshakeSeconds == 0 && options.levels.empty()) {
        usage("nothing to do: give --handshake-rate or --clients");
    }
    // Latency is measured on the server's list of clients, and Generator::listClients() gets that
    // over the server's own protocol or, for nats, from the monitoring port.
    const bool listsConnections = options.protocol == Protocol::Corvane
        || (options.protocol == Protocol::Nats && options.monitorPort != 0);
    if (options.latencyProbes > 0 && !listsConnections) {
        usage("--latency needs the server's own protocol, or nats with --monitor-port");
    }
    if (options.storm > 0 && options.protocol != Protocol::Corvane) {
        usage("--storm needs the server's own protocol");
    }
    if ((options.storm > 0 || options.idleSeconds > 0 || options.latencyProbes > 0
            || options.shutdown)
        && options.levels.empty()) {
        usage("--latency, --idle, --storm and --shutdown need --clients");
    }
    // Generator::shutdown() signals and watches only the first pid, so exactly one must be given.
    if (options.shutdown && options.serverPids.size() != 1) {
        usage("--shutdown needs one --server-pid");
    }
    // Without --idle-at the idle measurement goes to the last level: --clients 100,1000 gives
    // 1000. back() is valid because the check above refuses --idle with no levels.
    if (options.idleSeconds > 0 && options.idleAt == 0) {
        options.idleAt = options.levels.back();
    }
}

} // namespace

// The inverse of protocol(); a value outside the table gives "?".
const char* protocolName(Protocol protocol)
{
    for (const auto& [name, value] : protocols) {
        if (value == protocol) {
            return name;
        }
    }
    return "?";
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1. A
    // machine with 32 hardware threads starts 8 loops unless --threads asks for more, as the upper
    // bound applies to this default only.
    options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    using Setter = std::function<void(const std::string&, const std::string&)>;
    // Each setter gets the value and the option's name, which it needs for the fault message. The
    // setters write to options by reference, so a repeated option overwrites the earlier value;
    // --server-pid is the exception and appends.
    const std::map<std::string, Setter> valued = {
        {"--host", [&](const auto& text, const auto&) { options.host = text; }},
        {"--port",
            [&](const auto& text, const auto& option) {
                options.port = static_cast<std::uint16_t>(number(text, option));
            }},
        {"--threads",
            [&](const auto& text, const auto& option) {
                // Zero becomes 1, because Generator::share() divides by the number of loops.
                options.threads
                    = static_cast<unsigned>(std::max<std::uint64_t>(1, number(text, option)));
            }},
        {"--sources",
            [&](const auto& text, const auto& option) {
                options.sources = static_cast<unsigned>(number(text, option));
            }},
        {"--protocol", [&](const auto& text, const auto&) { options.protocol = protocol(text); }},
        {"--server-pid",
            [&](const auto& text, const auto& option) {
                options.serverPids.push_back(static_cast<pid_t>(number(text, option)));
            }},
        {"--monitor-port",
            [&](const auto& text, const auto& option) {
                options.monitorPort = static_cast<std::uint16_t>(number(text, option));
            }},
        {"--heartbeat-interval",
            [&](const auto& text, const auto& option) {
                options.heartbeatSeconds = static_cast<unsigned>(number(text, option));
            }},
        {"--name-length",
            [&](const auto& text, const auto& option) {
                options.nameLength = number(text, option);
            }},
        {"--max-inflight",
            [&](const auto& text, const auto& option) {
                // Zero becomes 1 here too, so the limit is at least one.
                options.maxInflight = std::max<std::uint64_t>(1, number(text, option));
            }},
        {"--handshake-rate",
            [&](const auto& text, const auto& option) {
                options.handshakeSeconds = seconds(text, option);
            }},
        {"--concurrency",
            [&](const auto& text, const auto& option) {
                options.concurrency = number(text, option);
            }},
        {"--clients",
            [&](const auto& text, const auto& option) { options.levels = list(text, option); }},
        {"--latency",
            [&](const auto& text, const auto& option) {
                options.latencyProbes = number(text, option);
            }},
        {"--idle",
            [&](const auto& text, const auto& option) {
                options.idleSeconds = seconds(text, option);
            }},
        {"--idle-at",
            [&](const auto& text, const auto& option) { options.idleAt = number(text, option); }},
        {"--storm",
            [&](const auto& text, const auto& option) { options.storm = number(text, option); }},
        {"--ramp-timeout",
            [&](const auto& text, const auto& option) {
                options.rampTimeout = seconds(text, option);
            }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The two flags take no value, so they are handled here and not in the table.
        if (option == "--shutdown") {
            options.shutdown = true;
        } else if (option == "--quiet") {
            options.progress = false;
        } else if (const auto setter = valued.find(option); setter != valued.end()) {
            if (i + 1 >= argc) {
                usage(option + " needs a value");
            }
            // Takes the next argument whatever it looks like and steps over it: "--host --quiet"
            // makes "--quiet" the host.
            setter->second(argv[++i], option);
        } else {
            usage("unknown option " + option);
        }
    }
    check(options);
    return options;
}

} // namespace vardune::bench
