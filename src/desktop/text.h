// Small text helpers shared by the launcher's settings and address code.
#pragma once

#include <string>
#include <string_view>

namespace lv::desktop {

// `text` without white space at either end. Unicode white space counts
// (an ideographic space pasted from a Chinese input method is trimmed like
// a blank).
std::string_view TrimSpace(std::string_view text);

// `text` with every trailing `c` removed.
std::string_view TrimRightAll(std::string_view text, char c);

std::string ToLowerAscii(std::string_view text);
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace lv::desktop
