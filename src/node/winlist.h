// What a Windows machine can capture, from the pieces the backend gathers:
// the monitors, and the DirectShow devices that FFmpeg lists. Pure
// functions, so that every listing form can be checked anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "node/capture.h"

namespace lv::node {

// One monitor as enumerated; Index is its enumeration position, which is
// also the output index GPU capture uses for it.
struct WinMonitor {
  int index = 0;
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
  friend bool operator==(const WinMonitor&, const WinMonitor&) = default;
};

// One DirectShow device as FFmpeg lists it.
struct WinDevice {
  std::string name;  // friendly name
  std::string alt;   // alternative name (a device path); may be empty
  std::string kind;  // "camera" or "audio"
  friend bool operator==(const WinDevice&, const WinDevice&) = default;
};

inline constexpr std::string_view kScreenNoteGdigrab =
    "沒有 ddagrab，改用 gdigrab：CPU 高很多，而且抓不到獨佔全螢幕的程式";
inline constexpr std::string_view kScreenLimitEmulated =
    "Windows ARM64 的 x64 gdigrab 相容模式：實際上限 720p、15 fps、3 Mbps";
inline constexpr std::string_view kScreenLimitGdigrab =
    "沒有 ddagrab，改用 CPU 的 gdigrab：實際上限 720p、15 fps、3 Mbps（1080p／30 fps 實測會掉到約 1 張／秒）";
inline constexpr std::string_view kSystemSoundName = "系統聲音（這台電腦正在播的聲音）";

// "screen:1", "screen:2", ... left to right, then top to bottom; GPU
// capture by output index when usable, else a CPU grab of the rectangle.
std::vector<Input> WinScreenInputs(const std::vector<WinMonitor>& monitors, bool gpu_usable);

// Appends the CPU path's limits to every screen's note (used when GPU
// capture is not usable).
void AddScreenLimitNotes(std::vector<Input>& screens, bool x64_on_arm64);

// The input of the node's own system-sound capture.
Input SystemSoundInput();

// The line without FFmpeg's "[dshow @ 0x...] " prefix, trimmed.
std::string_view StripLogPrefix(std::string_view line);

// The devices of a "-list_devices" run, in either listing form: with
// section headers, or with "(video)" / "(audio)" after each device.
std::vector<WinDevice> ParseDShowDevices(std::string_view output);

// Whether the listing ran to its end (and so can replace a cached one).
bool WinDeviceListLooksComplete(std::string_view output);

// Whether a device name denotes a mixer of what the computer plays.
bool IsLoopbackName(std::string_view name);

// "camera:%d" and "audio:%d" inputs in listing order; namesakes are
// numbered ("USB Camera #2") and opened by their position among them.
std::vector<Input> WinDeviceInputs(const std::vector<WinDevice>& devices);

}  // namespace lv::node
