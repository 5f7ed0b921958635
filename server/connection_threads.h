#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vardune::server {

// The threads that serve connections, one connection at a time each. A thread whose
// connection has ended waits up to idleTimeout for the next one instead of ending at once,
// so that short connections do not pay a thread's start and end; at most maxIdle threads
// wait at a time, and one that waited out its timeout ends and gives its stack back.
//
// Every thread is joined: the one that ended last by stop, each earlier one by the thread
// that ended after it. A thread frees OpenSSL's per-thread state as it ends.
class ConnectionThreads {
public:
    static constexpr std::size_t defaultMaxIdle = 64;
    static constexpr std::chrono::milliseconds defaultIdleTimeout = std::chrono::seconds(2);

    explicit ConnectionThreads(std::size_t maxIdle = defaultMaxIdle,
        std::chrono::nanoseconds idleTimeout = defaultIdleTimeout);
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    // Stops and joins.
    ~ConnectionThreads();

    // Runs the task on a waiting thread, or on a new one. The task must not throw. When no
    // thread waits and none can be started, the std::system_error of the thread's creation
    // propagates and the task is destroyed unrun. Any thread.
    template <typename Task>
    void start(Task&& task)
    {
        startTask(std::make_unique<TaskOf<std::decay_t<Task>>>(std::forward<Task>(task)));
    }

    // Ends the waiting threads at once and joins every thread, also those still serving a
    // connection (their connections must have been told to stop). Tasks started afterwards
    // run on threads of their own that end after their task; a later stop, or the
    // destructor, joins them. Not on a thread of this pool.
    void stop();

    // The threads that exist now, and those among them that wait for a connection.
    std::size_t threadCount() const;
    std::size_t idleCount() const;

private:
    class Task {
    public:
        virtual ~Task() = default;
        virtual void run() noexcept = 0;
    };
    template <typename F>
    class TaskOf final : public Task {
    public:
        explicit TaskOf(F&& function)
            : function_(std::move(function))
        {
        }
        void run() noexcept override { function_(); }

    private:
        F function_;
    };
    // A waiting thread's mailbox; lives on that thread's stack.
    struct Idle {
        std::unique_ptr<Task> task; // guarded by mutex_
        std::condition_variable handedOver; // notified under mutex_
    };
    using Threads = std::list<std::thread>;

    void startTask(std::unique_ptr<Task> task);
    void serve(Threads::iterator self, std::unique_ptr<Task> task) noexcept;
    // Waits for the next task; null when the thread is to end.
    std::unique_ptr<Task> waitForTask(Idle& idle);

    const std::size_t maxIdle_;
    const std::chrono::nanoseconds idleTimeout_;
    mutable std::mutex mutex_;
    Threads threads_; // guarded by mutex_; a thread takes its own handle out as it ends
    std::thread ended_; // guarded by mutex_: the thread that ended last, not yet joined
    std::condition_variable allEnded_; // notified under mutex_ when threads_ became empty
    std::vector<Idle*> idle_; // guarded by mutex_; the latest to wait is handed work first
    bool stopping_ = false; // guarded by mutex_
};

} // namespace vardune::server
