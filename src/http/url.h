// The parts of an "http://" or "ws://" URL that a client needs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::http {

struct Url {
  std::string scheme;     // lower case: "http", "ws"
  std::string host;       // as written, with the port if one was given: "hub:39100", "[::1]"
  std::string hostname;   // without brackets and port: "hub", "::1"
  std::string port;       // "" when the URL names none
  std::string path;       // "" or "/..."
  std::string raw_query;  // after "?", without it

  // Path and query as sent in a request line; "/" for an empty path.
  std::string RequestUri() const;
  // hostname:port, the port being `default_port` when none was given;
  // an IPv6 host keeps its brackets.
  std::string DialAddress(std::string_view default_port) const;
};

// Parses an absolute URL with an authority ("scheme://host[:port][/path][?query][#fragment]").
// User information, an empty host, a malformed bracketed host or a port
// that is not a number from 0 to 65535 fail.
Result<Url> ParseUrl(std::string_view text);

}  // namespace lv::http
