/*
 * Builds the list of configuration directories from the environment when the iterator is
 * constructed. The user's directory comes first, then the system-wide ones, and /etc is added last
 * in every case. Relative paths from the environment are dropped.
 */
#include "utils/io/standard_path_iterator.h"

#include <cstdlib>
#include <string_view>

namespace vardune::io {
namespace {

std::string_view environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

void addIfAbsolute(std::vector<std::filesystem::path>& directories, std::filesystem::path path)
{
    if (path.is_absolute()) {
        directories.push_back(std::move(path));
    }
}

} // namespace

StandardPathIterator::StandardPathIterator(StandardPath /*kind: configuration is the only one*/)
{
    // A relative XDG_CONFIG_HOME adds nothing, and HOME is not tried in its place.
    if (const auto home = environment("XDG_CONFIG_HOME"); !home.empty()) {
        addIfAbsolute(directories_, home);
    } else if (const auto userHome = environment("HOME"); !userHome.empty()) {
        addIfAbsolute(directories_, std::filesystem::path(userHome) / ".config");
    }

    const auto dirs = environment("XDG_CONFIG_DIRS");
    if (dirs.empty()) {
        directories_.emplace_back("/etc/xdg");
    } else {
        std::size_t start = 0;
        // For "/a:/b" the pieces end at 2 and 5, and start = 6 ends the loop; an empty piece is
        // not absolute and is dropped.
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            addIfAbsolute(directories_, dirs.substr(start, end - start));
            start = end + 1;
        }
    }

    directories_.emplace_back("/etc");
}

} // namespace vardune::io
