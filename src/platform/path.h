// Path text handling, for either platform's rules. The unqualified
// functions use the rules of the platform being built; both rule sets are
// compiled everywhere so that each can be tested natively.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lv::path {

enum class Rules { kPosix, kWindows };

#ifdef _WIN32
inline constexpr Rules kNative = Rules::kWindows;
#else
inline constexpr Rules kNative = Rules::kPosix;
#endif

// Lexical clean-up: one separator between elements, no "." elements, ".."
// resolved where possible; "" becomes ".". Windows rules keep a volume
// ("C:", "\\server\share") and write backslashes.
std::string Clean(std::string_view path, Rules rules = kNative);
// Non-empty elements joined with the separator, then cleaned.
std::string Join(std::initializer_list<std::string_view> parts, Rules rules = kNative);
// All but the last element, cleaned ("." when none).
std::string Dir(std::string_view path, Rules rules = kNative);
// The last element ("." for "", the separator for a root).
std::string Base(std::string_view path, Rules rules = kNative);
bool IsAbs(std::string_view path, Rules rules = kNative);
bool IsSeparator(char c, Rules rules = kNative);

}  // namespace lv::path
