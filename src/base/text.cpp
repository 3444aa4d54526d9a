/*
 * Trims, case-folds and escapes text, decoding UTF-8 where white space or invisible characters
 * matter and working on single bytes elsewhere. The hidden-character test and the escaper both
 * rely on Utf8Printable, so whatever the first refuses the second escapes, along with the
 * backslash. The trimming functions return views into the caller's buffer, which must outlive
 * them.
 */
#include "base/text.h"

#include <cstdio>

#include "base/utf8.h"

namespace lv {
namespace {

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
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
    // The decoded character has to fill the whole span. For the bytes 20 80 the step back reaches
    // the blank, which decodes to length 1 in a span of 2, so the stray byte ends the trimming.
    if (rune.invalid || rune.length != end - start || !IsSpace(rune.code_point)) break;
    end = start;
  }
  return text.size() - end;
}

void AppendEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  char buffer[16];
  if (c < 0x100) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  }
  out += buffer;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    Utf8Rune rune = DecodeUtf8(text);
    if (rune.invalid || !IsSpace(rune.code_point)) break;
    text.remove_prefix(rune.length);
  }
  // The leading pass has already emptied text that is all white space, so this then removes
  // nothing.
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
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasHiddenCharacter(std::string_view text) {
  while (!text.empty()) {
    const Utf8Rune rune = DecodeUtf8(text);
    if (rune.invalid || !Utf8Printable(rune.code_point)) return true;
    text.remove_prefix(rune.length);
  }
  return false;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  const std::string marker = "…(" + std::to_string(text.size()) + " bytes)";
  const size_t room = limit > marker.size() ? limit - marker.size() : 0;
  size_t cut = 0;  // the longest whole-character prefix that leaves room for the marker
  for (std::string_view rest = text; !rest.empty();) {
    const Utf8Rune rune = DecodeUtf8(rest);
    if (rune.invalid) {
      // The decoder reports U+FFFD for a bad byte, so the raw byte is escaped instead to keep its
      // value visible.
      AppendEscape(out, static_cast<unsigned char>(rest[0]));
    } else if (rune.code_point == '\\' || !Utf8Printable(rune.code_point)) {
      AppendEscape(out, rune.code_point);
    } else {
      out.append(rest.substr(0, rune.length));
    }
    rest.remove_prefix(rune.length);
    // Counted in output bytes after a whole character or escape, so the cut splits neither. With a
    // limit of 20 and 100 plain letters, the marker takes 14 bytes and 6 letters remain.
    if (out.size() <= room) cut = out.size();
    if (out.size() > limit) {
      out.resize(cut);
      out += marker;
      return out;
    }
  }
  return out;
}

}  // namespace lv
