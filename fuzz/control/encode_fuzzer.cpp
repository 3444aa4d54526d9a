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

namespace {

using namespace lv::control;

class Builder {
 public:
  Builder(const uint8_t* data, size_t size) : in_(data, size), raw_text_(in_.ConsumeBool()) {}

  bool raw_text() const { return raw_text_; }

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
  int64_t Int() {
    // The limits themselves often, anything else otherwise.
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: return INT64_MIN;
      case 1: return INT64_MAX;
      case 2: return 0;
      default: return in_.ConsumeIntegral<int64_t>();
    }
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
  m.Type = b.Text();
  m.ID = b.Text();
  m.Name = b.Text();
  m.Kind = b.Text();
  m.Ingest = b.Text();
  m.Platform = b.Text();
  m.Version = b.Text();
  m.Token = b.Text();
  m.MediaPort = b.Int();
  m.Host = b.Text();
  m.MAC = b.Text();
  m.OK = b.Bool();
  m.HubVersion = b.Text();
  m.HeartbeatSec = b.Int();
  if (b.Present()) {
    m.Status = Status{b.Bool(), b.Bool(), b.Bool(), b.Text(), b.Bool(), b.Text(),
                      b.Int(),  b.Int(),  b.Int(),  b.Text(), b.Bool(), b.Text()};
  }
  if (b.Present()) {
    m.Inputs.emplace();
    for (size_t i = b.Count(); i > 0; --i) {
      m.Inputs->push_back(Input{b.Text(), b.Text(), b.Text(), b.Int(), b.Int(), b.Bool(), b.Bool(), b.Text()});
    }
  }
  if (b.Present()) {
    m.Displays.emplace();
    for (size_t i = b.Count(); i > 0; --i) {
      m.Displays->push_back(Display{b.Text(), b.Text(), b.Int(), b.Int(), b.Int(), b.Int(), b.Bool()});
    }
  }
  if (b.Present()) m.Output = OutputSel{b.Text(), b.Text(), b.Text()};
  if (b.Present()) m.Settings = Settings{b.Int(), b.Int(), b.Int(), b.Int()};
  if (b.Present()) m.Select = InputSel{b.Text(), b.Text(), b.Text(), b.Text()};
  m.RouteID = b.Text();
  m.Addr = b.Text();
  m.Port = b.Int();
  m.Mode = b.Text();
  m.Message = b.Text();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Builder builder(data, size);
  const Msg msg = Build(builder);
  const std::string encoded = Encode(msg);
  lv::Result<Msg> back = Decode(encoded);
  if (!back.ok()) __builtin_trap();
  if (!builder.raw_text() && !(*back == msg)) __builtin_trap();
  if (Encode(*back) != encoded) __builtin_trap();
  return 0;
}
