// Any byte stream through the demuxer, read in uneven pieces.
#include <cstddef>
#include <cstdint>

#include "fvea/byte_io.h"
#include "tsdemux/demuxer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 200;
  lv::fvea::MemoryReader in(std::span<const uint8_t>(data + 1, size - 1), chunk);
  lv::tsdemux::Demuxer demuxer(in);
  for (;;) {
    lv::Result<lv::tsdemux::Unit> unit = demuxer.ReadUnit();
    if (!unit.ok()) break;
    if (unit->data.empty()) __builtin_trap();  // units always carry data
  }
  // Ended inputs keep reporting their end.
  if (demuxer.ReadUnit().ok()) __builtin_trap();
  return 0;
}
