#include "utils/thread/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vardune::tools {
namespace {

constexpr std::uintptr_t systemCallMargin = 1024;

} // namespace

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
    // What lies below this frame by more than the system call needs (its return address; a
    // kilobyte leaves a wide margin for our own locals too) is dead. A whole page more kept
    // below would cost an idle thread a page whenever its frames end just above a boundary.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t keepFrom = (frame - systemCallMargin) & ~(page - 1);
    if (keepFrom <= bottom || frame >= bottom + size) {
        return;
    }
    ::madvise(lowest, keepFrom - bottom, MADV_DONTNEED);
}

} // namespace vardune::tools
