#pragma once

#include "setup/account.h"
#include "setup/file_entry.h"
#include "setup/security_descriptor.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardune::setup {

// Who may do what in the configuration tree.
struct TreeRights {
    // SYSTEM and the Administrators full, the service's account and the Users read: the
    // base directory and all but private\.
    std::vector<Grant> shared;
    // SYSTEM and the Administrators full, the service's account read: private\.
    std::vector<Grant> secret;
    // SYSTEM and the Administrators alone: the directory of what is moved aside.
    std::vector<Grant> aside;

    static TreeRights forService(std::wstring_view serviceName);
};

// Takes the server's configuration tree under a base directory ("%ProgramData%\Corvane
// Server"): Config\ with config.json, certs\ and private\. Any user may make folders in
// %ProgramData%, and a folder's maker stays its owner and may change its rights, so an entry
// found there is kept only where nobody else could have put it: owned by SYSTEM, the
// Administrators or an administrator's account, in a directory that is kept, no reparse
// point, no file with a second name (which may lie where anyone writes), and rights that let
// nobody else change it (a handle opened under them keeps them when the rights change).
// Everything else, with what is under it, is moved aside into "<base>.moved-<time>" beside the
// base directory, under its path in the tree. What is held open so that it cannot be moved
// is registered to be moved when Windows next starts, and the run fails: until then another
// account may still change it through that handle.
//
// The base directory is owned by the Administrators; it and private\ have protected DACLs
// (TreeRights), and every entry kept below them gets its root's rights, as inherited: the
// rights an entry had before go. What is missing of the layout is made, config.json from
// the sample; what the layout finds is judged as the walk judges. Nothing is made through a
// reparse point.
//
// Top down, a directory's rights are set before its entries are looked at; each entry is
// judged and changed through one handle that never follows a reparse point. Run as SYSTEM
// or as an administrator; errors are exceptions, and a run that failed may be run again.
class ConfigDirectorySetup {
public:
    // Called with a line for each entry moved aside.
    using Report = std::function<void(const std::string& line)>;

    ConfigDirectorySetup(std::filesystem::path base, std::wstring_view serviceName,
        std::string_view sampleConfig, Report report);

    void run();

private:
    struct Pending {
        std::filesystem::path relative;
        const std::vector<Grant>* grants; // of its root
    };

    std::optional<std::string> distrust(const FileEntry& entry, bool mustBeDirectory) const;
    bool trusts(const Sid& account) const;
    bool makeDirectory(
        const std::filesystem::path& path, const SecurityDescriptor& descriptor) const;
    void takeBase();
    void walk();
    void makeLayout();
    // `make` is given the path and returns false when the name was taken meanwhile.
    void takeLayoutEntry(const std::filesystem::path& relative,
        const std::function<bool(const std::filesystem::path&)>& make);
    void moveAside(
        FileEntry&& entry, const std::filesystem::path& relative, const std::string& reason);
    const std::filesystem::path& asideDirectory();
    std::vector<std::filesystem::path> asideCandidates() const;

    std::filesystem::path base_;
    std::string_view sampleConfig_;
    Report report_;
    Sid administrators_;
    std::vector<Sid> trustedOwners_;
    std::vector<Sid> trustedWriters_; // beside the administrators' accounts
    TreeRights rights_;
    std::optional<std::filesystem::path> aside_;
};

} // namespace vardune::setup
