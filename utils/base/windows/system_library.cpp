#include "utils/base/windows/system_library.h"

#include "utils/base/windows/text.h"

#include <windows.h>

#include <system_error>

namespace vardune::windows {

SystemLibrary::SystemLibrary(const wchar_t* name)
    : name_(narrowFromWide(name))
    , module_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
{
    if (!module_) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            "could not load " + name_ + " from the system folder");
    }
}

SystemLibrary::~SystemLibrary()
{
    ::FreeLibrary(static_cast<HMODULE>(module_));
}

SystemLibrary::Address SystemLibrary::address(const char* name) const
{
    // A FARPROC converts to another function type through the generic one without a warning.
    const FARPROC found = ::GetProcAddress(static_cast<HMODULE>(module_), name);
    if (!found) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
            "could not find " + std::string(name) + " in " + name_);
    }
    return reinterpret_cast<Address>(found);
}

} // namespace vardune::windows
