#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace lv {
namespace {

constexpr size_t kMaxErrorText = 200;

// The library's document builder, refusing to go deeper than the limit
// and keeping the text of the first error. The builder is told not to
// throw; a refusal or a syntax error stops the parse.
template <class Json>
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& result, int max_depth) : dom_(result, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  // The library's SAX interface, called by these names.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(typename Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(typename Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(typename Json::number_float_t value, const typename Json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(typename Json::string_t& value) { return dom_.string(value); }
  bool binary(typename Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return Deeper() && dom_.start_object(size); }
  bool key(typename Json::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return Deeper() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    // Its text quotes the offending token, which may be long and hold
    // anything.
    if (error_.empty()) error_ = Printable(error.what(), kMaxErrorText);
    return dom_.parse_error(position, token, error);
  }
  // NOLINTEND(readability-identifier-naming)

  // "" when the document was built.
  std::string Failure() const {
    if (too_deep_) return Sprintf("nested deeper than %d levels", max_depth_);
    if (!error_.empty()) return error_;
    if (dom_.is_errored()) return "not a JSON document";
    return "";
  }

 private:
  bool Deeper() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const int max_depth_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

template <class Json>
Result<Json> Parse(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Errorf("json: %d bytes is more than the limit of %d", text.size(), limits.max_bytes);
  }
  // JSON text never holds a NUL outside an escape, and parts of the
  // library take one for the end of the input.
  if (text.find('\0') != std::string_view::npos) return Errorf("json: NUL byte in the text");
  try {
    Json value;
    DepthLimitedBuilder<Json> builder(value, limits.max_depth);
    const bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/limits.whole);
    const std::string failure = builder.Failure();
    if (!failure.empty()) return Errorf("json: %s", failure);
    if (!ok) return Errorf("json: not a JSON document");
    return value;
  } catch (const nlohmann::json::exception& e) {
    // The builder is told not to throw; this is for whatever part of the
    // library does so regardless.
    return Errorf("json: %s", Printable(e.what(), kMaxErrorText));
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::ordered_json>(text, limits);
}

}  // namespace lv
