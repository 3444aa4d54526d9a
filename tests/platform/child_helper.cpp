// A child program for the process tests that does what its first argument
// says, so the same tests run natively and under Wine:
//   args A B ...     each argument on its own line, hex-encoded UTF-8
//   cwd              the working directory, UTF-8
//   env NAME         the variable's value (exit 3 when unset)
//   cat              standard input copied to standard output
//   interleave N     "out i" to standard output and "err i" to standard
//                    error, alternately, each written at once
//   print TEXT       TEXT and a newline on standard output
//   sleep MS         sleeps
//   exit CODE        exits with CODE
//   orphan MS        starts a copy of itself sleeping MS that keeps this
//                    program's standard output, prints its pid, exits
//   startup          (Windows) the window state it was started with
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide.h"
#else
#include <limits.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using lv::win32::Narrow;

void WriteTo(DWORD which, std::string_view text) {
  HANDLE out = GetStdHandle(which);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) std::exit(10);
    text.remove_prefix(written);
  }
}
void Out(std::string_view text) { WriteTo(STD_OUTPUT_HANDLE, text); }
void Err(std::string_view text) { WriteTo(STD_ERROR_HANDLE, text); }

std::string CurrentDir() {
  wchar_t buffer[4096];
  DWORD n = GetCurrentDirectoryW(4096, buffer);
  return Narrow(std::wstring_view(buffer, n));
}

std::optional<std::string> Env(const std::string& name) {
  std::u16string wide_name = lv::Utf8ToUtf16(name);
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()), buffer, 32768);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return Narrow(std::wstring_view(buffer, n));
}

bool ReadIn(std::string& chunk) {
  char buffer[65536];
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
  chunk.assign(buffer, n);
  return true;
}

std::string SelfPath() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  return Narrow(std::wstring_view(buffer, n));
}
#else
void WriteTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) std::exit(10);
    text.remove_prefix(static_cast<size_t>(n));
  }
}
void Out(std::string_view text) { WriteTo(1, text); }
void Err(std::string_view text) { WriteTo(2, text); }

std::string CurrentDir() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) ? buffer : "";
}

std::optional<std::string> Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool ReadIn(std::string& chunk) {
  char buffer[65536];
  ssize_t n = ::read(0, buffer, sizeof buffer);
  if (n <= 0) return false;
  chunk.assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string SelfPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}
#endif

std::string Hex(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  if (mode == "args") {
    for (size_t i = 1; i < args.size(); ++i) Out(Hex(args[i]) + "\n");
    return 0;
  }
  if (mode == "cwd") {
    Out(CurrentDir() + "\n");
    return 0;
  }
  if (mode == "env" && args.size() == 2) {
    std::optional<std::string> value = Env(args[1]);
    if (!value) return 3;
    Out(*value + "\n");
    return 0;
  }
  if (mode == "cat") {
    std::string chunk;
    while (ReadIn(chunk)) Out(chunk);
    return 0;
  }
  if (mode == "interleave" && args.size() == 2) {
    int count = std::atoi(args[1].c_str());
    for (int i = 0; i < count; ++i) {
      Out("out " + std::to_string(i) + "\n");
      Err("err " + std::to_string(i) + "\n");
    }
    return 0;
  }
  if (mode == "print" && args.size() == 2) {
    Out(args[1] + "\n");
    return 0;
  }
  if (mode == "bytes" && args.size() == 2 && args[1].size() % 2 == 0) {
    // The bytes spelt in hex, as they are: text in some code page.
    std::string bytes;
    for (size_t i = 0; i < args[1].size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(args[1].substr(i, 2), nullptr, 16)));
    }
    Out(bytes);
    return 0;
  }
  if (mode == "sleep" && args.size() == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[1].c_str())));
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
#ifdef _WIN32
  if (mode == "startup") {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    const bool shown = (startup.dwFlags & STARTF_USESHOWWINDOW) != 0;
    Out("show " + (shown ? std::to_string(startup.wShowWindow) : std::string("default")) + "\n");
    return 0;
  }
#endif
  if (mode == "orphan" && args.size() == 2) {
    lv::proc::Command sleeper;
    sleeper.program = SelfPath();
    sleeper.args = {"sleep", args[1]};
    sleeper.stdout_stream = lv::proc::Stdio::Inherit();
    auto child = lv::proc::Process::Start(sleeper);
    if (!child.ok()) {
      Err(child.error().message() + "\n");
      return 4;
    }
    Out(std::to_string(child->pid()) + "\n");
    return 0;
  }
  Err("unknown mode " + mode + "\n");
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {  // NOLINT(readability-identifier-naming): the entry point
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  return Run(args);
}
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
