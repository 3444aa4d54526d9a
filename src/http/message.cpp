/*
 * Implements the header list and the text helpers that the HTTP parser and its callers build on.
 * Header lookups scan the fields in arrival order and return views into the stored strings, so a
 * result must not be used after the list changes. HasToken builds on Values and TrimOws to search
 * comma-separated lists, and PathEscape and PathUnescape are inverses for a single path segment.
 */
#include "http/message.h"

#include <algorithm>

#include "base/text.h"

namespace lv::http {

namespace {

// Returns -1 for a character that is not a hex digit, which PathUnescape takes as a malformed
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// The new field goes to the end of the list, not to the place of the old one. Remove has to run
// first, while name still holds its text.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return EqualFoldAscii(field.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (EqualFoldAscii(field_name, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [field_name, value] : fields_) {
    if (EqualFoldAscii(field_name, name)) values.emplace_back(value);
  }
  return values;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (std::string_view value : Values(name)) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      // Without a comma, substr runs to the end of the value, so the last item needs no separate
      // case. For "keep-alive, Upgrade" the items are "keep-alive" and, once trimmed, "Upgrade".
      const std::string_view item = TrimOws(value.substr(0, comma));
      if (EqualFoldAscii(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// A "+" stays a plus sign. The result may hold any byte, including "/" from "%2F", so a path has
// to be split into segments before it is decoded.
std::optional<std::string> PathUnescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); i++) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" fails here, while "%41" gives 4 << 4 | 1 =
    // 0x41, "A".
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = HexValue(segment[i + 1]), low = HexValue(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F; 0xC3 becomes
  // "%C3".
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace lv::http
