/*
 * Makes up to a configured number of live clients reconnect at once and times three stages from
 * one common start: handshakes answered, pings answered, and a client list fetched from the
 * server. The work is posted to the loops; this function only watches counters summed over them. A
 * stage that does not finish is reported as an empty Json value instead of a time.
 */
#include "bench/loadgen/generator.h"

#include <algorithm>

namespace vardune::bench {

Json Generator::storm()
{
    const std::size_t count = std::min(options_.storm, sum(&LoopCounters::live));
    // Progress is a difference to totals taken before the posts; taken later, they could already
    // include early reconnects.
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
    const ServerInfoResult registered = listClients(sum(&LoopCounters::live));
    Json out = Json::object();
    out.set("clients", count);
    out.set("handshakeResponsesSeconds", answered ? Json(answeredSeconds) : Json());
    out.set("predecessorsPingedSeconds", pinged ? Json(pingedSeconds) : Json());
    out.set("registeredSeconds", registered.ok ? Json(since(start)) : Json());
    out.set("registeredNames", registered.ok ? Json(registered.names) : Json());
    return out;
}

} // namespace vardune::bench
