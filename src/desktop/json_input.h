// JSON from outside the launcher (its own files, which anyone with access
// to the data folder can edit, and hubs' answers) is read with
// lv::ParseJson under these bounds. Private to src/desktop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lv::desktop {

// Deeper than anything the launcher reads (a hub's node list is three
// levels); deeper text is refused rather than built.
inline constexpr int kMaxJsonDepth = 32;

// The text of a small file of the launcher's; nullopt when it is missing,
// unreadable or longer than `limit` (not read at all then).
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit);

}  // namespace lv::desktop
