// windows.h first: the other system headers build on its types.
#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <cctype>
#include <climits>
#include <cstdio>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "platform/win32/wide.h"

namespace lv::sys {

std::string_view OsName() { return "windows"; }
std::string_view ArchName() { return "amd64"; }

Result<std::string> HostName() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 256];
  // On entry the buffer's size in UTF-16 units; on success the name's length without the
  // terminator, which is what the view below needs.
  DWORD size = static_cast<DWORD>(std::size(buffer));
  // The DNS host name, as other programs on the network see it.
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return LastError("GetComputerNameExW");
  return win32::Narrow(std::wstring_view(buffer, size));
}

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wide_name = win32::Widen(name);
  // A return of 0 can mean a missing variable or a failure to read one. Clearing the last error
  // first makes sure that an old ERROR_ENVVAR_NOT_FOUND is not mistaken for this call's answer.
  SetLastError(ERROR_SUCCESS);
  DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call counts the terminating zero and the second does not. For "abc" needed is 4 and
  // got is 3, so the resize drops the terminator.
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
  value.resize(got);
  return win32::Narrow(value);
}

Error SetEnv(std::string_view name, std::string_view value) {
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), win32::Widen(value).c_str())) {
    return LastError("SetEnvironmentVariableW", std::string(name));
  }
  return Error();
}

Error UnsetEnv(std::string_view name) {
  // A null value deletes the variable. One that was not set is already in the wanted state, so
  // that failure counts as success.
  if (!SetEnvironmentVariableW(win32::Widen(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return LastError("SetEnvironmentVariableW", std::string(name));
  }
  return Error();
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // The block is a run of zero-terminated strings closed by an empty one. After "A=1" the step is
  // 3 + 1 units, which lands on the next entry or on the final zero.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (entry[0] == L'=') continue;  // per-drive current folders, not variables
    entries.push_back(win32::Narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

Result<std::string> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return LastError("GetModuleFileNameW");
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves the
    // path is whole. Otherwise the buffer doubles, from 260 to 520 and so on, and the call is
    // repeated.
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::Narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// Windows has no execute bit; the callers decide by extension what is a program, and this only
// rules out folders and missing files.
bool IsRegularFile(const std::string& file) {
  const DWORD attributes = GetFileAttributesW(win32::Widen(file).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Returns the PATHEXT entries in their order, lower-cased and with a leading dot, which is the
// form HasExtension compares with. "EXE;;.Bat" gives ".exe" and ".bat".
std::vector<std::string> Extensions() {
  std::vector<std::string> extensions;
  const std::string list = GetEnv("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string extension = list.substr(start, end - start);
    if (!extension.empty()) {
      if (extension[0] != '.') extension.insert(0, ".");
      for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      extensions.push_back(extension);
    }
    start = end + 1;
  }
  return extensions;
}

bool HasExtension(std::string_view file, const std::vector<std::string>& extensions) {
  const size_t dot = file.rfind('.');
  // A dot before the last separator belongs to a folder: in "C:\a.b\tool" a backslash follows the
  // dot, so the file has no extension.
  if (dot == std::string_view::npos || file.find_first_of("\\/", dot) != std::string_view::npos) return false;
  std::string extension(file.substr(dot));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& known : extensions) {
    if (known == extension) return true;
  }
  return false;
}

// `file` as it is when it has a known extension, else with each extension.
std::optional<std::string> FindExecutable(const std::string& file, const std::vector<std::string>& extensions) {
  if (HasExtension(file, extensions) && IsRegularFile(file)) return file;
  // The order of PATHEXT decides between files of the same name: with ".com" before ".exe", "tool"
  // finds tool.com first. A name with a known extension that was not found as it stands gets here
  // too.
  for (const std::string& extension : extensions) {
    if (IsRegularFile(file + extension)) return file + extension;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  const std::vector<std::string> extensions = Extensions();
  // The colon is included so that a name with a drive, such as "C:tool", is also checked alone and
  // not joined to PATH folders.
  if (file.find_first_of(":\\/") != std::string_view::npos) {
    if (auto found = FindExecutable(std::string(file), extensions)) return *found;
    return Errorf("exec: %q: executable file not found", file);
  }
  const std::string search = GetEnv("PATH").value_or("");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(';', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    // PATH elements may be quoted to protect a ';' inside them.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Empty elements are skipped here and do not stand for the current folder.
    if (!dir.empty()) {
      if (auto found = FindExecutable(path::Join({dir, file}), extensions)) return *found;
    }
    start = end + 1;
  }
  // The doubled signs are format escapes; the message shows %PATH%.
  return Errorf("exec: %q: executable file not found in %%PATH%%", file);
}

Error RandomBytes(std::span<uint8_t> out) {
  // With this flag the algorithm handle must be null, and there is no provider to open or close.
  const NTSTATUS status =
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // The failure is in the return value, not in the thread's last error, so CodeError is given the
  // status directly.
  if (status < 0) return CodeError("BCryptGenRandom", {}, static_cast<int64_t>(status));
  return Error();
}

std::vector<std::string> CommandLineArgs(int, char**) {
  // The narrow argv is in the ANSI code page and loses characters outside
  // it; the UTF-16 command line does not.
  std::vector<std::string> args;
  int count = 0;
  // The array and its strings are one allocation, released by the single LocalFree below once
  // every argument is converted.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  // Starts at 1 because entry 0 is the program name.
  for (int i = 1; i < count; ++i) args.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {

void WriteTo(DWORD which, std::string_view text) {
  HANDLE handle = GetStdHandle(which);
  // A process without standard streams, such as a windowed program, gets null here; its text is
  // dropped.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle, which makes it the test between a console
  // and a file or pipe.
  if (GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring wide = win32::Widen(text);
    const wchar_t* data = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      // `written` counts UTF-16 units, the same measure as data and left. Stopping when it is 0
      // keeps the loop from running forever.
      if (!WriteConsoleW(handle, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
    return;
  }
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  // Pushes out what stdio still holds, so that earlier printed text stays ahead of this one.
  std::fflush(stdout);
  WriteTo(STD_OUTPUT_HANDLE, text);
}

void WriteStderr(std::string_view text) { WriteTo(STD_ERROR_HANDLE, text); }

std::string UpperCaseOrdinal(std::string_view text) {
  // LCMapStringEx takes int lengths and rejects a length of 0. Checking the UTF-8 size is enough,
  // since text never has more UTF-16 units than UTF-8 bytes.
  if (text.empty() || !Utf8Valid(text) || text.size() > static_cast<size_t>(INT_MAX)) return std::string(text);
  std::wstring wide = win32::Widen(text);
  // LCMAP_UPPERCASE under the invariant locale maps unit by unit and keeps
  // the length; a failure leaves the name as it was.
  std::wstring upper(wide.size(), L'\0');
  const int length = static_cast<int>(wide.size());
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), length, upper.data(), length, nullptr,
                    nullptr, 0) != length) {
    return std::string(text);
  }
  return win32::Narrow(upper);
}

std::string ConsoleOutputText(std::string bytes) { return ConsoleOutputText(std::move(bytes), GetOEMCP()); }

std::string ConsoleOutputText(std::string bytes, unsigned code_page) {
  // UTF-8 is tested first, so plain ASCII and output from programs that write UTF-8 are not
  // decoded a second time.
  if (bytes.empty() || Utf8Valid(bytes) || bytes.size() > static_cast<size_t>(INT_MAX)) return bytes;
  const int in = static_cast<int>(bytes.size());
  // With no output buffer the call only returns the number of units needed. Flags of 0 let bytes
  // the code page lacks be replaced instead of failing the whole text.
  const int needed = MultiByteToWideChar(code_page, 0, bytes.data(), in, nullptr, 0);
  if (needed <= 0) return bytes;  // an unknown code page: Printable escapes what is left
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  if (MultiByteToWideChar(code_page, 0, bytes.data(), in, wide.data(), needed) != needed) return bytes;
  return win32::Narrow(wide);
}

}  // namespace lv::sys
