/*
 * Decodes, encodes, counts and classifies UTF-8 characters and converts to and from UTF-16.
 * DecodeUtf8 underlies every walk over UTF-8 here: it reports a length of at least 1 even for
 * malformed input, so loops that advance by that length come to an end and resume right after a
 * bad byte. It reads the first byte unconditionally, which is why each loop tests for remaining
 * text before calling it.
 */
#include "base/utf8.h"

namespace lv {

Utf8Rune DecodeUtf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return {first, 1, false};
  size_t length;
  char32_t value;
  char32_t minimum;
  if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1, true};
  }
  if (text.size() < length) return {0xFFFD, 1, true};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1, true};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 AF would give 0x2F, below 0x80. Surrogates and values
  // above U+10FFFF are not valid in UTF-8 either.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {0xFFFD, 1, true};
  }
  return {value, length, false};
}

// Expects a valid code point: a surrogate would be encoded as it stands, so Utf16ToUtf8 replaces
// unpaired ones before calling this.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool Utf8Valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune rune = DecodeUtf8(text.substr(i));
    if (rune.invalid) return false;
    i += rune.length;
  }
  return true;
}

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += DecodeUtf8(text.substr(i)).length) ++count;
  return count;
}

std::string_view Utf8Prefix(std::string_view text, size_t count) {
  size_t i = 0;
  while (count > 0 && i < text.size()) {
    i += DecodeUtf8(text.substr(i)).length;
    --count;
  }
  return text.substr(0, i);
}

bool Utf8Printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x061C:
    case 0x180E:  // format characters
    case 0x2028:
    case 0x2029:  // line and paragraph separators
    case 0xFEFF:  // byte order mark
      return false;
    default: break;
  }
  if (c >= 0x200B && c <= 0x200F) return false;  // zero-width and direction marks
  if (c >= 0x202A && c <= 0x202E) return false;  // embedding controls
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // The mask ignores the lowest bit and the plane, so this matches the last two code points of
  // every plane, such as U+1FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Rune rune = DecodeUtf8(text.substr(i));
    i += rune.length;
    char32_t c = rune.code_point;
    if (c >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its top ten bits, 0x3D, give D83D and its low ten bits,
      // 0x200, give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // falls through to the replacement branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace lv
