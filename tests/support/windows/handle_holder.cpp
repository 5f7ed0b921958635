// Holds a file open as any account that may read it can, without delete sharing, so that
// nobody can rename it or the directories above it meanwhile: "handle_holder <file>" prints
// "held" once the file is open and keeps it open until its standard input ends.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        std::fputs("usage: handle_holder <file>\n", stderr);
        return 2;
    }
    HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "could not open it: %lu\n", ::GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) { }
    ::CloseHandle(held);
    return 0;
}
