/*
 * Trims and compares text held as UTF-8. TrimSpace decodes forwards from the front and backwards
 * from the end, stopping at the first character that is not white space or not valid UTF-8. The
 * trimming functions return views into their argument, which must outlive them.
 */
#include "desktop/text.h"

#include "base/utf8.h"

namespace lv::desktop {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length in bytes of the white space that ends `text`.
size_t TrailingSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Utf8Rune rune = DecodeUtf8(text.substr(start, end - start));
    // The length test catches stray continuation bytes: for "a\x80" the step back lands on "a",
    // which decodes to 1 byte out of 2, so nothing is trimmed.
    if (rune.invalid || rune.length != end - start || !IsSpace(rune.code_point)) break;
    end = start;
  }
  return text.size() - end;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    Utf8Rune rune = DecodeUtf8(text);
    if (rune.invalid || !IsSpace(rune.code_point)) break;
    text.remove_prefix(rune.length);
  }
  text.remove_suffix(TrailingSpace(text));
  return text;
}

std::string_view TrimRightAll(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerAscii(a) == ToLowerAscii(b);
}

}  // namespace lv::desktop
