#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "node/monitors.h"
#include "platform/syserror.h"

namespace lv::node {
namespace {

// user32 is bound by name at first use and only from the system folder:
// a console program need not load it at all, and never from beside itself.
template <class Fn>
Fn User32(const char* name) {
  static HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);
using SetProcessDPIAwareFn = BOOL(WINAPI*)();
using EnumDisplayMonitorsFn = BOOL(WINAPI*)(HDC, LPCRECT, MONITORENUMPROC, LPARAM);
using GetMonitorInfoWFn = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
const HANDLE kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));

struct Enumeration {
  GetMonitorInfoWFn get_monitor_info;
  std::vector<WinMonitor> monitors;
};

BOOL CALLBACK CollectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
  auto* e = reinterpret_cast<Enumeration*>(context);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (e->get_monitor_info(monitor, reinterpret_cast<MONITORINFO*>(&info))) {
    const RECT& r = info.rcMonitor;
    e->monitors.push_back({static_cast<int>(e->monitors.size()), r.left, r.top, r.right - r.left, r.bottom - r.top,
                           (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  }
  return TRUE;  // on to the next monitor whatever happened to this one
}

}  // namespace

void EnsureDPIAware() {
  static std::once_flag once;
  std::call_once(once, [] {
    static_assert(sizeof(MONITORINFOEXW) == 104);
    auto per_monitor = User32<SetProcessDpiAwarenessContextFn>("SetProcessDpiAwarenessContext");
    if (per_monitor != nullptr && per_monitor(kPerMonitorAwareV2)) return;
    if (auto system_aware = User32<SetProcessDPIAwareFn>("SetProcessDPIAware")) system_aware();
  });
}

Result<std::vector<WinMonitor>> EnumMonitors() {
  EnsureDPIAware();
  auto enum_display_monitors = User32<EnumDisplayMonitorsFn>("EnumDisplayMonitors");
  auto get_monitor_info = User32<GetMonitorInfoWFn>("GetMonitorInfoW");
  if (enum_display_monitors == nullptr || get_monitor_info == nullptr) {
    return Errorf("node: EnumDisplayMonitors 失敗：%v",
                  sys::CodeError("GetProcAddress", "user32.dll", ERROR_PROC_NOT_FOUND));
  }
  // Each enumeration collects into its own record, passed as the
  // callback's context, so that concurrent ones stay apart.
  Enumeration e{get_monitor_info, {}};
  if (!enum_display_monitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&e))) {
    return Errorf("node: EnumDisplayMonitors 失敗：%v", sys::LastError("EnumDisplayMonitors"));
  }
  return e.monitors;
}

}  // namespace lv::node
