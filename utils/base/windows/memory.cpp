/*
 * Reads the physical total from the system's memory status.
 */
#include "utils/base/memory.h"

#include <windows.h>

namespace vardune::tools {

std::uint64_t physicalMemory() noexcept
{
    MEMORYSTATUSEX status {};
    // The call fails unless the structure states its own size.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        return 0;
    return status.ullTotalPhys;
}

} // namespace vardune::tools
