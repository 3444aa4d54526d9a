// Facts about the running process and machine, and its standard streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv::sys {

// "windows" or "linux"; "amd64" (what the programs report about themselves).
std::string_view OsName();
std::string_view ArchName();

Result<std::string> HostName();

std::optional<std::string> GetEnv(std::string_view name);
Error SetEnv(std::string_view name, std::string_view value);
Error UnsetEnv(std::string_view name);
// "NAME=value" for every variable of the process.
std::vector<std::string> Environment();

// The file-name suffix of executables on the platform being built.
#ifdef _WIN32
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kExeSuffix = "";
#endif

// Absolute path of the running program.
Result<std::string> ExecutablePath();

// `file` searched on PATH (with PATHEXT on Windows) unless it contains a
// separator, in which case it is checked alone. Fails with a text naming
// the file when nothing executable is found.
Result<std::string> LookPath(std::string_view file);

// Fills `out` from the system's cryptographic random source.
Error RandomBytes(std::span<uint8_t> out);

// The program's arguments without the program name, as UTF-8 (from the
// UTF-16 command line on Windows, whatever the console code page).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// UTF-8 text to standard output or error. A Windows console gets UTF-16
// through WriteConsoleW, so Chinese reads correctly; a file or pipe gets
// the UTF-8 bytes unchanged.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// `text` upper-cased the way Windows compares file names (ordinal, ignoring
// case: each UTF-16 unit through the system's invariant case table, no
// unit ever becoming two). Two names are one file name exactly when these
// are equal. Elsewhere the C library's table under C.UTF-8 stands in for
// it, for characters of the Basic Multilingual Plane; others are kept, as
// Windows keeps them. Text that is not UTF-8 comes back unchanged.
std::string UpperCaseOrdinal(std::string_view text);

// What a console program of this system wrote, as UTF-8 for our messages
// and logs. Windows' own tools (taskkill, netsh, schtasks) write in the OEM
// code page, 950 or 936 on a Chinese Windows: there, text that is not
// UTF-8 already is decoded from it. Elsewhere the bytes stay as they are.
std::string ConsoleOutputText(std::string bytes);
// The same from the code page given (Windows code page numbers; elsewhere
// the bytes stay as they are).
std::string ConsoleOutputText(std::string bytes, unsigned code_page);

}  // namespace lv::sys
