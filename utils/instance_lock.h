#pragma once

#include "utils/unique_fd.h"

#include <filesystem>
#include <string_view>

namespace vardune::service {

// The machine-wide single-instance lock: an exclusive flock on the file `<name>.lock`.
// The lock lasts while the returned descriptor is open, so the kernel releases it when
// the process ends, however it ends. flock locks belong to an open file, so a second call
// in the same process is refused like another process would be.
//
// Throws std::runtime_error "Another instance of the server is already running" when
// someone else holds it, and "Internal error: failed to create a global mutex" when the
// file cannot be opened or locked.
UniqueFd lockInstanceIn(const std::filesystem::path& directory, std::string_view name);

// As above in /run/lock, or in the temporary directory where /run/lock is missing or not
// writable.
UniqueFd lockInstance(std::string_view name);

} // namespace vardune::service
