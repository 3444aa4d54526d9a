// Device strings of the Windows capture backend: how FFmpeg must open an
// input. The listing writes them and the argument builders read them back;
// they never leave the node.
//
//   wasapi;loopback                      the node's own system-sound capture
//   ddagrab;<output index>               GPU desktop duplication
//   gdigrab;<x>;<y>;<width>;<height>     CPU screen grab of a rectangle
//   dshow;<video|audio>;<number>;<name>  DirectShow device; the name is the
//                                        rest of the string, ";" included
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::node {

struct WinDeviceSpec {
  std::string grabber;  // "wasapi", "ddagrab", "gdigrab" or "dshow"
  int output_index = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string dshow_kind;  // "video" or "audio" ("audio" for wasapi too)
  int device_number = 0;   // among DirectShow devices of the same name
  std::string device_name;
  friend bool operator==(const WinDeviceSpec&, const WinDeviceSpec&) = default;
};

// The string for `spec`, or "" for an unknown grabber.
std::string EncodeWinDevice(const WinDeviceSpec& spec);

// The fields of a device string. Numbers that do not parse read as 0; the
// DirectShow kind is left for the argument builders to check.
Result<WinDeviceSpec> ParseWinDevice(std::string_view device);

}  // namespace lv::node
