// Any byte stream as an FVEA stream: header, packets, control messages.
#include <cstddef>
#include <cstdint>

#include "fvea/fvea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  lv::fvea::MemoryReader in(std::span<const uint8_t>(data + 1, size - 1), 1 + mode % 64);
  if (mode & 0x80) {
    while (lv::fvea::ReadControl(in).ok()) {
    }
    return 0;
  }
  if ((mode & 0x40) && !lv::fvea::ReadStreamHeader(in).ok()) return 0;
  lv::fvea::Reader reader(in, mode & 1 ? 16 : lv::fvea::kFragmentSize);
  for (;;) {
    lv::Result<lv::fvea::PacketView> p = reader.ReadPacket();
    if (!p.ok()) break;
    if (p->flags & lv::fvea::kFlagContinuation) __builtin_trap();
    if (p->data.size() > lv::fvea::kMaxReassembly) __builtin_trap();
    // Touch every byte handed out.
    uint8_t sum = 0;
    for (uint8_t b : p->data) sum ^= b;
    (void)sum;
  }
  return 0;
}
