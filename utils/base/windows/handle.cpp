/*
 * Releases the old handle or socket before storing the new one, each with its own closing call.
 */
#include "utils/base/windows/handle.h"

#include <winsock2.h>

#include <windows.h>

namespace vardune::windows {

Handle::Handle(void* handle) noexcept
    : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
{
}

void Handle::reset(void* handle) noexcept
{
    // The new handle must not be the one already held, since that is closed first.
    if (handle_ != nullptr) {
        ::CloseHandle(handle_);
    }
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void SocketHandle::reset(std::uintptr_t socket) noexcept
{
    if (socket_ != invalid) {
        ::closesocket(socket_);
    }
    socket_ = socket;
}

} // namespace vardune::windows
