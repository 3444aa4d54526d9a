// UTF-8 helpers: decoding, counting characters, and the UTF-16 conversion
// that the Windows API boundary needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lv {

struct Utf8Rune {
  char32_t code_point = 0;
  size_t length = 0;     // bytes consumed (1 for an invalid byte)
  bool invalid = false;  // not a well-formed sequence; code_point is U+FFFD
};

// Decodes the first character of a non-empty `text`.
Utf8Rune DecodeUtf8(std::string_view text);

void AppendUtf8(std::string& out, char32_t code_point);

// Whether `text` is well-formed UTF-8 throughout.
bool Utf8Valid(std::string_view text);

// Characters in `text`; each invalid byte counts as one.
size_t Utf8Length(std::string_view text);

// The first `count` characters of `text`.
std::string_view Utf8Prefix(std::string_view text, size_t count);

// Whether a character prints as itself (not a control, format or separator
// character).
bool Utf8Printable(char32_t code_point);

// Lossless for valid UTF-8; invalid bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace lv
