// Records built from the fuzzer's bytes, every field and every integer
// value possible: Encode must give text that Decode turns back into the
// same records. Text fields are either valid UTF-8, which must come back
// exactly, or any bytes, which Encode repairs (then the repaired message
// must be a fixed point).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "control/msg.h"
#include "control/ticket.h"

namespace {

using namespace lv::control;

class Builder {
 public:
  Builder(const uint8_t* data, size_t size) : in_(data, size), raw_text_(in_.ConsumeBool()) {}

  bool RawText() const { return raw_text_; }

  std::string Text() {
    if (raw_text_) return in_.ConsumeRandomLengthString(64);
    std::string out;
    const size_t count = in_.ConsumeIntegralInRange<size_t>(0, 16);
    for (size_t i = 0; i < count && in_.remaining_bytes() > 0; ++i) {
      char32_t c = in_.ConsumeIntegralInRange<char32_t>(0, 0x10FFFF);
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // no lone surrogates in UTF-8
      lv::AppendUtf8(out, c);
    }
    return out;
  }
  // Text for a field bounded by kMaxTrustFieldLength, which must hold even
  // after Encode has replaced every byte of raw text by three.
  std::string TrustText() {
    std::string text = Text();
    if (raw_text_ && text.size() > kMaxTrustFieldLength / 3) text.resize(kMaxTrustFieldLength / 3);
    return text;
  }
  int64_t Int() {
    // The limits themselves often, anything else otherwise.
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: return INT64_MIN;
      case 1: return INT64_MAX;
      case 2: return 0;
      default: return in_.ConsumeIntegral<int64_t>();
    }
  }
  // Empty, or of a ticket's form (any other text is not decodable).
  std::string Ticket() {
    if (!in_.ConsumeBool()) return "";
    static constexpr std::string_view kAlphabet = "abcXYZ019-_";
    std::string out(in_.ConsumeIntegralInRange<size_t>(lv::control::kMinTicketBytes, lv::control::kMaxTicketBytes),
                    'a');
    for (char& c : out) c = kAlphabet[in_.ConsumeIntegralInRange<size_t>(0, kAlphabet.size() - 1)];
    return out;
  }
  bool Bool() { return in_.ConsumeBool(); }
  bool Present() { return in_.ConsumeBool(); }
  size_t Count() { return in_.ConsumeIntegralInRange<size_t>(0, 4); }

 private:
  FuzzedDataProvider in_;
  const bool raw_text_;
};

Msg Build(Builder& b) {
  Msg m;
  m.type = b.Text();
  m.id = b.Text();
  m.name = b.Text();
  m.kind = b.Text();
  m.ingest = b.Text();
  m.platform = b.Text();
  m.version = b.Text();
  m.token = b.Text();
  m.media_port = b.Int();
  m.host = b.Text();
  m.mac = b.Text();
  m.ok = b.Bool();
  m.hub_version = b.Text();
  m.heartbeat_sec = b.Int();
  if (b.Present()) {
    m.status = Status{b.Bool(), b.Bool(), b.Bool(), b.Text(), b.Bool(), b.Text(),
                      b.Int(),  b.Int(),  b.Int(),  b.Text(), b.Bool(), b.Text()};
  }
  if (b.Present()) {
    m.inputs.emplace();
    for (size_t i = b.Count(); i > 0; --i) {
      m.inputs->push_back(Input{b.Text(), b.Text(), b.Text(), b.Int(), b.Int(), b.Bool(), b.Bool(), b.Text()});
    }
  }
  if (b.Present()) {
    m.displays.emplace();
    for (size_t i = b.Count(); i > 0; --i) {
      m.displays->push_back(Display{b.Text(), b.Text(), b.Int(), b.Int(), b.Int(), b.Int(), b.Bool()});
    }
  }
  if (b.Present()) m.output = OutputSel{b.Text(), b.Text(), b.Text()};
  if (b.Present()) m.settings = Settings{b.Int(), b.Int(), b.Int(), b.Int()};
  if (b.Present()) m.select = InputSel{b.Text(), b.Text(), b.Text(), b.Text()};
  m.route_id = b.Text();
  m.addr = b.Text();
  m.port = b.Int();
  m.mode = b.Text();
  m.message = b.Text();
  m.challenge = b.TrustText();
  m.proof = b.TrustText();
  m.public_key = b.TrustText();
  m.session = b.TrustText();
  m.ticket = b.Ticket();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Builder builder(data, size);
  const Msg msg = Build(builder);
  const std::string encoded = Encode(msg);
  lv::Result<Msg> back = Decode(encoded);
  if (!back.ok()) __builtin_trap();
  if (!builder.RawText() && !(*back == msg)) __builtin_trap();
  if (Encode(*back) != encoded) __builtin_trap();
  return 0;
}
