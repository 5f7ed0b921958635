#pragma once

#include "utils/codec/uuid.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vardune::server {

// How far a connection has come. A new stage goes before Count, with its name in
// connectionStageNames.
enum class ConnectionStage : std::uint8_t {
    TlsHandshake,
    ProtocolHandshake,
    WaitingForPing,
    Registered,
    Count
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(ConnectionStage::Count)>
    connectionStageNames {"tls_handshake", "protocol_handshake", "waiting_for_ping", "registered"};

// One connection's status as read at one moment.
struct ConnectionStatusView {
    std::string peerAddress;
    std::chrono::system_clock::time_point connectedSince;
    ConnectionStage stage = ConnectionStage::TlsHandshake;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // Both known once the client has identified itself.
    std::optional<std::string> clientName;
    std::optional<core::Uuid> clientUuid;
};

// What a connection publishes about itself for readers on other threads, so that they need
// not wake its thread. The connection thread writes; any thread reads. The counts and the
// stage are atomics; the texts, written once, sit under a lock of this connection's own.
class ConnectionStatus {
public:
    explicit ConnectionStatus(std::chrono::system_clock::time_point connectedSince) noexcept
        : connectedSince_(connectedSince)
    {
    }

    void setPeerAddress(std::string address)
    {
        std::lock_guard lock(mutex_);
        peerAddress_ = std::move(address);
    }

    void identify(std::string clientName, const core::Uuid& clientUuid)
    {
        std::lock_guard lock(mutex_);
        clientName_ = std::move(clientName);
        clientUuid_ = clientUuid;
    }

    void setStage(ConnectionStage stage) noexcept { stage_.store(stage, std::memory_order_relaxed); }

    // Bytes received and sent on the wire so far, TLS records included.
    void setTransferred(std::uint64_t in, std::uint64_t out) noexcept
    {
        bytesIn_.store(in, std::memory_order_relaxed);
        bytesOut_.store(out, std::memory_order_relaxed);
    }

    ConnectionStatusView view() const
    {
        ConnectionStatusView result;
        result.connectedSince = connectedSince_;
        result.stage = stage_.load(std::memory_order_relaxed);
        result.bytesIn = bytesIn_.load(std::memory_order_relaxed);
        result.bytesOut = bytesOut_.load(std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        result.peerAddress = peerAddress_;
        result.clientName = clientName_;
        result.clientUuid = clientUuid_;
        return result;
    }

private:
    const std::chrono::system_clock::time_point connectedSince_;
    std::atomic<ConnectionStage> stage_ {ConnectionStage::TlsHandshake};
    std::atomic<std::uint64_t> bytesIn_ {0};
    std::atomic<std::uint64_t> bytesOut_ {0};
    mutable std::mutex mutex_;
    std::string peerAddress_; // guarded by mutex_
    std::optional<std::string> clientName_; // guarded by mutex_
    std::optional<core::Uuid> clientUuid_; // guarded by mutex_
};

} // namespace vardune::server
