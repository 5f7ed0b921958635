#pragma once

#include "utils/base/undo_handle.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vardune::server {

// The connections whose client has not yet identified itself, by source address. Near its
// limit of descriptors or threads the server turns away new connections of the address that
// holds the most of them, and makes room for those of other addresses by stopping that
// address's oldest one: one host that opens silent connections as fast as they close then
// cannot hold every slot, while the others, honest hosts behind one address among them, are
// served as long as there is room.
// Thread-safe. T is the proxy type: it has requestStop.
template <class T> class BasicHandshakeSlots {
    // One unfinished handshake: its address and its place in the order of arrival.
    struct Slot {
        std::string address;
        std::uint64_t order = 0;
    };

    void remove(const Slot& slot) noexcept
    {
        std::lock_guard lock(mutex_);
        const auto found = byAddress_.find(slot.address);
        if (found == byAddress_.end() || found->second.erase(slot.order) == 0)
            return; // evicted already
        --size_;
        if (found->second.empty())
            byAddress_.erase(found);
    }

public:
    // One connection's place; move-only. Released (or destroyed) once the client has
    // identified itself or the connection ended.
    using Entry = tools::UndoHandle<BasicHandshakeSlots, Slot, &BasicHandshakeSlots::remove>;

    BasicHandshakeSlots() = default;
    BasicHandshakeSlots(const BasicHandshakeSlots&) = delete;
    BasicHandshakeSlots& operator=(const BasicHandshakeSlots&) = delete;

    // The slots must outlive the entry.
    Entry add(const std::string& address, std::weak_ptr<T> proxy)
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t order = nextOrder_++;
        byAddress_[address].emplace(order, std::move(proxy));
        ++size_;
        return Entry(*this, Slot {address, order});
    }

    // Requests stop of the oldest unfinished handshake of the address that holds the most
    // (on ties the one seen first), and forgets it. False when there is none. The caller must
    // be the thread that starts the proxies' threads (the acceptor's).
    bool evictOne()
    {
        std::weak_ptr<T> evicted;
        {
            std::lock_guard lock(mutex_);
            auto most = byAddress_.end();
            for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
                if (most == byAddress_.end() || it->second.size() > most->second.size()
                    || (it->second.size() == most->second.size()
                        && it->second.begin()->first < most->second.begin()->first))
                    most = it;
            }
            if (most == byAddress_.end())
                return false;
            evicted = std::move(most->second.begin()->second);
            most->second.erase(most->second.begin());
            --size_;
            if (most->second.empty())
                byAddress_.erase(most);
        }
        // Outside the lock: the proxy's teardown releases its entry, which takes the lock.
        if (auto proxy = evicted.lock())
            proxy->requestStop();
        return true;
    }

    // True when no address holds more unfinished handshakes than this one, which holds some.
    bool holdsTheMost(const std::string& address) const
    {
        std::lock_guard lock(mutex_);
        const auto found = byAddress_.find(address);
        if (found == byAddress_.end())
            return false;
        for (const auto& [other, handshakes] : byAddress_) {
            if (handshakes.size() > found->second.size())
                return false;
        }
        return true;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return size_;
    }

private:
    mutable std::mutex mutex_;
    // Guarded by mutex_: per address, its unfinished handshakes in the order they came.
    std::unordered_map<std::string, std::map<std::uint64_t, std::weak_ptr<T>>> byAddress_;
    std::uint64_t nextOrder_ = 0; // guarded by mutex_
    std::size_t size_ = 0; // guarded by mutex_
};

class Proxy;
using HandshakeSlots = BasicHandshakeSlots<Proxy>;

// Whether a server that holds `connections` of at most `limit` (descriptors or threads) turns
// away or makes room for a new one: near the limit, while unfinished handshakes fill at least
// half of the room it keeps back for its own files and the connections being closed. Fewer
// leave that room free, so clients that complete their handshakes are served up to the limit.
constexpr bool mustMakeRoom(std::size_t connections, std::size_t unfinished, std::size_t limit)
{
    const std::size_t reserve = std::min(limit, std::max<std::size_t>(64, limit / 16));
    return connections >= limit - reserve && unfinished * 2 >= reserve;
}

} // namespace vardune::server
