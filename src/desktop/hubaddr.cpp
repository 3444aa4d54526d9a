/*
 * Reduces free text to one host:port string. NormalizeHubAddr trims the text and asks
 * UrlAuthorityHost for a URL's authority; when that comes back empty, the trimmed text itself is
 * taken as the address, and a missing port is filled in last. Neither function returns an error:
 * UrlAuthorityHost answers empty for text it turns down, and NormalizeHubAddr then carries on with
 * that text.
 */
#include "desktop/hubaddr.h"

#include "base/text.h"
#include "desktop/edition.h"
#include "platform/net.h"

namespace lv::desktop {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a URL host may hold as written (RFC 3986 reg-name, IPv6
// brackets, percent escapes).
bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string UrlAuthorityHost(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  std::string_view rest = text;
  // An optional scheme: a letter, then letters, digits, "+", "-" or ".".
  if (!rest.empty() && IsAlpha(rest[0])) {
    size_t i = 1;
    while (i < rest.size() &&
           (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    // Plain "hub:39100" also looks like a scheme here; what is left, "39100", lacks the slashes
    // and is turned down below.
    if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
  }
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  for (char c : authority) {
    if (!HostChar(c)) return {};
  }
  // A port, when given, is digits only.
  std::string_view after_host = authority;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host[0] != ':') return {};
  }
  if (size_t colon = after_host.rfind(':'); colon != std::string_view::npos && !authority.starts_with("[")) {
    after_host = after_host.substr(colon);
  }
  if (after_host.starts_with(":")) {
    for (char c : after_host.substr(1)) {
      if (!IsDigit(c)) return {};
    }
  }
  return std::string(authority);
}

std::string NormalizeHubAddr(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return {};
  std::string value = UrlAuthorityHost(trimmed);
  if (value.empty()) {
    value = std::string(trimmed);
    if (value.ends_with('/')) value.pop_back();
  }
  if (net::SplitHostPort(value).ok()) return value;
  std::string_view host = value;
  // Brackets come off first, so that "[::1]" and "::1" both end as "[::1]:39100" here.
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.find(':') == std::string_view::npos) return std::string(host) + ":" + std::string(kDefaultHubPort);
  return "[" + std::string(host) + "]:" + std::string(kDefaultHubPort);
}

}  // namespace lv::desktop
