/*
 * Splits an absolute URL into its parts in one pass from left to right: scheme, authority, then
 * path and query, with the fragment dropped. Each failure returns an error quoting the whole
 * input, and nothing is percent-decoded. The two Url methods put the parts together again for a
 * request line and for dialing.
 */
#include "http/url.h"

#include "base/format.h"

namespace lv::http {

namespace {

Error UrlError(std::string_view text, std::string_view why) { return Errorf("parse %q: %s", text, why); }

bool IsSchemeChar(char c, bool first) {
  // Setting bit 0x20 folds upper-case ASCII letters onto lower case, so one range test covers
  // both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::string Url::RequestUri() const {
  std::string uri = path.empty() ? "/" : path;
  if (!raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

std::string Url::DialAddress(std::string_view default_port) const {
  // `host` is kept as written and already contains the port when there is one, as well as any IPv6
  // brackets.
  if (!port.empty()) return host;
  return host + ":" + std::string(default_port);
}

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return UrlError(text, "missing protocol scheme");
  for (size_t i = 0; i < colon; i++) {
    if (!IsSchemeChar(text[i], i == 0)) return UrlError(text, "first path segment in URL cannot contain colon");
    url.scheme += static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return UrlError(text, "missing host");
  rest.remove_prefix(2);
  // Spaces and control characters, CR and LF among them, are refused anywhere in the text, so no
  // part can break up a request line built from it.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return UrlError(text, "invalid character in URL");
  }

  const size_t fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return UrlError(text, "user information is not supported");

  std::string_view port_text;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return UrlError(text, "missing ']' in host");
    url.hostname = std::string(authority.substr(1, close - 1));
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return UrlError(text, "invalid port after host");
      port_text = tail.substr(1);
    }
    // Brackets are for IPv6 only, and a colon is the one sign of it tested here; the address
    // itself is not parsed.
    if (url.hostname.empty() || url.hostname.find(':') == std::string::npos) {
      return UrlError(text, "invalid IPv6 host");
    }
  } else {
    const size_t port_colon = authority.find(':');
    // Looks for a second colon: an IPv6 address without brackets would leave it unclear where the
    // port begins.
    if (authority.find(':', port_colon == std::string_view::npos ? 0 : port_colon + 1) != std::string_view::npos) {
      return UrlError(text, "invalid port in host");
    }
    url.hostname = std::string(authority.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (url.hostname.empty()) return UrlError(text, "missing host");
  // "hub:" leaves port_text empty just as "hub" does, so the bare colon has to be caught on the
  // authority.
  if (authority.ends_with(":")) return UrlError(text, "empty port");
  if (!port_text.empty()) {
    // Five digits at most keep the sum within 99999, far from overflowing an int, before the range
    // is tested.
    if (port_text.size() > 5) return UrlError(text, "invalid port");
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return UrlError(text, "invalid port");
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return UrlError(text, "invalid port");
    url.port = std::string(port_text);
  }
  url.host = std::string(authority);

  const size_t question = after.find('?');
  url.path = std::string(after.substr(0, question));
  if (question != std::string_view::npos) url.raw_query = std::string(after.substr(question + 1));
  return url;
}

}  // namespace lv::http
