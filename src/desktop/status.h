// desktop-status.json: what one start-up found, for people and for a
// second launch that needs the running launcher's console address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/local_time.h"
#include "desktop/hubinfo.h"

namespace lv::desktop {

inline constexpr std::string_view kStatusFile = "desktop-status.json";
// Far above what encodeStatus writes; a longer file is treated as broken.
inline constexpr size_t kStatusFileLimit = 64 << 10;
inline constexpr std::string_view kSearchingHubName = "尋找中控電腦中…";

struct statusSnapshot {
  hubChoice choice;
  hubInfo info;     // HubName already defaulted by the caller
  Error nodeError;  // success when the node started and was found
};

// The file's exact text, observed at `when`: keys in byte order, two-space
// indent, no trailing line break; "nodeError" only when there is one.
std::string encodeStatus(std::string_view ffmpeg, std::string_view localName, bool hubOnline, bool nodeOnline,
                         const statusSnapshot& snapshot, const LocalTime& when);

// Replaces the file whole, owner-only.
Error writeStatus(std::string_view dataDir, std::string_view ffmpeg, std::string_view localName, bool hubOnline,
                  bool nodeOnline, const statusSnapshot& snapshot);

// The "console" string of the file, or "" when it is missing, unreadable,
// longer than kStatusFileLimit or not an object with that string.
std::string statusConsole(std::string_view dataDir);

}  // namespace lv::desktop
