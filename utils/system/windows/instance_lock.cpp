#include "utils/system/instance_lock.h"

#include "utils/base/windows/text.h"
#include "utils/system/service_runner.h"

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vardune::service {
namespace {

const char* const anotherInstance = "Another instance of the server is already running";

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const noexcept { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// Whether the service control manager has the service in any state but stopped. A service's
// default security lets every account ask for its state, and no account can stand in for the
// service control manager.
bool serviceStarted(std::string_view name)
{
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return false;
    }
    const ServiceHandle service(
        ::OpenServiceW(manager.get(), windows::wideFromNarrow(name).c_str(), SERVICE_QUERY_STATUS));
    SERVICE_STATUS_PROCESS status {};
    DWORD needed = 0;
    return service
        && ::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
            reinterpret_cast<BYTE*>(&status), sizeof status, &needed)
        && status.dwCurrentState != SERVICE_STOPPED;
}

} // namespace

// Created owned and never released: the handle is the lock, and the system closes it when
// the process ends, however it ends. "Global\" puts the name in the machine's namespace, so
// that servers in other sessions see it too.
UniqueHandle lockInstance(std::string_view lockName, std::string_view serviceName)
{
    const bool asService = isRunningAsService();
    if (!asService && serviceStarted(serviceName)) {
        throw std::runtime_error(anotherInstance);
    }
    const std::wstring fullName = L"Global\\" + windows::wideFromNarrow(lockName);
    ::SetLastError(ERROR_SUCCESS);
    UniqueHandle mutex(::CreateMutexW(nullptr, TRUE, fullName.c_str()));
    const DWORD error = ::GetLastError();
    // Whatever another process made under the name, the service starts. A handle to a mutex
    // that existed keeps the name alive while the service runs, so console servers see it on.
    if (asService) {
        return mutex;
    }
    // A mutex that exists but may not be opened was made by a server of another account: the
    // service's, say, which a user's console server may not touch.
    if (error == ERROR_ALREADY_EXISTS || (!mutex && error == ERROR_ACCESS_DENIED)) {
        throw std::runtime_error(anotherInstance);
    }
    if (!mutex) {
        throw std::runtime_error("Internal error: failed to create a global mutex");
    }
    return mutex;
}

} // namespace vardune::service
