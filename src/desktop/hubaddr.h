// The one form in which the launcher stores and compares hub addresses.
#pragma once

#include <string>
#include <string_view>

namespace lv::desktop {

// host:port, with port 39100 added when the text names none; a URL gives
// its host and port. Empty for an empty (or all blank) text.
std::string NormalizeHubAddr(std::string_view text);

// The authority (host and optional port) of a URL such as
// "http://10.1.2.3:40000/console" or "//10.1.2.3"; empty when the text is
// not a URL with an authority part.
std::string UrlAuthorityHost(std::string_view text);

}  // namespace lv::desktop
