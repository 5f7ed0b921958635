#pragma once

#include "utils/io/stop_source.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace vardune::messaging {

// Bounds the memory that all connections together hold in packets that are still arriving.
// A reader claims the whole announced length of a packet before it grows its buffer past
// unclaimedPacketBytes, and gives it back when the packet is complete (or the connection
// ends). A claim that does not fit waits in line, first come first served, and is granted as
// soon as enough is given back: a flood of large packets slows down instead of exhausting the
// machine. A granted claim never waits again for its packet, so claims cannot block each
// other. Thread-safe.
class PacketMemory {
public:
    // Packets up to this size, every request a client sends among them, are never held back:
    // what they hold is bounded by the connections themselves.
    static constexpr std::size_t unclaimedPacketBytes = 16 * 1024;
    // The smallest bound: the largest packet fits, twice.
    static constexpr std::size_t minimumLimit = 16 * 1024 * 1024;

    class Claim;

    explicit PacketMemory(std::size_t limit = defaultLimit());
    PacketMemory(const PacketMemory&) = delete;
    PacketMemory& operator=(const PacketMemory&) = delete;

    // An eighth of the physical memory, at least 64 MiB (also when the system does not say).
    static std::size_t defaultLimit() noexcept;

    // Before the first claim only. Raised to minimumLimit.
    void setLimit(std::size_t limit) noexcept;
    std::size_t limit() const noexcept { return limit_; }
    // Bytes claimed now.
    std::size_t claimed() const;

private:
    void grantWaiting(); // with mutex_ held

    std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t claimed_ = 0; // guarded by mutex_
    std::list<Claim*> waiting_; // guarded by mutex_; in arrival order
};

// One reader's share of the bound, for one packet at a time. Used by the reader's thread; the
// budget and the wake-up signal must outlive it. Not movable: the line refers to it.
class PacketMemory::Claim {
public:
    // `wakeUp` is signalled when a waiting claim is granted.
    Claim(PacketMemory& memory, io::StopSource& wakeUp) noexcept
        : memory_(memory)
        , wakeUp_(wakeUp)
    {
    }
    ~Claim() { release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // True when `bytes` are held now (claimed at once, or granted since). False: the claim
    // waits in line, and the wake-up signal is signalled once it is granted.
    bool request(std::size_t bytes);
    // Gives back what is held, or leaves the line.
    void release() noexcept;
    bool isWaiting() const;

private:
    friend class PacketMemory;

    PacketMemory& memory_;
    io::StopSource& wakeUp_;
    // Guarded by the memory's mutex:
    std::size_t held_ = 0;
    std::size_t wanted_ = 0;
    // Written under the memory's mutex; read without it too, so that a claim in line asks
    // again (every wake-up of its connection) without touching the lock all claims share.
    std::atomic<bool> waiting_ {false};
    std::list<Claim*>::iterator place_;
};

} // namespace vardune::messaging
