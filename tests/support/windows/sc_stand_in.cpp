// Takes the place of System32\sc.exe in the packaging tests, where wine's sc has no config,
// failureflag and sidtype commands. Those three go to the service manager's own calls, as
// Windows's sc makes them; every other command runs wine's sc with the same arguments.
//
// Wine's service manager answers ERROR_INVALID_LEVEL to the failure flag and the SID type.
// The stand-in then writes the value where Windows's service manager keeps it, in the
// service's key, and says so on standard error: the tests can see what was asked for, not
// that a service manager honours it.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Choice {
    const wchar_t* name;
    DWORD value;
};

template <std::size_t n> bool choose(const Choice (&choices)[n], const wchar_t* name, DWORD& value)
{
    for (const Choice& choice : choices) {
        if (::_wcsicmp(choice.name, name) == 0) {
            value = choice.value;
            return true;
        }
    }
    return false;
}

int fail(const char* what, DWORD error)
{
    std::fprintf(stderr, "sc stand-in: %s failed: %lu\n", what, error);
    return 1;
}

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle)
        : handle_(handle)
    {
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle()
    {
        if (handle_ != nullptr)
            ::CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

// The service, opened to change its configuration; null, and the failure told, when it fails.
SC_HANDLE openToChange(const wchar_t* name)
{
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) {
        fail("OpenSCManagerW", ::GetLastError());
        return nullptr;
    }
    SC_HANDLE service = ::OpenServiceW(manager.get(), name, SERVICE_CHANGE_CONFIG);
    if (service == nullptr)
        fail("OpenServiceW", ::GetLastError());
    return service;
}

// "sc config <service> binPath= <path> start= <type> obj= <account> DisplayName= <name>",
// each option optional, as Windows's sc takes them.
int config(const wchar_t* name, int count, wchar_t** options)
{
    static const Choice starts[] = {{L"auto", SERVICE_AUTO_START},
        {L"demand", SERVICE_DEMAND_START}, {L"disabled", SERVICE_DISABLED}};
    const wchar_t* binary = nullptr;
    const wchar_t* account = nullptr;
    const wchar_t* display = nullptr;
    DWORD start = SERVICE_NO_CHANGE;
    if (count % 2 != 0)
        return fail("config: an option without its value", ERROR_INVALID_PARAMETER);
    for (int i = 0; i < count; i += 2) {
        const wchar_t* option = options[i];
        const wchar_t* value = options[i + 1];
        if (::_wcsicmp(option, L"binPath=") == 0)
            binary = value;
        else if (::_wcsicmp(option, L"obj=") == 0)
            account = value;
        else if (::_wcsicmp(option, L"DisplayName=") == 0)
            display = value;
        else if (::_wcsicmp(option, L"start=") != 0 || !choose(starts, value, start))
            return fail("config: an option it does not know", ERROR_INVALID_PARAMETER);
    }
    ServiceHandle service(openToChange(name));
    if (service.get() == nullptr)
        return 1;
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, binary,
            nullptr, nullptr, nullptr, account, nullptr, display))
        return fail("ChangeServiceConfigW", ::GetLastError());
    return 0;
}

// One of the settings that Windows keeps as a DWORD value of the service's key.
int setOptional(const wchar_t* name, DWORD level, void* info, const wchar_t* valueName, DWORD value)
{
    ServiceHandle service(openToChange(name));
    if (service.get() == nullptr)
        return 1;
    if (::ChangeServiceConfig2W(service.get(), level, info))
        return 0;
    DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_LEVEL)
        return fail("ChangeServiceConfig2W", error);
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\";
    key += name;
    LSTATUS written = ::RegSetKeyValueW(
        HKEY_LOCAL_MACHINE, key.c_str(), valueName, REG_DWORD, &value, sizeof value);
    if (written != ERROR_SUCCESS)
        return fail("RegSetKeyValueW", static_cast<DWORD>(written));
    std::fwprintf(stderr, L"sc stand-in: the service manager has no level %lu; %ls written\n",
        level, valueName);
    return 0;
}

int failureFlag(const wchar_t* name, const wchar_t* flag)
{
    static const Choice flags[] = {{L"0", FALSE}, {L"1", TRUE}};
    DWORD value = 0;
    if (!choose(flags, flag, value))
        return fail("failureflag: a flag other than 0 or 1", ERROR_INVALID_PARAMETER);
    SERVICE_FAILURE_ACTIONS_FLAG info {static_cast<BOOL>(value)};
    return setOptional(name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &info,
        L"FailureActionsOnNonCrashFailures", value);
}

int sidType(const wchar_t* name, const wchar_t* type)
{
    static const Choice types[]
        = {{L"none", SERVICE_SID_TYPE_NONE}, {L"unrestricted", SERVICE_SID_TYPE_UNRESTRICTED},
            {L"restricted", SERVICE_SID_TYPE_RESTRICTED}};
    SERVICE_SID_INFO info {};
    if (!choose(types, type, info.dwServiceSidType))
        return fail("sidtype: a type it does not know", ERROR_INVALID_PARAMETER);
    return setOptional(
        name, SERVICE_CONFIG_SERVICE_SID_INFO, &info, L"ServiceSidType", info.dwServiceSidType);
}

// The command line after the program's own name, as it was given.
const wchar_t* arguments()
{
    const wchar_t* line = ::GetCommandLineW();
    bool quoted = false;
    for (; *line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')); ++line) {
        if (*line == L'"')
            quoted = !quoted;
    }
    return line;
}

// Wine's own sc: a copy of wine's System32\sc.exe elsewhere, named by CORVANE_WINE_SC. The
// override "sc.exe=n,b" runs this program from System32 and wine's built-in sc from the copy,
// which is no native program.
int wineSc()
{
    wchar_t program[MAX_PATH];
    DWORD length = ::GetEnvironmentVariableW(L"CORVANE_WINE_SC", program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return fail("reading CORVANE_WINE_SC", ::GetLastError());
    std::wstring line = L"sc";
    line += arguments();
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    // Under load wine now and then fails a start with ERROR_INTERNAL_ERROR: the new process
    // ended before it ran anything, so it is started again.
    for (int tries = 1; !::CreateProcessW(
             program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
         ++tries) {
        DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || tries == 3)
            return fail("CreateProcessW", error);
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc >= 3 && ::_wcsicmp(argv[1], L"config") == 0)
        return config(argv[2], argc - 3, argv + 3);
    if (argc == 4 && ::_wcsicmp(argv[1], L"failureflag") == 0)
        return failureFlag(argv[2], argv[3]);
    if (argc == 4 && ::_wcsicmp(argv[1], L"sidtype") == 0)
        return sidType(argv[2], argv[3]);
    return wineSc();
}
