/*
 * Reaches the Windows desktop: opens a URL, brings an open console window to the front and shows
 * message boxes. The window search lends EnumWindows a pointer to a local handle, which the
 * callback fills. Strings are UTF-8 outside and UTF-16 in the wide Win32 calls.
 */
#include <windows.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/console.h"

namespace lv::desktop {
namespace {

// Zero, which the Win32 text calls return on failure, becomes an empty string. The cast holds
// because wchar_t has 16 bits on Windows.
std::string WindowText(const wchar_t* text, int length) {
  if (length <= 0) return {};
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(length)));
}

// EnumWindows callback: stops at the first visible Chromium window whose
// title is a console window's and hands it over through `param`.
BOOL CALLBACK AcceptConsoleWindow(HWND window, LPARAM param) {
  if (!IsWindowVisible(window)) return TRUE;
  wchar_t class_name[64];
  if (WindowText(class_name, GetClassNameW(window, class_name, 64)) != kBrowserWindowClass) return TRUE;
  wchar_t title[256];
  if (!IsConsoleWindowTitle(WindowText(title, GetWindowTextW(window, title, 256)))) return TRUE;
  *reinterpret_cast<HWND*>(param) = window;
  return FALSE;
}

}  // namespace

proc::Command BrowserCommand(std::string_view url) {
  proc::Command command;
  command.program = SystemProgram("rundll32.exe");
  command.args = {"url.dll,FileProtocolHandler", std::string(url)};
  command.hide_window = true;
  return command;
}

bool FocusExistingConsole() {
  HWND found = nullptr;
  // The callback runs before EnumWindows returns, so the address of the local stays valid. The
  // return value is FALSE for an early stop too, so `found` is what tells.
  EnumWindows(AcceptConsoleWindow, reinterpret_cast<LPARAM>(&found));
  if (found == nullptr) return false;
  if (IsIconic(found)) ShowWindowAsync(found, SW_RESTORE);
  SetForegroundWindow(found);
  return true;
}

void Notify(std::string_view title, std::string_view text) {
  log::Printf("通知（%s）：%s", Printable(title), Printable(text));
  (void)NotifyWith(ShowMessage, title, text);  // the log above keeps a notice beyond the open boxes
}

void ShowMessage(std::string_view title, std::string_view text) {
  // Named locals keep both buffers alive while MessageBoxW blocks until the box is closed.
  const std::u16string wide_title = Utf8ToUtf16(title);
  const std::u16string wide_text = Utf8ToUtf16(text);
  MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(wide_text.c_str()),
              reinterpret_cast<const wchar_t*>(wide_title.c_str()), MB_OK | MB_ICONINFORMATION);
}

}  // namespace lv::desktop
