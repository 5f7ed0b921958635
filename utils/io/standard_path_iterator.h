#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace vardune::io {

enum class StandardPath {
    // Base directories of configuration, the user's own first.
    configuration = 0,
};

// Walks the base directories of one kind, most specific first; they are read once, on
// construction, and the sequence is never empty. For configuration these are:
//
// Linux: $XDG_CONFIG_HOME (or $HOME/.config; left out without a home), every entry of
// $XDG_CONFIG_DIRS (or /etc/xdg), then /etc; empty and relative entries are ignored, as the
// XDG base directory rules ask.
//
// Windows: the known folders of the user's roaming application data, then the machine's
// program data (ProgramData); one the system does not give is left out, and C:\ProgramData
// stands in when it gives neither.
class StandardPathIterator {
public:
    explicit StandardPathIterator(StandardPath kind);

    bool atEnd() const noexcept { return position_ == directories_.size(); }
    const std::filesystem::path& operator*() const noexcept { return directories_[position_]; }
    const std::filesystem::path* operator->() const noexcept { return &directories_[position_]; }
    StandardPathIterator& operator++() noexcept
    {
        ++position_;
        return *this;
    }

private:
    std::vector<std::filesystem::path> directories_;
    std::size_t position_ = 0;
};

} // namespace vardune::io
