#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace vardune::bench {

// What /proc tells of the servers under test, summed over their processes.
struct ProcessSample {
    bool ok = false;
    std::uint64_t rssBytes = 0;
    std::uint64_t threads = 0;
    std::uint64_t descriptors = 0;
    double cpuSeconds = 0;
};

ProcessSample sampleProcesses(const std::vector<pid_t>& pids);

// The kernel's memory that grows with connections and threads but shows in no process's RSS.
// Machine-wide: only meaningful while nothing else on the machine starts or ends much.
struct KernelMemory {
    bool ok = false;
    std::uint64_t kernelStackBytes = 0;
    std::uint64_t pageTablesBytes = 0;
    std::uint64_t slabBytes = 0;
};

KernelMemory sampleKernelMemory();

} // namespace vardune::bench
