#pragma once

#include "utils/base/native_handle.h"

#include <filesystem>
#include <string_view>

namespace vardune::service {

// The machine-wide guard against a second server beside a running one, taken once at start.
//
// A console server refuses to start while the service manager reports the installed service
// `serviceName` started, or while another process holds the lock `lockName`. Otherwise it
// takes the lock, which lasts while the returned handle is open, so the system releases it
// when the process ends, however it ends. A second call in the same process is refused like
// another process would be.
//
// The service (isRunningAsService) takes the lock too when it is free, so that console
// servers see it without the service manager, but starts whatever stands at the name: its
// service manager runs one instance of it already, and any user may make the name first.
// Its handle may then be empty.
//
// Linux: an exclusive flock on the file `<lockName>.lock` in /run/lock, or in the temporary
// directory where /run/lock is missing or not writable; the unit `serviceName`'s state comes
// from systemd over the system bus. Windows: the mutex "Global\<lockName>", created owned;
// the service's state comes from the service control manager. A service manager that cannot
// be asked counts as having no such service started.
//
// Throws, for a console server only, std::runtime_error "Another instance of the server is
// already running" when another server runs, and "Internal error: failed to create a global
// mutex" when the lock cannot be made (the file cannot be opened or locked, the mutex not
// created).
UniqueHandle lockInstance(std::string_view lockName, std::string_view serviceName);

enum class InstanceRole { console, service };

// Linux only: the lock alone, as lockInstance takes it for `role`, with the lock file in
// `directory`. The service manager is not asked.
UniqueHandle lockInstanceIn(
    const std::filesystem::path& directory, std::string_view lockName, InstanceRole role);

} // namespace vardune::service
