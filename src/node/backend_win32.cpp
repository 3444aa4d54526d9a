// The Windows capture backend as the node creates it.
#include <windows.h>

#include "node/backend.h"
#include "node/capture_win.h"
#include "node/loopback.h"
#include "node/monitors.h"

namespace lv::node {

std::unique_ptr<Capture> NewPlatformCapture(const BackendSetup& setup) {
  WinPlatform platform;
  platform.ffmpeg = setup.ffmpeg;
  // When the given path is empty this stays false, and WinCapture then does its own lookup the
  // first time it needs the path.
  platform.ffmpeg_looked = !setup.ffmpeg.empty();
  platform.x64_on_arm64 = setup.x64_on_arm64;
  platform.enum_monitors = EnumMonitors;
  platform.runner = NewProcessProbeRunner();
  platform.loopback_available = LoopbackAvailable;
  platform.start_loopback = StartLoopbackCapture;
  platform.attach_pending_loopback = AttachPendingLoopback;
  platform.discard_pending_loopback = [] { (void)TakePendingLoopback(); };
  return std::make_unique<WinCapture>(std::move(platform));
}

bool RunningX64OnARM64() {
  // Bound by name: the call exists from Windows 10 1709 on.
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  // The lookup runs once, on the first call, and the language makes that initialisation
  // thread-safe. Going through void* avoids compiler warnings about casting between unrelated
  // function pointer types.
  static const auto kIsWow64Process2 = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<IsWow64Process2Fn>(
                          reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process2")))
                    : nullptr;
  }();
  // Where the call is missing, or fails below, the process counts as not emulated.
  if (kIsWow64Process2 == nullptr) return false;
  USHORT process_machine = 0, native_machine = 0;
  if (!kIsWow64Process2(GetCurrentProcess(), &process_machine, &native_machine)) return false;
  return EmulatedX64OnARM64(process_machine, native_machine);
}

}  // namespace lv::node
