#pragma once

#include <string>

namespace vardune::setup {

// Throws std::system_error with the calling thread's last system error and `what`.
[[noreturn]] void throwLastError(const std::string& what);

// Frees what a system call returned with LocalAlloc (a text, a security descriptor).
struct LocalFreer {
    void operator()(void* memory) const noexcept;
};

} // namespace vardune::setup
