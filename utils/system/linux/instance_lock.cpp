#include "utils/system/instance_lock.h"

#include "utils/system/service_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace vardune::service {
namespace {

const std::filesystem::path lockDirectory = "/run/lock";

const char* const anotherInstance = "Another instance of the server is already running";
const char* const internalError = "Internal error: failed to create a global mutex";

// Opening read-only is enough for flock and lets a server of any account lock a file that
// another made. The directory is world-writable, so the name may have been planted:
// O_NOFOLLOW keeps a link from leading elsewhere, O_NONBLOCK a FIFO from blocking the open.
// A file that is there is opened without O_CREAT, which the kernel refuses on another
// account's file in a sticky directory (fs.protected_regular); only a file this call made
// gets its mode, so that a planted hard link cannot lend it to the file it names.
int openLockFile(const std::filesystem::path& directory, std::string_view name)
{
    const auto path = directory / (std::string(name) + ".lock");
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const auto open = [&path](int extra) {
        int fd;
        while ((fd = ::open(path.c_str(), flags | extra, 0644)) < 0 && errno == EINTR) { }
        return fd;
    };
    int fd = open(0);
    if (fd < 0 && errno == ENOENT) {
        fd = open(O_CREAT | O_EXCL);
        if (fd >= 0) {
            // The umask (the unit's is 0077) would keep servers of other accounts from
            // opening the file, and so from seeing the lock.
            ::fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) {
            return fd;
        }
        fd = open(0); // another server made it meanwhile
    }
    // Opened read-only, a directory would lock as well as a file.
    struct stat status { };
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

// The locked file, or why there is none.
struct Attempt {
    UniqueHandle lock;
    const char* refusal = nullptr;
};

Attempt lock(int fd)
{
    UniqueHandle file(fd);
    if (!file) {
        return {{}, internalError};
    }
    int result;
    while ((result = ::flock(file.get(), LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) { }
    if (result < 0) {
        return {{}, errno == EWOULDBLOCK ? anotherInstance : internalError};
    }
    return {std::move(file)};
}

UniqueHandle decide(Attempt attempt, InstanceRole role)
{
    if (attempt.refusal != nullptr && role == InstanceRole::console) {
        throw std::runtime_error(attempt.refusal);
    }
    return std::move(attempt.lock);
}

struct FreeText {
    void operator()(char* text) const noexcept { std::free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Whether systemd has the unit in any state but inactive or failed. Unprivileged processes
// may read a unit's state, and only systemd may own its name on the system bus.
bool serviceStarted(std::string_view unit)
{
    sd_bus* opened = nullptr;
    if (::sd_bus_open_system(&opened) < 0) {
        return false;
    }
    const std::unique_ptr<sd_bus, decltype(&::sd_bus_flush_close_unref)> bus(
        opened, &::sd_bus_flush_close_unref);
    // A wedged bus must not hold up the start for the library's 25 s.
    ::sd_bus_set_method_call_timeout(bus.get(), 5'000'000);
    char* encoded = nullptr;
    if (::sd_bus_path_encode("/org/freedesktop/systemd1/unit", std::string(unit).c_str(), &encoded)
        < 0) {
        return false;
    }
    const Text path(encoded);
    sd_bus_error error {}; // SD_BUS_ERROR_NULL, which is a compound literal in C++
    char* answer = nullptr;
    const int result = ::sd_bus_get_property_string(bus.get(), "org.freedesktop.systemd1",
        path.get(), "org.freedesktop.systemd1.Unit", "ActiveState", &error, &answer);
    ::sd_bus_error_free(&error);
    if (result < 0) {
        return false;
    }
    const Text state(answer);
    const std::string_view text(state.get());
    return text != "inactive" && text != "failed";
}

} // namespace

UniqueHandle lockInstanceIn(
    const std::filesystem::path& directory, std::string_view lockName, InstanceRole role)
{
    return decide(lock(openLockFile(directory, lockName)), role);
}

UniqueHandle lockInstance(std::string_view lockName, std::string_view serviceName)
{
    const auto role = isRunningAsService() ? InstanceRole::service : InstanceRole::console;
    if (role == InstanceRole::console && serviceStarted(serviceName)) {
        throw std::runtime_error(anotherInstance);
    }
    int fd = openLockFile(lockDirectory, lockName);
    if (fd < 0
        && (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM
            || errno == EROFS)) {
        std::error_code error;
        const auto temporary = std::filesystem::temp_directory_path(error);
        if (!error) {
            fd = openLockFile(temporary, lockName);
        }
    }
    return decide(lock(fd), role);
}

} // namespace vardune::service
