#pragma once

#include <cstdio>
#include <string_view>

namespace vardune::io {

// Writes the program's narrow text to standard output or standard error (`stream` is stdout
// or stderr) and flushes it. Linux: the bytes as they are. Windows: a console gets the text
// as UTF-16 through WriteConsoleW, so that it shows every character whatever the console's
// code page; a pipe or a file gets the UTF-8 bytes.
void writeConsole(std::FILE* stream, std::string_view text);

} // namespace vardune::io

namespace vardune::service {

// Writes `text` and a newline to the console stream, as io::writeConsole does. A service has
// no console, and on Linux its streams go to the journal beside the entries of the event log:
// there it writes nothing, so that each event reaches the journal once. A failed write is
// ignored: the console is no place to report it.
void writeConsoleLine(std::FILE* stream, std::string_view text) noexcept;

} // namespace vardune::service
