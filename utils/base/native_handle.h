#pragma once

#include <cstdint>

#ifdef _WIN32
#include "utils/base/windows/handle.h"
#else
#include "utils/base/unique_fd.h"
#endif

namespace vardune {

// The system's own handle types, for the members and calls of the utility layer that hold
// or pass them. The one place where the systems' types meet: every facility has one header
// and a source per system.
#ifdef _WIN32
using NativeHandle = void*; // HANDLE: an event, a mutex, a file
using NativeSocket = std::uintptr_t; // SOCKET
using UniqueHandle = windows::Handle;
using UniqueSocket = windows::SocketHandle;
#else
using NativeHandle = int; // a descriptor
using NativeSocket = int;
using UniqueHandle = UniqueFd;
using UniqueSocket = UniqueFd;
#endif

} // namespace vardune
