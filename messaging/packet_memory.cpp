/*
 * Divides one byte budget among packet claims: a request is granted at once if it fits and nobody
 * waits, and otherwise joins a first-come line. A release returns the bytes and serves the line
 * from its front, signalling each claim it grants. The budget's mutex guards the totals and the
 * line.
 */
#include "messaging/packet_memory.h"

#include "utils/base/memory.h"

#include <algorithm>
#include <limits>

namespace vardune::messaging {

PacketMemory::PacketMemory(std::size_t limit)
    : limit_(std::max(limit, minimumLimit))
{
}

std::size_t PacketMemory::defaultLimit() noexcept
{
    constexpr std::uint64_t floor = 64 * 1024 * 1024;
    const std::uint64_t share = std::max(tools::physicalMemory() / 8, floor);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(share, std::numeric_limits<std::size_t>::max()));
}

void PacketMemory::setLimit(std::size_t limit) noexcept
{
    std::lock_guard lock(mutex_);
    limit_ = std::max(limit, minimumLimit);
}

std::size_t PacketMemory::claimed() const
{
    std::lock_guard lock(mutex_);
    return claimed_;
}

void PacketMemory::grantWaiting()
{
    while (!waiting_.empty()) {
        Claim& next = *waiting_.front();
        const std::size_t more = next.wanted_ - next.held_;
        if (more > limit_ - claimed_)
            return; // no overtaking: the first in line is served first
        claimed_ += more;
        next.held_ = next.wanted_;
        next.waiting_.store(false, std::memory_order_release);
        waiting_.pop_front();
        // Under the lock: the claim, and with it its signal, cannot go away meanwhile.
        next.wakeUp_.requestStop();
    }
}

bool PacketMemory::Claim::request(std::size_t bytes)
{
    if (waiting_.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(memory_.mutex_);
    if (held_ >= bytes)
        return true;
    if (waiting_)
        return false;
    // A request above the limit is cut down to it, since it could otherwise never be granted.
    const std::size_t more = std::min(bytes, memory_.limit_) - held_;
    wanted_ = held_ + more;
    // With a limit of 64 MiB and 60 claimed, a request for 8 MiB waits, and a later one for 2 MiB
    // waits behind it although it would fit.
    if (memory_.waiting_.empty() && more <= memory_.limit_ - memory_.claimed_) {
        memory_.claimed_ += more;
        held_ = wanted_;
        return true;
    }
    waiting_.store(true, std::memory_order_relaxed);
    place_ = memory_.waiting_.insert(memory_.waiting_.end(), this);
    return false;
}

void PacketMemory::Claim::release() noexcept
{
    std::lock_guard lock(memory_.mutex_);
    if (waiting_.load(std::memory_order_relaxed)) {
        memory_.waiting_.erase(place_);
        waiting_.store(false, std::memory_order_relaxed);
    }
    // A claim leaving the line may return no bytes, yet it may have been the front that blocked
    // smaller claims, so the line is served again.
    if (held_ == 0 && memory_.waiting_.empty())
        return;
    memory_.claimed_ -= held_;
    held_ = 0;
    wanted_ = 0;
    memory_.grantWaiting();
}

bool PacketMemory::Claim::isWaiting() const
{
    return waiting_.load(std::memory_order_acquire);
}

} // namespace vardune::messaging
