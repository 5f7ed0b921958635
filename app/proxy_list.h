#pragma once

#include "utils/base/undo_handle.h"

#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vardune::app {

// The live connections in order of acceptance, shared between the acceptor (adds), the
// connection threads (leave through their entry) and whoever takes snapshots. Every
// operation holds the list's mutex only for the list operation itself: elements are never
// destroyed under it, so a proxy's destruction may take any lock.
template <class T> class BasicProxyList {
    using Elements = std::list<std::shared_ptr<T>>;

    void remove(const typename Elements::iterator& element) noexcept
    {
        Elements removed;
        {
            std::lock_guard lock(mutex_);
            removed.splice(removed.end(), elements_, element);
        }
    }

public:
    // Keeps one element in the list; releasing it (destruction or assignment) removes the
    // element. A moved-from entry refers to nothing. The list must outlive it.
    using Entry
        = tools::UndoHandle<BasicProxyList, typename Elements::iterator, &BasicProxyList::remove>;

    BasicProxyList() = default;
    BasicProxyList(const BasicProxyList&) = delete;
    BasicProxyList& operator=(const BasicProxyList&) = delete;

    // Appends the proxy at the end.
    Entry add(std::shared_ptr<T> proxy)
    {
        Elements element;
        element.push_back(std::move(proxy));
        std::lock_guard lock(mutex_);
        auto position = element.begin();
        elements_.splice(elements_.end(), element);
        return Entry(*this, position);
    }

    // Shared references to every listed proxy, in list order; they keep the proxies alive
    // independently of the list.
    std::vector<std::shared_ptr<T>> snapshot() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<T>> result;
        result.reserve(elements_.size());
        for (const auto& proxy : elements_)
            result.push_back(proxy);
        return result;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return elements_.size();
    }

private:
    mutable std::mutex mutex_;
    Elements elements_; // guarded by mutex_
};

} // namespace vardune::app
