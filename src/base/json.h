// Parsing JSON that came from outside: a file, a datagram, a peer.
//
// The JSON library reports some failures by throwing (a number beyond the
// range of a double is one), and builds and prints nested values by
// recursion. ParseJson turns every failure into an error value, and refuses
// text longer or deeper than its limits before the library sees it, so
// that neither an exception nor a deep recursion can leave a parser of
// hostile input.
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
};

// `text` as one JSON document, or why it is not one ("json: …").
Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits = {});
// The same, keeping the keys of every object in their order.
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits = {});

// How deeply arrays and objects nest in `text`, strings skipped; only a
// bound for well-formed text, since brackets are not matched.
int JsonNestingDepth(std::string_view text);

}  // namespace lv
