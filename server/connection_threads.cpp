#include "server/connection_threads.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vardune::server {

ConnectionThreads::ConnectionThreads(std::size_t maxIdle, std::chrono::nanoseconds idleTimeout)
    : maxIdle_(maxIdle)
    , idleTimeout_(idleTimeout)
{
}

ConnectionThreads::~ConnectionThreads()
{
    stop();
}

void ConnectionThreads::startTask(std::unique_ptr<Task> task)
{
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
        Idle* idle = idle_.back();
        idle_.pop_back();
        idle->task = std::move(task);
        // Under the lock: once the lock is released, the woken thread may be gone.
        idle->handedOver.notify_one();
        return;
    }
    // The handle is stored before the thread can reach it: it takes the lock first.
    const auto self = threads_.emplace(threads_.end());
    try {
        *self = std::thread(&ConnectionThreads::serve, this, self, std::move(task));
    } catch (...) {
        threads_.erase(self);
        throw;
    }
}

void ConnectionThreads::serve(Threads::iterator self, std::unique_ptr<Task> task) noexcept
{
    Idle idle;
    while (task) {
        task->run();
        task.reset();
        task = waitForTask(idle);
    }
    // OpenSSL's per-thread state, kept across this thread's connections, goes now rather than
    // in a thread-exit handler that could race with OpenSSL's own clean-up at exit.
    OPENSSL_thread_stop();
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(ended_, std::move(*self));
        threads_.erase(self);
        if (threads_.empty())
            allEnded_.notify_all();
    }
    // It has left our code already; its stack is returned once joined.
    if (previous.joinable())
        previous.join();
}

std::unique_ptr<ConnectionThreads::Task> ConnectionThreads::waitForTask(Idle& idle)
{
    std::unique_lock lock(mutex_);
    if (stopping_ || idle_.size() >= maxIdle_ || idleTimeout_ <= std::chrono::nanoseconds(0))
        return nullptr;
    idle_.push_back(&idle);
    idle.handedOver.wait_for(
        lock, idleTimeout_, [&] { return idle.task != nullptr || stopping_; });
    if (idle.task)
        return std::move(idle.task);
    // Timed out or stopping: taken off the list, this thread is handed nothing more.
    idle_.erase(std::find(idle_.begin(), idle_.end(), &idle));
    return nullptr;
}

void ConnectionThreads::stop()
{
    std::thread last;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (Idle* idle : idle_)
            idle->handedOver.notify_one();
        allEnded_.wait(lock, [&] { return threads_.empty(); });
        last = std::move(ended_);
    }
    // The last to end joined the one before it, and so on.
    if (last.joinable())
        last.join();
}

std::size_t ConnectionThreads::threadCount() const
{
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t ConnectionThreads::idleCount() const
{
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace vardune::server
