/*
 * Turns a WinDeviceSpec into a single ";"-separated string and back. The first field names the
 * grabber, and it decides in both directions which other fields are written or read; fields that a
 * grabber does not use keep their defaults after parsing. Encoding reports an unknown grabber as
 * an empty string, while parsing reports it as an error. The parser works on views into its
 * argument and copies what it keeps into the spec.
 */
#include "node/windevice.h"

#include <charconv>
#include <vector>

#include "base/format.h"

namespace lv::node {
namespace {

// Splits at ";" into at most `limit` parts (0: no limit); the last part
// keeps any further separators.
std::vector<std::string_view> SplitFields(std::string_view text, size_t limit) {
  std::vector<std::string_view> parts;
  for (;;) {
    // Stopping one part short leaves the rest whole for the push after the loop: with limit 4,
    // "dshow;video;0;Cam;A" gives "dshow", "video", "0" and "Cam;A". A limit of 0 cannot match
    // here.
    if (limit != 0 && parts.size() + 1 == limit) break;
    const size_t semi = text.find(';');
    if (semi == std::string_view::npos) break;
    parts.push_back(text.substr(0, semi));
    text.remove_prefix(semi + 1);
  }
  parts.push_back(text);
  return parts;
}

// A decimal integer with an optional sign; anything else (overflow too) is 0.
int Number(std::string_view field) {
  if (!field.empty() && field.front() == '+') {
    field.remove_prefix(1);
    // std::from_chars takes a minus sign but no plus, so the plus is dropped by hand. Without this
    // check "+-5" would then read as -5.
    if (!field.empty() && field.front() == '-') return 0;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The end check rejects trailing text: "12px" parses as 12 but stops early, so it yields 0.
  if (ec != std::errc() || end != field.data() + field.size() || field.empty()) return 0;
  return value;
}

}  // namespace

std::string EncodeWinDevice(const WinDeviceSpec& spec) {
  if (spec.grabber == "wasapi") return "wasapi;loopback";
  if (spec.grabber == "ddagrab") return Sprintf("%s;%d", spec.grabber, spec.output_index);
  if (spec.grabber == "gdigrab") {
    return Sprintf("%s;%d;%d;%d;%d", spec.grabber, spec.x, spec.y, spec.width, spec.height);
  }
  if (spec.grabber == "dshow") {
    return Sprintf("%s;%s;%d;%s", spec.grabber, spec.dshow_kind, spec.device_number, spec.device_name);
  }
  return "";
}

Result<WinDeviceSpec> ParseWinDevice(std::string_view device) {
  const std::vector<std::string_view> parts = SplitFields(device, 4);
  if (parts.size() < 2) return Errorf("node: 認不得的 Windows 裝置字串 %q", device);
  WinDeviceSpec spec;
  spec.grabber = std::string(parts[0]);
  if (spec.grabber == "wasapi") {
    spec.dshow_kind = "audio";
    return spec;
  }
  if (spec.grabber == "ddagrab") {
    spec.output_index = Number(parts[1]);
    return spec;
  }
  if (spec.grabber == "gdigrab") {
    // The four-way split leaves width and height joined in the last part, so the string is split
    // again without a limit.
    const std::vector<std::string_view> all = SplitFields(device, 0);
    if (all.size() != 5) return Errorf("node: gdigrab 裝置字串欄位數不對 %q", device);
    spec.x = Number(all[1]);
    spec.y = Number(all[2]);
    spec.width = Number(all[3]);
    spec.height = Number(all[4]);
    // A width or height that does not parse arrives as 0 and is refused here, whereas a bad x or y
    // passes as 0. Negative x and y are valid.
    if (spec.width <= 0 || spec.height <= 0) return Errorf("node: gdigrab 的擷取範圍是空的 %q", device);
    return spec;
  }
  if (spec.grabber == "dshow") {
    if (parts.size() != 4) return Errorf("node: dshow 裝置字串欄位數不對 %q", device);
    spec.dshow_kind = std::string(parts[1]);
    spec.device_number = Number(parts[2]);
    spec.device_name = std::string(parts[3]);
    if (spec.device_name.empty()) return Errorf("node: dshow 裝置名稱是空的 %q", device);
    return spec;
  }
  return Errorf("node: 不支援的 grabber %q", parts[0]);
}

}  // namespace lv::node
