#pragma once

#include "utils/codec/uuid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::server {

// Why a connection ended. A new cause goes before Count, with its words and journal field in
// connectionEndNames, and is thrown as a ConnectionEndError where it arises.
enum class ConnectionEnd : std::size_t {
    ClientClosed,
    TlsHandshakeFailed,
    HandshakeFailed,
    Silent,
    PingUnanswered,
    OutputNotRead,
    Refused,
    OtherFailure,
    ServerStopped,
    Count
};

inline constexpr std::size_t connectionEndCount = static_cast<std::size_t>(ConnectionEnd::Count);

struct ConnectionEndName {
    std::string_view words; // as the summary event shows them
    std::string_view field; // the journal field that carries the count
};

inline constexpr std::array<ConnectionEndName, connectionEndCount> connectionEndNames {{
    {"the client closed", "ENDED_CLIENT_CLOSED"},
    {"TLS handshake failed", "ENDED_TLS_HANDSHAKE_FAILED"},
    {"protocol handshake failed or refused", "ENDED_HANDSHAKE_FAILED"},
    {"silent for 300 s", "ENDED_SILENT"},
    {"ping unanswered", "ENDED_PING_UNANSWERED"},
    {"output not read for 60 s", "ENDED_OUTPUT_NOT_READ"},
    {"refused for lack of threads or descriptors", "ENDED_REFUSED"},
    {"other failure", "ENDED_OTHER_FAILURE"},
    {"the server stopped", "ENDED_SERVER_STOPPED"},
}};

// Every cause but the client's own close and the server's stop: the ones an operator looks
// into, whose addresses the summary names.
constexpr bool isFailure(ConnectionEnd cause) noexcept
{
    return cause != ConnectionEnd::ClientClosed && cause != ConnectionEnd::ServerStopped;
}

// A failure that ends a connection for a cause of its own.
class ConnectionEndError : public std::runtime_error {
public:
    ConnectionEndError(ConnectionEnd cause, const std::string& text)
        : std::runtime_error(text)
        , cause_(cause)
    {
    }

    ConnectionEnd cause() const noexcept { return cause_; }

private:
    ConnectionEnd cause_;
};

// How one connection ended, as its thread saw it.
struct EndedConnection {
    ConnectionEnd cause = ConnectionEnd::OtherFailure;
    std::string_view address {}; // empty when it could not be read
    std::string_view clientName {}; // empty before the client named itself
    std::optional<core::Uuid> clientUuid {};
    std::chrono::nanoseconds duration {0}; // from its acceptance
};

struct AddressCount {
    std::string address;
    std::uint64_t count = 0;

    bool operator==(const AddressCount&) const = default;
};

// The addresses that ended the most connections, in a fixed number of slots, so that a flood
// from any number of addresses costs the same memory. Once the slots are full, a new address
// takes the slot with the lowest count and counts on from there (the space-saving
// algorithm): an address behind more than 1/slots of the counts is always held, and a count
// is too high by at most total/slots. Below `slots` addresses the counts are exact. Not
// synchronised.
class TopAddresses {
public:
    static constexpr std::size_t slots = 16;

    void count(std::string_view address);

    // The `n` highest counts, highest first; equal counts in the order first counted.
    std::vector<AddressCount> top(std::size_t n) const;

    void clear() noexcept { used_ = 0; }

private:
    std::array<AddressCount, slots> slots_ {};
    std::size_t used_ = 0;
};

// What happened to connections over some time.
struct ConnectionActivity {
    // How many addresses the summary names per cause.
    static constexpr std::size_t topAddressCount = 3;

    std::uint64_t accepted = 0;
    std::uint64_t registered = 0;
    std::array<std::uint64_t, connectionEndCount> ended {};
    // For the failure causes: the addresses behind most of them.
    std::array<std::vector<AddressCount>, connectionEndCount> topAddresses {};

    bool empty() const noexcept
    {
        if (accepted != 0 || registered != 0)
            return false;
        for (const auto count : ended)
            if (count != 0)
                return false;
        return true;
    }
};

// Counts connections as they come and go, for the summaries, the status line and the
// monitor. Every thread counts; the main thread takes the counts, any thread reads the
// totals. Counting never waits, but for the short lock that counts the address of a failure.
class ConnectionCounters {
public:
    void accepted() noexcept
    {
        accepted_.fetch_add(1, std::memory_order_relaxed);
        totals_.accepted.fetch_add(1, std::memory_order_relaxed);
    }

    // A client finished its handshake; it counts as connected until disconnected.
    void registered() noexcept
    {
        registered_.fetch_add(1, std::memory_order_relaxed);
        connected_.fetch_add(1, std::memory_order_relaxed);
        totals_.registered.fetch_add(1, std::memory_order_relaxed);
    }
    void disconnected() noexcept { connected_.fetch_sub(1, std::memory_order_relaxed); }

    void ended(ConnectionEnd cause) noexcept
    {
        ended_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
        totals_.ended[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    }

    // Also counts the address of a failure, when there is one.
    void ended(ConnectionEnd cause, std::string_view address);

    std::uint64_t connectedClients() const noexcept
    {
        return connected_.load(std::memory_order_relaxed);
    }

    // The counts since the last call; they start again from zero.
    ConnectionActivity take();

    // The counts since the start; take does not reset them. Any thread.
    ConnectionActivity totals() const noexcept
    {
        ConnectionActivity activity;
        activity.accepted = totals_.accepted.load(std::memory_order_relaxed);
        activity.registered = totals_.registered.load(std::memory_order_relaxed);
        for (std::size_t cause = 0; cause < connectionEndCount; ++cause)
            activity.ended[cause] = totals_.ended[cause].load(std::memory_order_relaxed);
        return activity;
    }

private:
    std::atomic<std::uint64_t> accepted_ {0};
    std::atomic<std::uint64_t> registered_ {0};
    std::atomic<std::uint64_t> connected_ {0};
    std::array<std::atomic<std::uint64_t>, connectionEndCount> ended_ {};
    std::mutex addressesMutex_;
    std::array<TopAddresses, connectionEndCount> addresses_; // guarded by addressesMutex_
    struct {
        std::atomic<std::uint64_t> accepted {0};
        std::atomic<std::uint64_t> registered {0};
        std::array<std::atomic<std::uint64_t>, connectionEndCount> ended {};
    } totals_;
};

// What clients asked of the server, since the start. Any thread counts and reads.
struct RequestCounters {
    std::atomic<std::uint64_t> serverInfoRequests {0};
    std::atomic<std::uint64_t> pingsSent {0};
};

} // namespace vardune::server
