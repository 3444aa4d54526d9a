#include "desktop/json_input.h"

#include "platform/fs.h"

namespace lv::desktop {
namespace {

using Json = nlohmann::json;

// The library's document builder, refusing to go deeper than
// kMaxJsonDepth. The builder is told not to throw; a refusal or a syntax
// error stops the parse.
class DepthLimitedBuilder {
 public:
  explicit DepthLimitedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) { return dom_.number_float(value, text); }
  bool string(Json::string_t& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t size) { return Deeper() && dom_.start_object(size); }
  bool key(Json::string_t& value) { return dom_.key(value); }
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
    return dom_.parse_error(position, token, error);
  }

  bool failed() const { return too_deep_ || dom_.is_errored(); }

 private:
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

std::optional<nlohmann::json> DecodeJson(std::string_view text, JsonInput input) {
  try {
    Json value;
    DepthLimitedBuilder builder(value);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                    /*strict=*/input == JsonInput::kWhole);
    if (!ok || builder.failed()) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    // The builder is told not to throw; this is for whatever part of the
    // library does so regardless.
    return std::nullopt;
  }
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  Result<fs::FileInfo> info = fs::Stat(path);
  if (!info.ok() || !info->is_regular || info->size > limit) return std::nullopt;
  Result<std::string> text = fs::ReadFile(path);
  // It may have grown between the two looks.
  if (!text.ok() || text->size() > limit) return std::nullopt;
  return std::move(text).value();
}

}  // namespace lv::desktop
