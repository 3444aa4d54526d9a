// Parsing JSON that came from outside: a file, a datagram, a peer.
//
// The JSON library reports some failures by throwing (a number beyond the
// range of a double is one), and builds and prints nested values by
// recursion. ParseJson turns every failure into an error value, refuses
// text longer than its limit before the library sees it, and stops
// building as soon as the nesting goes deeper than its limit, so that
// neither an exception nor a deep recursion can leave a parser of hostile
// input.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace lv {

struct JsonLimits {
  size_t max_bytes = 1 << 20;
  // Arrays and objects inside one another; a scalar document has depth 0.
  int max_depth = 32;
  // Whether the text must be one value and nothing else but white space;
  // when false, bytes after the first value are not looked at.
  bool whole = true;
};

// `text` as one JSON document, or why it is not one ("json: …").
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits = {});
// The same, keeping the keys of every object in their order.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits = {});

}  // namespace lv
