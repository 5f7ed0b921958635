/*
 * Holds the single-instance lock as an flock on an open file, so closing the returned handle
 * releases it. The file itself stays behind: deleting it would let a newcomer lock a new file of
 * the same name while the old one is still held.
 */
#include "utils/system/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace vardune::service {
namespace {

const std::filesystem::path lockDirectory = "/run/lock";

// Opening read-only is enough for flock and lets a user lock a file that root created.
// O_NOFOLLOW: the directory is world-writable, so the name may have been planted.
int openLockFile(const std::filesystem::path& directory, std::string_view name)
{
    const auto path = directory / (std::string(name) + ".lock");
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) < 0
        && errno == EINTR) { }
    return fd;
}

// Takes ownership of `fd`, so the file is closed on each throw; a negative value means that
// opening failed.
UniqueHandle lock(int fd)
{
    UniqueHandle file(fd);
    if (!file) {
        throw std::runtime_error("Internal error: failed to create a global mutex");
    }
    int result;
    // LOCK_NB refuses at once instead of waiting for the holder. The lock belongs to this opening
    // of the file, so a second opening in the same process conflicts too.
    while ((result = ::flock(file.get(), LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) { }
    if (result < 0) {
        if (errno == EWOULDBLOCK) {
            throw std::runtime_error("Another instance of the server is already running");
        }
        throw std::runtime_error("Internal error: failed to create a global mutex");
    }
    return file;
}

} // namespace

UniqueHandle lockInstanceIn(const std::filesystem::path& directory, std::string_view name)
{
    return lock(openLockFile(directory, name));
}

UniqueHandle lockInstance(std::string_view name)
{
    int fd = openLockFile(lockDirectory, name);
    // Only a missing or unwritable directory leads to the temporary one. Other failures, such as
    // ELOOP for a symbolic link, keep `fd` negative and make lock throw.
    if (fd < 0
        && (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM
            || errno == EROFS)) {
        std::error_code error;
        const auto temporary = std::filesystem::temp_directory_path(error);
        if (!error) {
            fd = openLockFile(temporary, name);
        }
    }
    return lock(fd);
}

} // namespace vardune::service
