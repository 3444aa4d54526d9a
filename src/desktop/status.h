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
// Far above what EncodeStatus writes; a longer file is treated as broken.
inline constexpr size_t kStatusFileLimit = 64 << 10;
inline constexpr std::string_view kSearchingHubName = "尋找中控電腦中…";

struct StatusSnapshot {
  HubChoice choice;
  HubInfo info;      // hub_name already defaulted by the caller
  Error node_error;  // success when the node started and was found
};

// The file's exact text, observed at `when`: keys in byte order, two-space
// indent, no trailing line break; "nodeError" only when there is one.
std::string EncodeStatus(std::string_view ffmpeg, std::string_view local_name, bool hub_online, bool node_online,
                         const StatusSnapshot& snapshot, const LocalTime& when);

// Replaces the file whole, owner-only.
Error WriteStatus(std::string_view data_dir, std::string_view ffmpeg, std::string_view local_name, bool hub_online,
                  bool node_online, const StatusSnapshot& snapshot);

// The "console" string of the file, or "" when it is missing, unreadable,
// longer than kStatusFileLimit or not an object with that string.
std::string StatusConsole(std::string_view data_dir);

}  // namespace lv::desktop
