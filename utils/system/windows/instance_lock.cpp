#include "utils/system/instance_lock.h"

#include "utils/base/windows/text.h"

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
    const DWORD error = ::GetLastError();
    // A mutex that exists but may not be opened was made by a server of another account: the
    // service's, say, which a user's console server may not touch.
    if (error == ERROR_ALREADY_EXISTS || (!mutex && error == ERROR_ACCESS_DENIED)) {
        throw std::runtime_error("Another instance of the server is already running");
    }
    if (!mutex) {
        throw std::runtime_error("Internal error: failed to create a global mutex");
    }
    return mutex;
}

} // namespace vardune::service
