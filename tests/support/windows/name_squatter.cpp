// Takes the server's mutex name first, as any account may: "name_squatter mutex" makes a
// mutex there, "name_squatter event" an event, each with a list that grants nobody anything.
// Prints "held" once it has the name and keeps it until its standard input ends.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    const bool mutex = argc == 2 && std::wcscmp(argv[1], L"mutex") == 0;
    if (argc != 2 || (!mutex && std::wcscmp(argv[1], L"event") != 0)) {
        std::fputs("usage: name_squatter mutex|event\n", stderr);
        return 2;
    }
    SECURITY_DESCRIPTOR descriptor {};
    ACL acl {};
    if (!::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        || !::InitializeAcl(&acl, sizeof acl, ACL_REVISION)
        || !::SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE)) {
        std::fprintf(stderr, "security descriptor: %lu\n", ::GetLastError());
        return 1;
    }
    SECURITY_ATTRIBUTES attributes {sizeof attributes, &descriptor, FALSE};
    const wchar_t* name = L"Global\\CorvaneServerMutex";
    ::SetLastError(ERROR_SUCCESS);
    HANDLE held = mutex ? ::CreateMutexW(&attributes, TRUE, name)
                        : ::CreateEventW(&attributes, TRUE, FALSE, name);
    if (held == nullptr || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "the name was not free: %lu\n", ::GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) { }
    ::CloseHandle(held);
    return 0;
}
