#pragma once

#include <string>

namespace vardune::windows {

// A DLL loaded from System32 alone. A program's static imports of a DLL that is not one of
// the system's KnownDLLs are looked for first in the program's own folder, where a DLL that
// anyone could have put beside an unpacked program would load with the program's rights;
// a DLL of System32 that is no KnownDLL is loaded through this instead. Errors are
// std::system_error naming the DLL or the function.
class SystemLibrary {
public:
    explicit SystemLibrary(const wchar_t* name);
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;
    ~SystemLibrary();

    // The function of that name, of the type the DLL's header declares
    // (decltype(::BCryptGenRandom)); valid while the library lives.
    template <typename Function> Function* function(const char* name) const
    {
        return reinterpret_cast<Function*>(address(name));
    }

private:
    using Address = void (*)();
    Address address(const char* name) const;

    std::string name_;
    void* module_;
};

} // namespace vardune::windows
