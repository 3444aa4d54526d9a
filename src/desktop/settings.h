// The hub settings the launcher remembers in desktop.json, and their
// precedence over the command line and the environment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/options.h"

namespace lv::desktop {

inline constexpr std::string_view kDesktopConfigFile = "desktop.json";
// Far above two addresses; a longer file is treated as broken, unread.
inline constexpr size_t kDesktopConfigLimit = 64 << 10;

struct DesktopConfig {
  std::string hub;
  std::string advertise;
};

// The file's exact text: keys "hub" then "advertise", each omitted when
// empty, two-space indent, no trailing line break ("{}" when both empty).
std::string EncodeDesktopConfig(const DesktopConfig& config);
// Whatever of the two members the text holds with the right type; nothing
// from a text that is not a JSON object.
DesktopConfig DecodeDesktopConfig(std::string_view text);

// (hub normalised, advertise trimmed); both empty when the file is missing,
// unreadable, longer than kDesktopConfigLimit or broken.
DesktopConfig ReadDesktopConfig(std::string_view data_dir);
// Replaces the file whole, readable and writable by its owner only.
Error WriteDesktopConfig(std::string_view data_dir, std::string_view hub, std::string_view advertise);

// Completes o.hub and o.advertise from the options, the environment
// (LUMENVALE_HUB, LUMENVALE_ADVERTISE) and desktop.json, in that order of
// precedence; saves them when they differ from the file, and logs them.
// A failed save is logged as a reminder and returned: the settings hold
// for this run, but the next start will not know them.
Error ResolveHubSettings(Options& o);

}  // namespace lv::desktop
