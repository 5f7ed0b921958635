#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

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
}};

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

// What happened to connections over some time.
struct ConnectionActivity {
    std::uint64_t accepted = 0;
    std::uint64_t registered = 0;
    std::array<std::uint64_t, connectionEndCount> ended {};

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
// totals. Counting never waits.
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

    std::uint64_t connectedClients() const noexcept
    {
        return connected_.load(std::memory_order_relaxed);
    }

    // The counts since the last call; they start again from zero.
    ConnectionActivity take() noexcept
    {
        ConnectionActivity activity;
        activity.accepted = accepted_.exchange(0, std::memory_order_relaxed);
        activity.registered = registered_.exchange(0, std::memory_order_relaxed);
        for (std::size_t cause = 0; cause < connectionEndCount; ++cause)
            activity.ended[cause] = ended_[cause].exchange(0, std::memory_order_relaxed);
        return activity;
    }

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
