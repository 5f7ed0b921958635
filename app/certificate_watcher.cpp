/*
 * Works on file stamps in two steps: a look that differs from seen_ only records the new stamps,
 * and a later look that matches them compares them with loaded_.
 */
#include "app/certificate_watcher.h"

#include <utility>

namespace vardune::app {

void CertificateWatcher::watch(std::vector<std::filesystem::path> files)
{
    auto stamps = stampsOf(files);
    watch(std::move(files), std::move(stamps));
}

void CertificateWatcher::watch(
    std::vector<std::filesystem::path> files, std::vector<io::FileStamp> loaded)
{
    files_ = std::move(files);
    loaded_ = std::move(loaded);
    seen_ = loaded_;
}

std::vector<io::FileStamp> CertificateWatcher::stampsOf(
    const std::vector<std::filesystem::path>& files)
{
    std::vector<io::FileStamp> stamps;
    stamps.reserve(files.size());
    for (const auto& file : files) {
        stamps.push_back(io::fileStamp(file));
    }
    return stamps;
}

bool CertificateWatcher::look()
{
    auto now = stampsOf(files_);
    if (now != seen_) {
        seen_ = std::move(now);
        return false;
    }
    // Keeps returning true on each unchanged look until watch replaces loaded_; files back at
    // their loaded stamps ask for nothing.
    return seen_ != loaded_;
}

} // namespace vardune::app
