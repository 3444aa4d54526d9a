// Any bytes may arrive as a control message. Decode must answer with a
// message or an error, never fail otherwise; and what it accepts must come
// back the same through Encode and Decode, since the hub and the node
// re-encode what they decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  lv::Result<lv::control::Msg> msg = lv::control::Decode(text);
  if (!msg.ok()) return 0;
  const std::string encoded = lv::control::Encode(*msg);
  // Defaults written out for null list entries may lift a message near the
  // size bound over it; everything else must come back.
  if (encoded.size() > lv::control::kMaxEncodedSize) return 0;
  lv::Result<lv::control::Msg> back = lv::control::Decode(encoded);
  if (!back.ok() || !(*back == *msg)) __builtin_trap();
  if (lv::control::Encode(*back) != encoded) __builtin_trap();
  return 0;
}
