/*
 * Builds the capture inputs of a Windows machine from monitor data and from the text of a
 * DirectShow listing. Monitors go straight to screen inputs; listing text is first parsed into
 * WinDevice records, which then become camera and audio inputs. Each input carries a device string
 * made by EncodeWinDevice, so the field choices here must match what that encoder writes for the
 * grabber. The functions share no state, and ids are counted afresh on each call, so they depend
 * on the order and number of devices passed in.
 */
#include "node/winlist.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/utf8.h"
#include "node/windevice.h"

namespace lv::node {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view TrimSpace(std::string_view s) {
  const size_t start = s.find_first_not_of(kSpace);
  // Blank text ends here, so the search from the back below is sure to find a character.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lower case for the letters that device names in the mixer list use:
// ASCII and the Latin-1 capitals (É in "STÉRÉO"). Other text is kept.
std::string LowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Utf8Rune rune = DecodeUtf8(text);
    if (rune.invalid) {
      out.push_back(text.front());
    } else {
      char32_t c = rune.code_point;
      // In both ranges the small letter lies 0x20 above the capital: É is U+00C9 and é is U+00E9.
      // U+00D7 is the multiplication sign, not a letter, and has to stay as it is.
      if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c += 0x20;
      AppendUtf8(out, c);
    }
    text.remove_prefix(rune.length);
  }
  return out;
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  // std::equal reads as many characters from the text as the prefix has, so a shorter text must be
  // turned away first.
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

}  // namespace

std::vector<Input> WinScreenInputs(const std::vector<WinMonitor>& monitors, bool gpu_usable) {
  std::vector<WinMonitor> ordered = monitors;
  // Coordinates can be negative, so a monitor placed left of the primary one sorts before it. The
  // stable sort keeps monitors with the same origin, such as mirrored ones, in enumeration order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const WinMonitor& a, const WinMonitor& b) {
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  });
  std::vector<Input> screens;
  int k = 0;
  for (const WinMonitor& m : ordered) {
    ++k;
    Input in;
    in.id = Sprintf("screen:%d", k);
    in.kind = std::string(kKindScreen);
    in.name = Sprintf("螢幕 %d", k);
    if (m.primary) in.name += "（主）";
    in.width = m.w;
    in.height = m.h;
    in.primary = m.primary;
    WinDeviceSpec spec;
    if (gpu_usable) {
      spec.grabber = "ddagrab";
      // The output index is the enumeration position, not the sorted number k. With index 0 at x=0
      // and index 1 at x=-1920, "screen:1" gets "ddagrab;1" and "screen:2" gets "ddagrab;0".
      spec.output_index = m.index;
    } else {
      spec.grabber = "gdigrab";
      spec.x = m.x;
      spec.y = m.y;
      spec.width = m.w;
      spec.height = m.h;
      in.note = std::string(kScreenNoteGdigrab);
    }
    in.device = EncodeWinDevice(spec);
    screens.push_back(std::move(in));
  }
  return screens;
}

void AddScreenLimitNotes(std::vector<Input>& screens, bool x64_on_arm64) {
  for (Input& in : screens) {
    // Screens built for gdigrab already carry a note, so the limit is joined to it with a
    // separator; an empty note takes the limit alone. Calling this twice would add the limit
    // twice.
    if (!in.note.empty()) in.note += "；";
    in.note += x64_on_arm64 ? kScreenLimitEmulated : kScreenLimitGdigrab;
  }
}

Input SystemSoundInput() {
  Input in;
  // The word in place of a number keeps this id apart from the "audio:%d" ids of WinDeviceInputs.
  in.id = "audio:system";
  in.kind = std::string(kKindAudio);
  in.name = std::string(kSystemSoundName);
  in.loopback = true;
  WinDeviceSpec spec;
  spec.grabber = "wasapi";
  in.device = EncodeWinDevice(spec);
  return in;
}

std::string_view StripLogPrefix(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!line.empty() && line.front() == '[') {
    // The first "] " ends the prefix, so brackets later in the line, for example inside a device
    // name, are kept. A line that starts with "[" but has no "] " is left whole apart from
    // trimming.
    const size_t close = line.find("] ");
    if (close != std::string_view::npos) line.remove_prefix(close + 2);
  }
  return TrimSpace(line);
}

std::vector<WinDevice> ParseDShowDevices(std::string_view output) {
  constexpr std::string_view kAltPrefix = "Alternative name ";
  std::vector<WinDevice> devices;
  // Kind announced by the last section header. It stays empty in a listing without headers, where
  // the tag after each name has to supply the kind.
  std::string section;
  while (!output.empty()) {
    const size_t eol = output.find('\n');
    std::string_view raw = output.substr(0, eol);
    output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
    const std::string_view line = StripLogPrefix(raw);
    if (Contains(line, "DirectShow video devices")) {
      section = "camera";
    } else if (Contains(line, "DirectShow audio devices")) {
      section = "audio";
    } else if (line.size() > 16 && StartsWithFold(line, kAltPrefix)) {
      if (!devices.empty()) devices.back().alt = CleanName(line.substr(kAltPrefix.size()));
    } else if (!line.empty() && line.front() == '"') {
      const size_t close = line.find('"', 1);
      if (close == std::string_view::npos) continue;
      std::string name = CleanName(line.substr(1, close - 1));
      if (name.empty()) continue;
      const std::string_view rest = TrimSpace(line.substr(close + 1));
      std::string kind = section;
      // A tag on the device's own line wins over the section. It is looked for after the closing
      // quote, so a name that contains "(video)" does not decide the kind.
      if (Contains(rest, "(video)")) kind = "camera";
      else if (Contains(rest, "(audio)")) kind = "audio";
      // With neither header nor tag there is no telling a camera from a microphone, so the entry
      // is dropped.
      if (kind.empty()) continue;
      devices.push_back({std::move(name), "", std::move(kind)});
    }
  }
  return devices;
}

bool WinDeviceListLooksComplete(std::string_view output) {
  if (Contains(output, "DirectShow video devices") && Contains(output, "DirectShow audio devices")) return true;
  // A listing without section headers is judged by FFmpeg's closing error about the dummy input,
  // which comes after the devices. That line alone is not enough: a device tag or an enumeration
  // failure must show that the listing really took place.
  return Contains(output, "Error opening input file dummy") &&
         (Contains(output, "(audio)") || Contains(output, "(video)") || Contains(output, "Could not enumerate"));
}

bool IsLoopbackName(std::string_view name) {
  // Entries are matched as substrings of the lowered name, so they must be written in lower case
  // themselves. "Stereo Mix (Realtek Audio)" matches "stereo mix" this way.
  static constexpr std::string_view kMixers[] = {
      "stereo mix",
      "stereomix",
      "wave out mix",
      "what u hear",
      "立體聲混音",
      "立体声混音",
      "ステレオ ミキサー",
      "스테레오 믹스",
      "mixage stéréo",
      "mezcla estéreo",
      "cable output",
      "voicemeeter output",
      "voicemeeter aux output",
      "virtual-audio-capturer",
  };
  const std::string lower = LowerName(name);
  return std::any_of(std::begin(kMixers), std::end(kMixers),
                     [&](std::string_view mixer) { return Contains(lower, mixer); });
}

std::vector<Input> WinDeviceInputs(const std::vector<WinDevice>& devices) {
  std::vector<Input> inputs;
  std::map<std::string, int> seen;  // kind, NUL, friendly name -> count so far
  int cameras = 0, microphones = 0;
  for (const WinDevice& d : devices) {
    std::string key = d.kind;
    key.push_back('\0');
    key += d.name;
    // The number of earlier devices with the same kind and name: 0 for the first, since the map
    // starts a new key at zero. A camera and a microphone that share a name are counted apart.
    const int dup = seen[key]++;
    // A name with ":" cannot stand in FFmpeg's "video=..." specifier,
    // where ":" separates the video from the audio device. The
    // alternative name (the device path) is unique, so no number is
    // needed to pick among namesakes then.
    const bool kByAlt = d.name.find(':') != std::string::npos && !d.alt.empty();
    WinDeviceSpec spec;
    spec.grabber = "dshow";
    spec.device_number = kByAlt ? 0 : dup;
    spec.device_name = kByAlt ? d.alt : d.name;
    Input in;
    in.name = d.name;
    if (d.kind == "audio") {
      in.id = Sprintf("audio:%d", ++microphones);
      in.kind = std::string(kKindAudio);
      spec.dshow_kind = "audio";
      // A mixer still takes the next "audio:%d" number; it differs from a microphone by its
      // loopback flag and note.
      if (IsLoopbackName(d.name)) {
        in.loopback = true;
        in.note = std::string(kSystemSoundName);
      }
    } else {
      in.id = Sprintf("camera:%d", ++cameras);
      in.kind = std::string(kKindCamera);
      spec.dshow_kind = "video";
    }
    // The label counts from 1 and the device string from 0: the second "USB Camera" is shown as
    // "USB Camera #2" and opened with "dshow;video;1;USB Camera". The label is numbered even when
    // the alternative name opens the device.
    if (dup > 0) in.name = Sprintf("%s #%d", d.name, dup + 1);
    in.device = EncodeWinDevice(spec);
    inputs.push_back(std::move(in));
  }
  return inputs;
}

}  // namespace lv::node
