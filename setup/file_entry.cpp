#include "setup/file_entry.h"

#include "setup/system_error.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"

#include <aclapi.h>

#include <memory>
#include <system_error>

namespace vardune::setup {

// Built by appending: GCC 12 at -O3 falsely flags "\"" + string with -Wrestrict.
std::string quoted(const std::filesystem::path& path)
{
    std::string text = "\"";
    text += displayString(path);
    text += '"';
    return text;
}

namespace {

struct FindCloser {
    void operator()(void* find) const noexcept { ::FindClose(find); }
};

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool isTaken(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

} // namespace

FileEntry::FileEntry(std::filesystem::path path, windows::Handle handle)
    : path_(std::move(path))
    , handle_(std::move(handle))
{
    if (!::GetFileInformationByHandle(handle_.get(), &info_)) {
        throwLastError("could not read the attributes of " + quoted(path_));
    }
}

std::optional<FileEntry> FileEntry::open(const std::filesystem::path& path)
{
    // Shared for deleting too, so that an entry can be renamed while another handle to it
    // is open.
    windows::Handle handle(::CreateFileW(path.c_str(),
        READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        if (isMissing(::GetLastError())) {
            return std::nullopt;
        }
        throwLastError("could not open " + quoted(path));
    }
    return FileEntry(path, std::move(handle));
}

std::optional<FileEntry> FileEntry::createDirectory(
    const std::filesystem::path& path, const SecurityDescriptor& descriptor)
{
    SECURITY_ATTRIBUTES attributes {sizeof attributes, descriptor.get(), FALSE};
    if (!::CreateDirectoryW(path.c_str(), &attributes)) {
        if (isTaken(::GetLastError())) {
            return std::nullopt;
        }
        throwLastError("could not make " + quoted(path));
    }
    auto made = open(path);
    if (!made) {
        throw std::runtime_error(quoted(path) + " was removed as soon as it was made");
    }
    return made;
}

bool FileEntry::isDirectory() const noexcept
{
    return (info_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileEntry::isReparsePoint() const noexcept
{
    return (info_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Sid FileEntry::owner() const
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(handle_.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
        &owner, nullptr, nullptr, nullptr, &descriptor);
    const std::unique_ptr<void, LocalFreer> descriptorOwner(descriptor);
    if (error != ERROR_SUCCESS || !owner) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
            "could not read the owner of " + quoted(path_));
    }
    return Sid(owner);
}

void FileEntry::setSecurity(const SecurityDescriptor& descriptor)
{
    if (!::SetKernelObjectSecurity(handle_.get(), descriptor.parts(), descriptor.get())) {
        throwLastError("could not set the rights of " + quoted(path_));
    }
}

std::vector<std::wstring> directoryNames(const std::filesystem::path& directory)
{
    WIN32_FIND_DATAW found {};
    const std::wstring pattern = (directory / L"*").native();
    HANDLE find = ::FindFirstFileExW(
        pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        throwLastError("could not list " + quoted(directory));
    }
    const std::unique_ptr<void, FindCloser> findOwner(find);
    std::vector<std::wstring> names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.emplace_back(name);
        }
    } while (::FindNextFileW(find, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        throwLastError("could not list " + quoted(directory));
    }
    return names;
}

void createFile(const std::filesystem::path& path, const SecurityDescriptor& descriptor,
    std::string_view content)
{
    SECURITY_ATTRIBUTES attributes {sizeof attributes, descriptor.get(), FALSE};
    const windows::Handle file(::CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        throwLastError("could not make " + quoted(path));
    }
    DWORD written = 0;
    if (!::WriteFile(
            file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr)
        || written != content.size()) {
        throwLastError("could not write " + quoted(path));
    }
}

bool moveEntry(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) {
        return true;
    }
    if (isTaken(::GetLastError())) {
        return false;
    }
    throwLastError(vformat("could not move {} to {}", quoted(from), quoted(to)));
}

} // namespace vardune::setup
