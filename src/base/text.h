// Small text helpers that every module shares: white space, ASCII case,
// and making text from the other side of a connection safe to print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lv {

// `text` without white space at either end. Unicode white space counts
// (an ideographic space pasted from a Chinese input method is trimmed like
// a blank).
std::string_view TrimSpace(std::string_view text);

// `text` with every trailing `c` removed.
std::string_view TrimRightAll(std::string_view text, char c);

std::string ToLowerAscii(std::string_view text);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Whether `text` holds anything that does not print as itself: control
// characters, direction overrides and other invisible format characters,
// or bytes that are not UTF-8. Names shown to people are refused on this,
// since such characters can make one computer look like another.
bool HasHiddenCharacter(std::string_view text);

inline constexpr size_t kPrintableLimit = 512;

// `text` as one safe line for a log: every character that does not print
// as itself (see HasHiddenCharacter), and the backslash, is written as an
// escape (\n, \t, \\, \x1b, \u202e), so that outside text can never break
// a line or pass for one of ours. Longer results are cut at a character
// boundary to at most `limit` bytes and marked with "…(N bytes)", N being
// the length of the original.
std::string Printable(std::string_view text, size_t limit = kPrintableLimit);

}  // namespace lv
