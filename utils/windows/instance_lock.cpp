#include "utils/instance_lock.h"

#include "utils/windows/text.h"

#include <windows.h>

#include <stdexcept>
#include <string>

namespace vardune::service {

// Created owned and never released: the handle is the lock, and the system closes it when
// the process ends, however it ends. "Global\" puts the name in the machine's namespace, so
// that servers in other sessions see it too.
UniqueHandle lockInstance(std::string_view name)
{
    const std::wstring fullName = L"Global\\" + windows::wideFromNarrow(name);
    ::SetLastError(ERROR_SUCCESS);
    UniqueHandle mutex(::CreateMutexW(nullptr, TRUE, fullName.c_str()));
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        throw std::runtime_error("Another instance of the server is already running");
    }
    if (!mutex) {
        throw std::runtime_error("Internal error: failed to create a global mutex");
    }
    return mutex;
}

} // namespace vardune::service
