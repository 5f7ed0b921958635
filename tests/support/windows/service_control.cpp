// Sends a control to a service: "service_control <service> paramchange". Wine's sc has no
// control command; on Windows, sc control does the same.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3 || std::wcscmp(argv[2], L"paramchange") != 0) {
        std::fputs("usage: service_control <service> paramchange\n", stderr);
        return 2;
    }
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::fprintf(stderr, "OpenSCManagerW failed: %lu\n", ::GetLastError());
        return 1;
    }
    SC_HANDLE service = ::OpenServiceW(manager, argv[1], SERVICE_PAUSE_CONTINUE);
    int result = 0;
    SERVICE_STATUS status {};
    if (service == nullptr) {
        std::fprintf(stderr, "OpenServiceW failed: %lu\n", ::GetLastError());
        result = 1;
    } else if (!::ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)) {
        std::fprintf(stderr, "ControlService failed: %lu\n", ::GetLastError());
        result = 1;
    }
    if (service != nullptr)
        ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    return result;
}
