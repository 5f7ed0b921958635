/*
 * Reads memory, thread, descriptor and CPU figures from the text files under /proc. Each process
 * is sampled by itself and the samples are added up, while the kernel figures come from one pass
 * over /proc/meminfo. Both kinds of sample carry an ok flag that is set only once the needed
 * values were found, and callers should look at it first. CPU time is a running total, so it takes
 * two samples to get the use over a period.
 */
#include "bench/loadgen/samples.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vardune::bench {

namespace {

ProcessSample sampleOneProcess(pid_t pid)
{
    ProcessSample sample;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The file gives kibibytes, and stoull skips the blanks and stops at the unit: "VmRSS:
            // 2048 kB" gives 2097152 bytes.
            sample.rssBytes = std::stoull(line.substr(6)) * 1024;
        } else if (line.rfind("Threads:", 0) == 0) {
            sample.threads = std::stoull(line.substr(8));
        }
    }
    std::error_code ignored;
    // The overloads with an error code don't throw, so a process that has gone or whose
    // descriptors may not be listed leaves the count at what was reached.
    for (auto it
         = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        ++sample.descriptors;
    }
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain blanks and parentheses, so the
    // fields are counted from the last closing one.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return sample;
    }
    // After the command name: state is field 3, utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) {
            ticks += std::stoull(field);
        }
    }
    // With 100 ticks a second, utime 150 and stime 50 make 2.0 seconds.
    sample.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    sample.ok = true;
    return sample;
}

} // namespace

// All or nothing: one process that can't be sampled voids the total, as a partial sum would look
// like a real drop. An empty list also gives a sample that is not ok.
ProcessSample sampleProcesses(const std::vector<pid_t>& pids)
{
    ProcessSample total;
    for (const pid_t pid : pids) {
        const ProcessSample sample = sampleOneProcess(pid);
        if (!sample.ok) {
            return ProcessSample {};
        }
        total.ok = true;
        total.rssBytes += sample.rssBytes;
        total.threads += sample.threads;
        total.descriptors += sample.descriptors;
        total.cpuSeconds += sample.cpuSeconds;
    }
    return total;
}

KernelMemory sampleKernelMemory()
{
    KernelMemory memory;
    int found = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
        std::uint64_t kib = 0;
        meminfo >> kib;
        // Drops the rest of the line, so lines with and without a "kB" unit both leave the stream
        // at the next name.
        meminfo.ignore(64, '\n');
        if (name == "KernelStack:") {
            memory.kernelStackBytes = kib * 1024;
            ++found;
        } else if (name == "PageTables:") {
            memory.pageTablesBytes = kib * 1024;
            ++found;
        } else if (name == "Slab:") {
            memory.slabBytes = kib * 1024;
            ++found;
        }
    }
    // Each of the three names must have turned up, or the sample doesn't count.
    memory.ok = found == 3;
    return memory;
}

} // namespace vardune::bench
