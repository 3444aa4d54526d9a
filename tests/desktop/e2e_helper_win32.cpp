// The hands and eyes of the launcher's end-to-end test under Wine: it runs
// in the same prefix as the launcher and reaches its windows as the shell
// or a person would.
//   watch STOP RECORD   until the file STOP exists (at most 20 minutes):
//                       every message box (dialog class "#32770") on the
//                       desktop is recorded as one line "title｜text" in
//                       RECORD and closed, so that no box blocks the test
//   tray-icon SECONDS   waits for the tray window and its notification
//                       icon; 0 when both exist
//   click               the icon's left click: the tray opens the console
//   menu KEY...         the icon's right click, then KEYs (up, down,
//                       return, escape) pressed in the menu; 0 when the
//                       menu opened and closed again
//   processes           lists the Lumenvale programs, FFmpeg and FFplay
//                       still running in the prefix; 0 when there are none
// Every wait is bounded; failures are told on standard error.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The tray's window class (desktop/tray_win32.cpp).
constexpr wchar_t kTrayClass[] = L"LumenvaleTrayWindow";
constexpr UINT kIconId = 1;
constexpr auto kWindowLimit = 20s;
constexpr auto kWatchLimit = 20min;

bool WaitUntil(Clock::duration limit, const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Text(HWND window) {
  wchar_t buffer[2048];
  const int length = GetWindowTextW(window, buffer, 2048);
  return std::wstring(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

std::wstring ClassOf(HWND window) {
  wchar_t buffer[256];
  const int length = GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, static_cast<size_t>(length > 0 ? length : 0));
}

// The visible top-level windows of `class_name`.
std::vector<HWND> Visible(const wchar_t* class_name) {
  std::vector<HWND> found;
  for (HWND window = FindWindowExW(nullptr, nullptr, class_name, nullptr); window != nullptr;
       window = FindWindowExW(nullptr, window, class_name, nullptr)) {
    if (IsWindowVisible(window)) found.push_back(window);
  }
  return found;
}

// A message box's own text: its static controls that hold text (the icon
// is a static control without).
std::wstring BoxText(HWND box) {
  std::wstring text;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM param) -> BOOL {
        auto* out = reinterpret_cast<std::wstring*>(param);
        if (_wcsicmp(ClassOf(child).c_str(), L"Static") != 0) return TRUE;
        const std::wstring line = Text(child);
        if (line.empty()) return TRUE;
        if (!out->empty()) *out += L' ';
        *out += line;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

bool Exists(const std::wstring& file) { return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES; }

int Watch(const std::wstring& stop_file, const std::wstring& record_file) {
  std::map<HWND, Clock::time_point> closing;  // boxes recorded, with the time they were asked to close
  const Clock::time_point deadline = Clock::now() + kWatchLimit;
  while (!Exists(stop_file) && Clock::now() < deadline) {
    for (HWND box : Visible(L"#32770")) {
      auto [at, fresh] = closing.try_emplace(box, Clock::now());
      if (fresh) {
        const std::string line = Utf8(Text(box)) + "｜" + Utf8(BoxText(box)) + "\n";
        if (FILE* record = _wfopen(record_file.c_str(), L"ab")) {
          std::fwrite(line.data(), 1, line.size(), record);
          std::fclose(record);
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
      } else if (Clock::now() - at->second > 2s) {
        // Not a box with an OK button.
        PostMessageW(box, WM_CLOSE, 0, 0);
        at->second = Clock::now();
      }
    }
    std::erase_if(closing, [](const auto& entry) { return !IsWindow(entry.first); });
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

HWND TrayWindow() { return FindWindowW(kTrayClass, nullptr); }

// Only an icon that the shell holds can be modified.
bool IconShown(HWND window) {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof(icon);
  icon.hWnd = window;
  icon.uID = kIconId;
  return Shell_NotifyIconW(NIM_MODIFY, &icon) != 0;
}

int TrayIcon(int seconds) {
  HWND window = nullptr;
  if (!WaitUntil(std::chrono::seconds(seconds), [&] { return (window = TrayWindow()) != nullptr; })) {
    std::fputs("no tray window\n", stderr);
    return 1;
  }
  if (!WaitUntil(std::chrono::seconds(seconds), [&] { return IconShown(window); })) {
    std::fputs("the tray window has no notification icon\n", stderr);
    return 2;
  }
  return 0;
}

bool PostIconEvent(uint32_t event) {
  HWND window = TrayWindow();
  if (window == nullptr) {
    std::fputs("no tray window\n", stderr);
    return false;
  }
  return PostMessageW(window, lv::desktop::kTrayCallbackMessage, kIconId, static_cast<LPARAM>(event)) != 0;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool IsOurs(const std::wstring& name) {
  const std::wstring lower = Lower(name);
  return lower.starts_with(L"lumenvale-") || lower == L"ffmpeg.exe" || lower == L"ffplay.exe";
}

// The names of the running processes that `accept` takes, with their ids;
// nullopt when the processes cannot be listed.
std::optional<std::vector<std::string>> Running(bool (*accept)(const std::wstring&)) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  std::vector<std::string> found;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (accept(entry.szExeFile))
      found.push_back(Utf8(entry.szExeFile) + " (PID " + std::to_string(entry.th32ProcessID) + ")");
  }
  CloseHandle(snapshot);
  return found;
}

int Menu(const std::vector<std::string>& keys) {
  static const std::map<std::string, WPARAM> kKeys = {
      {"up", VK_UP}, {"down", VK_DOWN}, {"return", VK_RETURN}, {"escape", VK_ESCAPE}};
  std::vector<WPARAM> codes;
  for (const std::string& key : keys) {
    auto found = kKeys.find(key);
    if (found == kKeys.end()) {
      std::fprintf(stderr, "unknown key %s\n", key.c_str());
      return 1;
    }
    codes.push_back(found->second);
  }
  if (!PostIconEvent(lv::desktop::kTrayEventRightUp)) return 1;
  HWND menu = nullptr;
  if (!WaitUntil(kWindowLimit, [&] {
        const std::vector<HWND> shown = Visible(L"#32768");
        menu = shown.empty() ? nullptr : shown.front();
        return menu != nullptr;
      })) {
    std::fputs("the menu did not open\n", stderr);
    return 1;
  }
  for (WPARAM code : codes) PostMessageW(menu, WM_KEYDOWN, code, 0);
  if (!WaitUntil(kWindowLimit, [] { return Visible(L"#32768").empty(); })) {
    std::fputs("the menu did not close\n", stderr);
    return 1;
  }
  return 0;
}

int Processes() {
  const std::optional<std::vector<std::string>> left = Running(IsOurs);
  if (!left) {
    std::fputs("CreateToolhelp32Snapshot failed\n", stderr);
    return 2;
  }
  for (const std::string& process : *left) std::printf("still running: %s\n", process.c_str());
  return left->empty() ? 0 : 1;
}

std::vector<std::wstring> WideArgs() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args;
  if (argv == nullptr) return args;
  args.assign(argv + 1, argv + argc);
  LocalFree(argv);
  return args;
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = WideArgs();
  const std::string command = args.empty() ? "" : Utf8(args[0]);
  if (command == "watch" && args.size() == 3) return Watch(args[1], args[2]);
  if (command == "tray-icon" && args.size() == 2) return TrayIcon(_wtoi(args[1].c_str()));
  if (command == "click" && args.size() == 1) return PostIconEvent(lv::desktop::kTrayEventLeftUp) ? 0 : 1;
  if (command == "menu") {
    std::vector<std::string> keys;
    for (size_t i = 1; i < args.size(); ++i) keys.push_back(Utf8(args[i]));
    return Menu(keys);
  }
  if (command == "processes" && args.size() == 1) return Processes();
  std::fputs("usage: watch STOP RECORD | tray-icon SECONDS | click | menu KEY... | processes\n", stderr);
  return 2;
}
