#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vardune::windows {

// The program's narrow texts (messages, names, arguments, paths as shown) are UTF-8, so that
// every character the system can name survives; the wide calls want UTF-16. These never
// fail: an invalid sequence, or an unpaired surrogate, becomes U+FFFD.
std::wstring wideFromNarrow(std::string_view text);
std::string narrowFromWide(std::wstring_view text);

// Wide arguments (of wmain, of a service's main function) as the narrow argument vector that
// the program's main functions take. The pointers stay valid while the object lives.
class NarrowArguments {
public:
    NarrowArguments(unsigned long count, wchar_t** arguments);
    NarrowArguments(const NarrowArguments&) = delete;
    NarrowArguments& operator=(const NarrowArguments&) = delete;

    int count() const noexcept { return static_cast<int>(texts_.size()); }
    char** vector() noexcept { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_; // into texts_, then a null pointer
};

} // namespace vardune::windows
