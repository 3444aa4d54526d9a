// Any byte stream as an FVEA stream: header, packets, control messages.
#include <cstddef>
#include <cstdint>

#include "fvea/fvea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> body(data + 1, size - 1);
  lv::fvea::MemoryReader in(body, 1 + mode % 64);
  if (mode & 0x80) {
    while (lv::fvea::ReadControl(in).ok()) {
    }
    return 0;
  }
  // Through a BufferedReader, payloads are read in place where they fit;
  // its first third is bytes in memory before the source, as for a
  // mapped file.
  lv::fvea::MemoryReader rest(body.subspan(body.size() / 3), 1 + mode % 64);
  lv::fvea::BufferedReader buffered(body.first(body.size() / 3), rest, mode & 2 ? 64 : 32768);
  lv::fvea::ByteReader& source = mode & 0x20 ? static_cast<lv::fvea::ByteReader&>(buffered) : in;
  if ((mode & 0x40) && !lv::fvea::ReadStreamHeader(source).ok()) return 0;
  lv::fvea::Reader reader(source, mode & 1 ? 16 : lv::fvea::kFragmentSize);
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
