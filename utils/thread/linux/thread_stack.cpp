#include "utils/thread/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vardune::tools {

void setThreadStackSize(std::size_t bytes) noexcept
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return;
    }
    if (pthread_attr_setstacksize(&attributes, bytes) == 0) {
        pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
}

// Not inlined, so that its own frame lies below the caller's and the boundary taken from it
// is safe for the caller too.
[[gnu::noinline]] void releaseUnusedStack() noexcept
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void* lowest = nullptr;
    std::size_t size = 0;
    const int found = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (found != 0 || lowest == nullptr) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto bottom = reinterpret_cast<std::uintptr_t>(lowest);
    // The page of this frame and the one below stay: the system call's own frame lives there.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t keepFrom = (frame & ~(page - 1)) - page;
    if (keepFrom <= bottom || frame >= bottom + size) {
        return;
    }
    ::madvise(lowest, keepFrom - bottom, MADV_DONTNEED);
}

} // namespace vardune::tools
