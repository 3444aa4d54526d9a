// Windows: rundll32 with url.dll's protocol handler opens the URL with the
// user's default browser, without a shell that would read characters of
// the URL as commands.
#include <windows.h>

#include <string>

#include "base/format.h"
#include "node/receiver_open.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace lv::node {

namespace {

// rundll32 from the system folder, never one beside the node.
std::string Rundll32() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "rundll32.exe";
  return win32::Narrow(std::wstring_view(system, n)) + "\\rundll32.exe";
}

}  // namespace

Error OpenReceiverUrl(std::string_view url) {
  LV_TRY(CheckReceiverUrl(url));
  proc::Command command;
  command.program = Rundll32();
  command.args = {"url.dll,FileProtocolHandler", std::string(url)};
  command.stdout_stream = proc::Stdio::Null();
  command.stderr_stream = proc::Stdio::Null();
  Result<proc::Process> started = proc::Process::Start(command);
  if (!started.ok()) return Errorf("開啟瀏覽器：%w", started.error());
  return {};
}

}  // namespace lv::node
