#pragma once

#include "utils/base/native_handle.h"

#include <filesystem>
#include <string_view>

namespace vardune::service {

// The machine-wide single-instance lock called `name`. It lasts while the returned handle
// is open, so the system releases it when the process ends, however it ends. A second call
// in the same process is refused like another process would be.
//
// Linux: an exclusive flock on the file `<name>.lock` in /run/lock, or in the temporary
// directory where /run/lock is missing or not writable. Windows: the mutex
// "Global\<name>", created owned.
//
// Throws std::runtime_error "Another instance of the server is already running" when
// someone else holds it, and "Internal error: failed to create a global mutex" when it
// cannot be made (the file cannot be opened or locked, the mutex not created).
UniqueHandle lockInstance(std::string_view name);

// Linux only: as above with the lock file in `directory`.
UniqueHandle lockInstanceIn(const std::filesystem::path& directory, std::string_view name);

} // namespace vardune::service
