#include "utils/system/console.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace vardune::io {
namespace {

TEST(ConsoleTest, ConsoleShowsTextThatNoCodePageHolds)
{
    // A console of the test's own, whose screen can be read back.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << "error " << ::GetLastError();
    const HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    std::FILE* stream
        = ::_fdopen(::_open_osfhandle(reinterpret_cast<intptr_t>(screen), _O_WRONLY), "w");
    ASSERT_NE(stream, nullptr);

    // Cyrillic and Greek: no single code page has both.
    writeConsole(stream, "\xd0\x96\xd1\x83\xd0\xba \xce\xbb\n");
    std::wstring shown(6, L'\0');
    DWORD read = 0;
    ASSERT_TRUE(::ReadConsoleOutputCharacterW(screen, shown.data(), 6, COORD {0, 0}, &read));
    EXPECT_EQ(shown, L"\u0416\u0443\u043a \u03bb ");
    std::fclose(stream);
    ::FreeConsole();
}

} // namespace
} // namespace vardune::io
