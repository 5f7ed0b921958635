#pragma once

#include "utils/io/file_stamp.h"

#include <filesystem>
#include <vector>

namespace vardune::app {

// Tells when the configuration's files (config.json, the certificate and the key) have
// changed: a look that finds them as the previous look found them, but not as they were
// loaded, asks for a reload. So a renewal or an edit that writes the files one after the
// other, or in several steps, is reloaded only once nothing moved for one look. Main thread
// only.
class CertificateWatcher {
public:
    // The files as they are now, which is how the server loaded them: no reload until they
    // change.
    void watch(std::vector<std::filesystem::path> files);

    // As watch, with the stamps taken before the files were read, so that a change made
    // while they were read is seen at the next look.
    void watch(std::vector<std::filesystem::path> files, std::vector<io::FileStamp> loaded);

    // Stamps of the files now, in order.
    static std::vector<io::FileStamp> stampsOf(const std::vector<std::filesystem::path>& files);

    // One look; true when the files should be reloaded.
    bool look();

    const std::vector<std::filesystem::path>& files() const noexcept { return files_; }

private:
    std::vector<std::filesystem::path> files_;
    std::vector<io::FileStamp> loaded_;
    std::vector<io::FileStamp> seen_;
};

} // namespace vardune::app
