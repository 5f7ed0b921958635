#pragma once

#include "utils/base/undo_handle.h"
#include "utils/codec/uuid.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardune::app {

// Finds the registered connections of a client UUID. Several connections may share one
// UUID; they are kept in registration order. Like the proxy list, the mutex covers only the
// map operation; no proxy is destroyed under it.
template <class T> class BasicClientRegistry {
    struct Entry {
        core::Uuid clientUuid;
        std::shared_ptr<T> proxy;
    };

    void unregister(const Entry& entry) noexcept
    {
        unregisterClient(entry.clientUuid, entry.proxy);
    }

    using RegistrationHandle
        = tools::UndoHandle<BasicClientRegistry, Entry, &BasicClientRegistry::unregister>;

public:
    // Keeps one (UUID, proxy) entry registered; releasing a non-empty handle (destruction or
    // assignment) removes exactly that entry, found by the proxy's identity, so a handle
    // of the null UUID cleans up like any other. Move-only; a moved-from handle is empty
    // (null UUID, no proxy). The registry must outlive it.
    class Registration : public RegistrationHandle {
    public:
        Registration() noexcept = default;

        const core::Uuid& clientUuid() const noexcept { return this->key().clientUuid; }
        const std::shared_ptr<T>& proxy() const noexcept { return this->key().proxy; }
        bool empty() const noexcept { return proxy() == nullptr; }

    private:
        friend class BasicClientRegistry;
        Registration(BasicClientRegistry& registry, Entry entry) noexcept
            : RegistrationHandle(registry, std::move(entry))
        {
        }
    };

    BasicClientRegistry()
        : entries_(8)
    {
        entries_.max_load_factor(1.0F);
    }
    BasicClientRegistry(const BasicClientRegistry&) = delete;
    BasicClientRegistry& operator=(const BasicClientRegistry&) = delete;

    // Adds the entry after the existing ones of the same UUID.
    Registration registerClient(const core::Uuid& clientUuid, const std::shared_ptr<T>& proxy)
    {
        {
            std::lock_guard lock(mutex_);
            entries_[clientUuid].push_back(proxy);
        }
        return Registration(*this, Entry {clientUuid, proxy});
    }

    // Removes the first entry of the UUID whose proxy is the given one; nothing if none is.
    void unregisterClient(const core::Uuid& clientUuid, const std::shared_ptr<T>& proxy) noexcept
    {
        std::shared_ptr<T> removed;
        std::lock_guard lock(mutex_);
        auto found = entries_.find(clientUuid);
        if (found == entries_.end())
            return;
        auto& proxies = found->second;
        auto position = std::find(proxies.begin(), proxies.end(), proxy);
        if (position == proxies.end())
            return;
        removed = std::move(*position);
        proxies.erase(position);
        if (proxies.empty())
            entries_.erase(found);
    }

    // The proxies registered under the UUID, in registration order.
    std::vector<std::shared_ptr<T>> proxiesForClient(const core::Uuid& clientUuid) const
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(clientUuid);
        if (found == entries_.end())
            return {};
        return found->second;
    }

    // The number of entries; for diagnostics and tests.
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [uuid, proxies] : entries_)
            count += proxies.size();
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<core::Uuid, std::vector<std::shared_ptr<T>>> entries_; // guarded by mutex_
};

} // namespace vardune::app
