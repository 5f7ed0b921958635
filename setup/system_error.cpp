#include "setup/system_error.h"

#include <windows.h>

#include <system_error>

namespace vardune::setup {

void throwLastError(const std::string& what)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

void LocalFreer::operator()(void* memory) const noexcept
{
    ::LocalFree(memory);
}

} // namespace vardune::setup
