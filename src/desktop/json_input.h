// JSON from outside the launcher (its own files, which anyone with access
// to the data folder can edit, and hubs' answers), decoded without ever
// letting an exception out: whatever the text holds, the caller gets a
// value or nothing. Private to src/desktop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lv::desktop {

// Deeper than anything the launcher reads (a hub's node list is three
// levels); deeper text is refused rather than built.
inline constexpr int kMaxJsonDepth = 32;

enum class JsonInput {
  kWhole,       // the text is one value and nothing else but white space
  kFirstValue,  // the first value; bytes after it are not looked at
};

// The value of `text`, or nullopt for a syntax error, a number beyond the
// range of a double, nesting deeper than kMaxJsonDepth, or anything else
// the decoder refuses.
std::optional<nlohmann::json> DecodeJson(std::string_view text, JsonInput input);

// The text of a small file of the launcher's; nullopt when it is missing,
// unreadable or longer than `limit` (not read at all then).
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit);

}  // namespace lv::desktop
