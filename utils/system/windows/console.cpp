/*
 * Writes text to a console as UTF-16, or as unchanged bytes when the stream is redirected.
 */
#include "utils/system/console.h"

#include "utils/base/windows/text.h"

#include <windows.h>

#include <io.h>

#include <algorithm>

namespace vardune::io {

void writeConsole(std::FILE* stream, std::string_view text)
{
    // Whatever went through the C stream before must come first.
    std::fflush(stream);
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, which makes it the test for a real console.
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    const std::wstring wide = windows::wideFromNarrow(text);
    std::wstring_view left = wide;
    while (!left.empty()) {
        // Consoles take limited pieces at a time.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(left.size(), 8192));
        DWORD written = 0;
        // Zero progress also ends the loop, which would otherwise never finish.
        if (!::WriteConsoleW(handle, left.data(), piece, &written, nullptr) || written == 0) {
            return;
        }
        // Advances by what was actually written: 20000 units go as 8192, 8192 and 3616 if no write
        // falls short.
        left.remove_prefix(written);
    }
}

} // namespace vardune::io
