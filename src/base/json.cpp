#include "base/json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace lv {
namespace {

constexpr size_t kMaxErrorText = 200;

template <class Json>
Result<Json> Parse(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Errorf("json: %d bytes is more than the limit of %d", text.size(), limits.max_bytes);
  }
  // The library takes a NUL for the end of the input and would accept
  // whatever follows it; JSON text never holds one outside an escape.
  if (text.find('\0') != std::string_view::npos) return Errorf("json: NUL byte in the text");
  if (JsonNestingDepth(text) > limits.max_depth) {
    return Errorf("json: nested deeper than %d levels", limits.max_depth);
  }
  // Every exception the library has derives from json::exception: syntax
  // errors, numbers out of range, invalid UTF-8. Its text quotes the
  // offending token, which may be long and hold anything.
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("json: %s", Printable(e.what(), kMaxErrorText));
  }
}

}  // namespace

int JsonNestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::ordered_json>(text, limits);
}

}  // namespace lv
