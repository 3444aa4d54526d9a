// Process facts on Windows: OpenProcess and QueryFullProcessImageNameW for
// identity, WaitForSingleObject on the opened handle, a Toolhelp snapshot
// for the list, taskkill.exe for the tree. An open process handle keeps the
// process object, and so its id, from going to another process.
#include <windows.h>
// Needs the types of <windows.h> first.
#include <tlhelp32.h>

#include <vector>

#include "base/format.h"
#include "desktop/process_identity.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace lv::desktop {
namespace {

using platform::UniqueHandle;

constexpr DWORD kImagePathUnits = 32768;
constexpr auto kTaskkillLimit = std::chrono::seconds(2);

static_assert(sizeof(PROCESSENTRY32W) == 568);

class Win32Handle final : public ProcessHandle {
 public:
  explicit Win32Handle(UniqueHandle handle) : handle_(std::move(handle)) {}
  WaitOutcome Wait(std::chrono::milliseconds limit) const override {
    const DWORD result = ::WaitForSingleObject(handle_.get(), static_cast<DWORD>(limit.count()));
    if (result == WAIT_FAILED) return {result, sys::LastError("WaitForSingleObject")};
    return {result, Error()};
  }

 private:
  UniqueHandle handle_;
};

// The entry's file name, up to its first NUL and at most the field's size.
std::string EntryName(const PROCESSENTRY32W& entry) {
  size_t n = 0;
  while (n < MAX_PATH && entry.szExeFile[n] != L'\0') ++n;
  return win32::Narrow(std::wstring_view(entry.szExeFile, n));
}

class Win32ProcessSystem final : public ProcessSystem {
 public:
  OpenedProcess Open(Pid pid, uint32_t access) const override {
    OpenedProcess opened;
    UniqueHandle handle(::OpenProcess(access, FALSE, pid));
    if (!handle) {
      const DWORD code = ::GetLastError();
      if (code != ERROR_INVALID_PARAMETER) opened.error = sys::CodeError("OpenProcess", Sprintf("PID %d", pid), code);
      return opened;
    }
    opened.found = true;
    std::vector<wchar_t> buffer(kImagePathUnits);
    DWORD units = kImagePathUnits;
    if (::QueryFullProcessImageNameW(handle.get(), 0, buffer.data(), &units)) {
      opened.image = win32::Narrow(std::wstring_view(buffer.data(), units));
    } else {
      opened.error = sys::LastError("QueryFullProcessImageNameW", Sprintf("PID %d", pid));
    }
    opened.handle = std::make_unique<Win32Handle>(std::move(handle));
    return opened;
  }

  Result<std::vector<ProcessEntry>> Snapshot() const override {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return sys::LastError("CreateToolhelp32Snapshot");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!::Process32FirstW(snapshot.get(), &entry)) return sys::LastError("Process32FirstW");
    std::vector<ProcessEntry> entries;
    for (;;) {
      entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, EntryName(entry)});
      if (!::Process32NextW(snapshot.get(), &entry)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        return sys::CodeError("Process32NextW", "", code);
      }
    }
    return entries;
  }

  // The handle is held by the caller for the whole run, so the id that
  // taskkill is given is still this process'.
  TreeKillOutcome KillTree(const ProcessHandle&, Pid pid) const override {
    // A relative System32 would be looked up from the current folder, where
    // anybody may have put a taskkill.exe.
    const std::optional<std::string> root = sys::GetEnv("SystemRoot");
    if (!root || !path::IsAbs(*root)) return {{}, Errorf("SystemRoot 未設定為完整路徑，無法執行 taskkill.exe")};
    auto [output, err] = RunWindowsCommandWithTimeout(kTaskkillLimit, path::Join({*root, "System32", "taskkill.exe"}),
                                                      {"/PID", std::to_string(pid), "/T", "/F"});
    return {std::move(output), std::move(err)};
  }
};

}  // namespace

const ProcessSystem& RealProcessSystem() {
  static const Win32ProcessSystem* system = new Win32ProcessSystem();
  return *system;
}

Pid OwnPid() { return ::GetCurrentProcessId(); }

}  // namespace lv::desktop
