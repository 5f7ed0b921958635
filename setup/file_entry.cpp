#include "setup/file_entry.h"

#include "setup/system_error.h"
#include "utils/base/display_string.h"
#include "utils/base/format.h"

#include <aclapi.h>
#include <winternl.h>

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

// What a handle may then do to the entry beyond reading it: write or add to it, change its
// rights or owner, rename or delete it.
constexpr ACCESS_MASK changingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA
    | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

constexpr ACCESS_MASK entryAccess
    = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Creates the last name of `path` in its parent, opened first, without following a reparse
// point at that name: CreateDirectoryW and CREATE_NEW would create where a dangling link or
// junction left there by someone else points. Empty when the name is taken.
windows::Handle createBelowParent(const std::filesystem::path& path,
    const SecurityDescriptor& descriptor, bool directory, ACCESS_MASK access)
{
    const windows::Handle parent(::CreateFileW(path.parent_path().c_str(),
        FILE_TRAVERSE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent) {
        throwLastError("could not open " + quoted(path.parent_path()));
    }
    std::wstring name = path.filename().native();
    UNICODE_STRING objectName {static_cast<USHORT>(name.size() * sizeof(wchar_t)),
        static_cast<USHORT>(name.size() * sizeof(wchar_t)), name.data()};
    OBJECT_ATTRIBUTES attributes {};
    InitializeObjectAttributes(
        &attributes, &objectName, OBJ_CASE_INSENSITIVE, parent.get(), descriptor.get());
    IO_STATUS_BLOCK status {};
    HANDLE created = nullptr;
    const NTSTATUS result
        = ::NtCreateFile(&created, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
            directory ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0, FILE_CREATE,
            (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_OPEN_REPARSE_POINT
                | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
            nullptr, 0);
    if (!NT_SUCCESS(result)) {
        const DWORD error = ::RtlNtStatusToDosError(result);
        if (isTaken(error)) {
            return {};
        }
        throw std::system_error(
            static_cast<int>(error), std::system_category(), "could not make " + quoted(path));
    }
    return windows::Handle(created);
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
    windows::Handle handle(::CreateFileW(path.c_str(), entryAccess,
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
    auto handle = createBelowParent(path, descriptor, true, entryAccess);
    if (!handle) {
        return std::nullopt;
    }
    return FileEntry(path, std::move(handle));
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

std::vector<Sid> FileEntry::writers() const
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetSecurityInfo(handle_.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
        nullptr, nullptr, &dacl, nullptr, &descriptor);
    const std::unique_ptr<void, LocalFreer> descriptorOwner(descriptor);
    if (error != ERROR_SUCCESS) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
            "could not read the rights of " + quoted(path_));
    }
    return writersOf(dacl);
}

std::vector<Sid> writersOf(PACL dacl)
{
    if (!dacl) {
        return {Sid::wellKnown(WinWorldSid)}; // no list at all lets everyone do everything
    }
    GENERIC_MAPPING mapping {
        FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    std::vector<Sid> writers;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* ace = nullptr;
        if (!::GetAce(dacl, index, &ace)) {
            throwLastError("could not read an access control list");
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // A denial only takes away; an entry only for children is not this one's. A
        // conditional grant is taken as given: its condition may hold.
        const bool grants = header->AceType == ACCESS_ALLOWED_ACE_TYPE
            || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        if (!grants || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        ACCESS_MASK access = allowed->Mask;
        ::MapGenericMask(&access, &mapping);
        if (access & changingRights) {
            writers.emplace_back(&allowed->SidStart);
        }
    }
    return writers;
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

bool createFile(const std::filesystem::path& path, const SecurityDescriptor& descriptor,
    std::string_view content)
{
    const auto file = createBelowParent(path, descriptor, false, GENERIC_WRITE);
    if (!file) {
        return false;
    }
    DWORD written = 0;
    if (!::WriteFile(
            file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr)
        || written != content.size()) {
        throwLastError("could not write " + quoted(path));
    }
    return true;
}

MoveResult moveEntry(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) {
        return MoveResult::moved;
    }
    const DWORD error = ::GetLastError();
    if (isTaken(error)) {
        return MoveResult::nameTaken;
    }
    // A directory in which a file is open without delete sharing cannot be renamed either.
    if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)
        && ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT)) {
        return MoveResult::atRestart;
    }
    ::SetLastError(error);
    throwLastError(vformat("could not move {} to {}", quoted(from), quoted(to)));
}

} // namespace vardune::setup
