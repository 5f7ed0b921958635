#pragma once

#include "setup/account.h"
#include "setup/security_descriptor.h"
#include "utils/base/windows/handle.h"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardune::setup {

// The path in double quotes, for messages.
std::string quoted(const std::filesystem::path& path);

// A file or directory opened as itself: a reparse point (a symbolic link, a junction, a
// mount point) is opened, never followed. Open with the backup and restore privileges
// enabled, its handle may read and change the owner and DACL whatever the DACL says. Errors
// are std::system_error naming the path.
class FileEntry {
public:
    // Empty when nothing has that name.
    static std::optional<FileEntry> open(const std::filesystem::path& path);

    // Makes the directory with that security descriptor and keeps the handle that made it;
    // empty when something had the name already, also a reparse point, which is not followed.
    static std::optional<FileEntry> createDirectory(
        const std::filesystem::path& path, const SecurityDescriptor& descriptor);

    const std::filesystem::path& path() const noexcept { return path_; }
    bool isDirectory() const noexcept;
    bool isReparsePoint() const noexcept;
    // How many names the file has: more than one, and another name may lie anywhere.
    unsigned long linkCount() const noexcept { return info_.nNumberOfLinks; }
    Sid owner() const;
    // writersOf its DACL. A handle opened under these rights keeps them whatever the DACL
    // becomes.
    std::vector<Sid> writers() const;

    // Sets what the descriptor holds, as given: the system's propagation to children, which
    // SetSecurityInfo would start, walks names that nobody has checked.
    void setSecurity(const SecurityDescriptor& descriptor);

    // Ends the handle, so that the entry can be renamed.
    void close() noexcept { handle_.reset(); }

private:
    FileEntry(std::filesystem::path path, windows::Handle handle);

    std::filesystem::path path_;
    windows::Handle handle_;
    BY_HANDLE_FILE_INFORMATION info_ {};
};

// The accounts that a file's or directory's DACL lets change it: write or add to it, change
// its rights or owner, rename or delete it. Everyone for no DACL (null).
std::vector<Sid> writersOf(PACL dacl);

// The names in a directory, without "." and "..".
std::vector<std::wstring> directoryNames(const std::filesystem::path& directory);

// Creates the file with that security descriptor and writes `content`; false when the name
// is taken, also by a reparse point, which is not followed.
bool createFile(const std::filesystem::path& path, const SecurityDescriptor& descriptor,
    std::string_view content);

enum class MoveResult {
    moved,
    nameTaken, // `to` exists: nothing was done
    // Something held `from`, or an entry under it, open without delete sharing: the rename
    // is registered to be done when Windows next starts, before any user logs on.
    atRestart,
};

// Renames `from` to `to` on the same volume.
MoveResult moveEntry(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace vardune::setup
