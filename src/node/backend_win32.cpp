// The Windows capture backend as the node creates it.
#include <windows.h>

#include "node/backend.h"
#include "node/capture_win.h"
#include "node/monitors.h"

namespace lv::node {

std::unique_ptr<Capture> NewPlatformCapture(const BackendSetup& setup) {
  WinPlatform platform;
  platform.ffmpeg = setup.ffmpeg;
  platform.ffmpegLooked = !setup.ffmpeg.empty();
  platform.x64OnARM64 = setup.x64OnArm64;
  platform.enumMonitors = enumMonitors;
  platform.runner = NewProcessProbeRunner();
  return std::make_unique<WinCapture>(std::move(platform));
}

bool runningX64OnARM64() {
  // Bound by name: the call exists from Windows 10 1709 on.
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  static const auto isWow64Process2 = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<IsWow64Process2Fn>(
                          reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process2")))
                    : nullptr;
  }();
  if (isWow64Process2 == nullptr) return false;
  USHORT processMachine = 0, nativeMachine = 0;
  if (!isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) return false;
  return emulatedX64OnARM64(processMachine, nativeMachine);
}

}  // namespace lv::node
