#include "setup/config_directory_setup.h"

#include "utils/base/display_string.h"
#include "utils/base/format.h"
#include "utils/base/windows/system_library.h"
#include "utils/base/windows/text.h"

#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>

namespace vardune::setup {
namespace {

constexpr ACCESS_MASK fullControl = FILE_ALL_ACCESS;
constexpr ACCESS_MASK readAndList = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
constexpr ACCESS_MASK readOnly = FILE_GENERIC_READ;

const std::filesystem::path configDirectory = L"Config";
const std::filesystem::path certsDirectory = L"Config\\certs";
const std::filesystem::path privateDirectory = L"Config\\private";
const std::filesystem::path configFile = L"Config\\config.json";

// How many names beside the first, random ones, are tried for the directory of what is
// moved aside: a user may have made the first, as anyone may make a folder there.
constexpr int randomAsideNames = 8;

// Paths in the tree compare as the file system compares names: without regard to case.
bool samePath(const std::filesystem::path& left, const std::filesystem::path& right)
{
    return ::CompareStringOrdinal(left.c_str(), -1, right.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool isLayoutDirectory(const std::filesystem::path& relative)
{
    return samePath(relative, configDirectory) || samePath(relative, certsDirectory)
        || samePath(relative, privateDirectory);
}

std::wstring randomSuffix()
{
    std::array<unsigned char, 4> bytes {};
    static const windows::SystemLibrary bcrypt(L"bcrypt.dll");
    const NTSTATUS status = bcrypt.function<decltype(::BCryptGenRandom)>("BCryptGenRandom")(
        nullptr, bytes.data(), bytes.size(), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
        throw std::system_error(
            static_cast<int>(status), std::system_category(), "could not make a random name");
    }
    return windows::wideFromNarrow(
        vformat("-{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]));
}

// Going on would leave in place what another account may still change through the handle
// that keeps it from being moved: the configuration would be theirs until the restart.
std::runtime_error inUse(const std::filesystem::path& entry, const std::filesystem::path& aside)
{
    return std::runtime_error(vformat("{} is in use by another program and cannot be moved aside "
                                      "now; it is moved to {} when Windows next starts: run "
                                      "this again after the restart",
        quoted(entry), quoted(aside)));
}

} // namespace

TreeRights TreeRights::forService(std::wstring_view serviceName)
{
    const Sid system = Sid::wellKnown(WinLocalSystemSid);
    const Sid administrators = Sid::wellKnown(WinBuiltinAdministratorsSid);
    const Sid service = Sid::ofService(serviceName);
    return {
        .shared = {{system, fullControl}, {administrators, fullControl}, {service, readAndList},
            {Sid::wellKnown(WinBuiltinUsersSid), readAndList}},
        .secret = {{system, fullControl}, {administrators, fullControl}, {service, readOnly}},
        .aside = {{system, fullControl}, {administrators, fullControl}},
    };
}

ConfigDirectorySetup::ConfigDirectorySetup(std::filesystem::path base,
    std::wstring_view serviceName, std::string_view sampleConfig, Report report)
    : base_(std::move(base))
    , sampleConfig_(sampleConfig)
    , report_(std::move(report))
    , administrators_(Sid::wellKnown(WinBuiltinAdministratorsSid))
    , trustedOwners_ {Sid::wellKnown(WinLocalSystemSid), administrators_}
    // OWNER RIGHTS stands for the owner, trusted already; CREATOR OWNER grants nothing on
    // the entry itself.
    , trustedWriters_ {Sid::wellKnown(WinLocalSystemSid), administrators_,
          Sid::wellKnown(WinCreatorOwnerRightsSid), Sid::wellKnown(WinCreatorOwnerSid)}
    , rights_(TreeRights::forService(serviceName))
{
}

void ConfigDirectorySetup::run()
{
    if (!isAdministrator()) {
        throw std::runtime_error("it must run as an administrator or as SYSTEM");
    }
    // Whatever the rights of an entry, its handle may then read and set them, and rename it.
    enablePrivileges({L"SeBackupPrivilege", L"SeRestorePrivilege"});
    takeBase();
    walk();
    makeLayout();
}

std::optional<std::string> ConfigDirectorySetup::distrust(
    const FileEntry& entry, bool mustBeDirectory) const
{
    if (entry.isReparsePoint()) {
        return "it is a reparse point (a link, a junction or a mount point)";
    }
    if (mustBeDirectory && !entry.isDirectory()) {
        return "it is not a directory";
    }
    const Sid owner = entry.owner();
    if (std::find(trustedOwners_.begin(), trustedOwners_.end(), owner) == trustedOwners_.end()
        && !owner.isAdministratorAccount()) {
        return vformat("it is owned by {}", owner.displayName());
    }
    if (!entry.isDirectory() && entry.linkCount() > 1) {
        return vformat("it has {} names (hard links)", entry.linkCount());
    }
    // Whoever its rights let change it may still hold a handle that can, whatever they
    // become.
    for (const Sid& writer : entry.writers()) {
        if (!trusts(writer)) {
            return vformat("its rights let {} change it", writer.displayName());
        }
    }
    return std::nullopt;
}

bool ConfigDirectorySetup::trusts(const Sid& account) const
{
    return std::find(trustedWriters_.begin(), trustedWriters_.end(), account)
        != trustedWriters_.end()
        || account.isAdministratorAccount();
}

// Makes a directory and looks at what was made: false when the name was taken already.
bool ConfigDirectorySetup::makeDirectory(
    const std::filesystem::path& path, const SecurityDescriptor& descriptor) const
{
    const auto made = FileEntry::createDirectory(path, descriptor);
    if (!made) {
        return false;
    }
    if (const auto reason = distrust(*made, true)) {
        throw std::runtime_error(vformat("{} is not what was made: {}", quoted(path), *reason));
    }
    return true;
}

// A base directory that someone else made, or that others could change, is moved aside
// whole. Between a look and a change another user may make the name again: each change is
// followed by another look.
void ConfigDirectorySetup::takeBase()
{
    const SecurityDescriptor descriptor(administrators_, rights_.shared, Placement::root);
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto base = FileEntry::open(base_);
        if (!base) {
            if (makeDirectory(base_, descriptor)) {
                return;
            }
            continue;
        }
        const auto reason = distrust(*base, true);
        if (!reason) {
            base->setSecurity(descriptor);
            return;
        }
        base->close();
        bool moved = false;
        for (const auto& candidate : asideCandidates()) {
            const MoveResult result = moveEntry(base_, candidate);
            if (result == MoveResult::atRestart) {
                throw inUse(base_, candidate);
            }
            if (result == MoveResult::moved) {
                report_(vformat(
                    "Moved {} aside to {}: {}.", quoted(base_), quoted(candidate), *reason));
                moved = true;
                break;
            }
        }
        if (!moved) {
            throw std::runtime_error(
                vformat("found no free name beside {} to move it aside to", quoted(base_)));
        }
    }
    throw std::runtime_error(vformat("{} kept being made again by someone else", quoted(base_)));
}

// Top down: a directory's rights are set before its entries are listed, so that nobody but
// SYSTEM and the administrators can add one meanwhile.
void ConfigDirectorySetup::walk()
{
    std::vector<Pending> pending {{{}, &rights_.shared}};
    while (!pending.empty()) {
        const Pending directory = pending.back();
        pending.pop_back();
        for (const auto& name : directoryNames(base_ / directory.relative)) {
            const std::filesystem::path relative = directory.relative / name;
            auto entry = FileEntry::open(base_ / relative);
            if (!entry) {
                continue; // removed meanwhile, by an administrator
            }
            if (const auto reason = distrust(*entry, isLayoutDirectory(relative))) {
                moveAside(std::move(*entry), relative, *reason);
            } else if (samePath(relative, privateDirectory)) {
                entry->setSecurity(
                    SecurityDescriptor(std::nullopt, rights_.secret, Placement::root));
                pending.push_back({relative, &rights_.secret});
            } else if (entry->isDirectory()) {
                entry->setSecurity(SecurityDescriptor(
                    std::nullopt, *directory.grants, Placement::directoryBelowRoot));
                pending.push_back({relative, directory.grants});
            } else {
                entry->setSecurity(
                    SecurityDescriptor(std::nullopt, *directory.grants, Placement::fileBelowRoot));
            }
        }
    }
}

// Made with the owner Administrators; all but private\ inherit their parent's DACL. What is
// found is judged again: a handle opened under a directory's earlier rights may have made an
// entry after the walk.
void ConfigDirectorySetup::makeLayout()
{
    const SecurityDescriptor inheriting(administrators_);
    const SecurityDescriptor secret(administrators_, rights_.secret, Placement::root);
    takeLayoutEntry(configDirectory,
        [&](const std::filesystem::path& path) { return makeDirectory(path, inheriting); });
    takeLayoutEntry(certsDirectory,
        [&](const std::filesystem::path& path) { return makeDirectory(path, inheriting); });
    takeLayoutEntry(privateDirectory,
        [&](const std::filesystem::path& path) { return makeDirectory(path, secret); });
    takeLayoutEntry(configFile, [&](const std::filesystem::path& path) {
        return createFile(path, inheriting, sampleConfig_);
    });
}

void ConfigDirectorySetup::takeLayoutEntry(const std::filesystem::path& relative,
    const std::function<bool(const std::filesystem::path&)>& make)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto found = FileEntry::open(base_ / relative);
        if (!found) {
            if (make(base_ / relative)) {
                return;
            }
            continue;
        }
        const auto reason = distrust(*found, isLayoutDirectory(relative));
        if (!reason) {
            return;
        }
        moveAside(std::move(*found), relative, *reason);
    }
    throw std::runtime_error(
        vformat("{} kept being made again by someone else", quoted(base_ / relative)));
}

// To the entry's path in the tree under the directory of what is moved aside.
void ConfigDirectorySetup::moveAside(
    FileEntry&& entry, const std::filesystem::path& relative, const std::string& reason)
{
    entry.close();
    const SecurityDescriptor inheriting(administrators_);
    std::filesystem::path target = asideDirectory();
    for (const auto& part : relative.parent_path()) {
        target /= part;
        makeDirectory(target, inheriting);
    }
    // A name made again after its first was moved aside goes beside it, numbered.
    for (int copy = 1; copy <= 5; ++copy) {
        const std::filesystem::path named = target
            / (copy == 1 ? relative.filename().native()
                         : relative.filename().native() + L"." + std::to_wstring(copy));
        const MoveResult result = moveEntry(base_ / relative, named);
        if (result == MoveResult::atRestart) {
            throw inUse(base_ / relative, named);
        }
        if (result == MoveResult::moved) {
            report_(vformat(
                "Moved {} aside to {}: {}.", quoted(base_ / relative), quoted(named), reason));
            return;
        }
    }
    throw std::runtime_error(vformat("could not move {} aside: {} holds it under every name",
        quoted(base_ / relative), quoted(target)));
}

const std::filesystem::path& ConfigDirectorySetup::asideDirectory()
{
    if (!aside_) {
        const SecurityDescriptor descriptor(administrators_, rights_.aside, Placement::root);
        for (const auto& candidate : asideCandidates()) {
            if (makeDirectory(candidate, descriptor)) {
                aside_ = candidate;
                return *aside_;
            }
        }
        throw std::runtime_error(
            vformat("found no free name beside {} to move entries aside to", quoted(base_)));
    }
    return *aside_;
}

// "<base>.moved-<local time>", then the same with a random suffix.
std::vector<std::filesystem::path> ConfigDirectorySetup::asideCandidates() const
{
    SYSTEMTIME now {};
    ::GetLocalTime(&now);
    const std::wstring name = base_.filename().native()
        + windows::wideFromNarrow(vformat(".moved-{:04}{:02}{:02}-{:02}{:02}{:02}", now.wYear,
            now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond));
    std::vector<std::filesystem::path> candidates {base_.parent_path() / name};
    for (int i = 0; i < randomAsideNames; ++i) {
        candidates.push_back(base_.parent_path() / (name + randomSuffix()));
    }
    return candidates;
}

} // namespace vardune::setup
