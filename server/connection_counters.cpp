#include "server/connection_counters.h"

#include <algorithm>
#include <numeric>

namespace vardune::server {

void TopAddresses::count(std::string_view address)
{
    const auto used = slots_.begin() + static_cast<std::ptrdiff_t>(used_);
    auto slot = std::find_if(
        slots_.begin(), used, [&](const AddressCount& held) { return held.address == address; });
    if (slot == used) {
        if (used_ < slots) {
            ++used_;
            slot->count = 0;
        } else {
            slot = std::min_element(slots_.begin(), slots_.end(),
                [](const AddressCount& a, const AddressCount& b) { return a.count < b.count; });
        }
        slot->address.assign(address);
    }
    ++slot->count;
}

std::vector<AddressCount> TopAddresses::top(std::size_t n) const
{
    std::vector<std::size_t> order(used_);
    std::iota(order.begin(), order.end(), std::size_t {0});
    std::stable_sort(order.begin(), order.end(),
        [&](std::size_t a, std::size_t b) { return slots_[a].count > slots_[b].count; });
    order.resize(std::min(n, order.size()));
    std::vector<AddressCount> result;
    result.reserve(order.size());
    for (const auto index : order)
        result.push_back(slots_[index]);
    return result;
}

void ConnectionCounters::ended(ConnectionEnd cause, std::string_view address)
{
    if (!isFailure(cause) || address.empty()) {
        ended(cause);
        return;
    }
    // Under the lock that take holds, so that the count and its address fall in one minute.
    const std::lock_guard lock(addressesMutex_);
    ended(cause);
    addresses_[static_cast<std::size_t>(cause)].count(address);
}

ConnectionActivity ConnectionCounters::take()
{
    ConnectionActivity activity;
    const std::lock_guard lock(addressesMutex_);
    activity.accepted = accepted_.exchange(0, std::memory_order_relaxed);
    activity.registered = registered_.exchange(0, std::memory_order_relaxed);
    for (std::size_t cause = 0; cause < connectionEndCount; ++cause)
        activity.ended[cause] = ended_[cause].exchange(0, std::memory_order_relaxed);
    for (std::size_t cause = 0; cause < connectionEndCount; ++cause) {
        activity.topAddresses[cause] = addresses_[cause].top(ConnectionActivity::topAddressCount);
        addresses_[cause].clear();
    }
    return activity;
}

} // namespace vardune::server
