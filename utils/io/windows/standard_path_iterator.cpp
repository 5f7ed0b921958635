#include "utils/io/standard_path_iterator.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

namespace vardune::io {
namespace {

struct TaskMemoryFree {
    void operator()(wchar_t* memory) const noexcept { ::CoTaskMemFree(memory); }
};

void addKnownFolder(std::vector<std::filesystem::path>& directories, REFKNOWNFOLDERID folder)
{
    wchar_t* found = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(folder, KF_FLAG_DEFAULT, nullptr, &found);
    // The string is the caller's to free even when the call fails.
    const std::unique_ptr<wchar_t, TaskMemoryFree> path(found);
    if (SUCCEEDED(result) && path && *path) {
        directories.emplace_back(path.get());
    }
}

} // namespace

StandardPathIterator::StandardPathIterator(StandardPath /*kind: configuration is the only one*/)
{
    addKnownFolder(directories_, FOLDERID_RoamingAppData);
    addKnownFolder(directories_, FOLDERID_ProgramData);
    if (directories_.empty()) {
        directories_.emplace_back(L"C:\\ProgramData");
    }
}

} // namespace vardune::io
