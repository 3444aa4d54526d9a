// Any bytes as an Annex B access unit and as a video configuration.
#include <cstddef>
#include <cstdint>

#include "fvea/annex_b.h"
#include "fvea/fvea.h"
#include "preview/muxer.h"

// Feeds the input to the NAL splitter, the length-prefix writer and, both as configuration and as
// packet data, the preview muxer. It traps when a NAL leaves the input or a count disagrees; a
// rejected configuration just ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  size_t total = 0;
  lv::fvea::ForEachNal(bytes, [&](std::span<const uint8_t> nal) {
    if (nal.empty() || nal.data() < data || nal.data() + nal.size() > data + size) __builtin_trap();
    if (nal.back() == 0) __builtin_trap();
    total += nal.size();
  });
  if (total > size) __builtin_trap();
  std::vector<uint8_t> out;
  // The buffer starts empty, so the returned count must equal its whole size.
  if (lv::preview::AppendLengthPrefixed(bytes, out) != out.size()) __builtin_trap();

  lv::Result<lv::preview::Muxer> muxer =
      lv::preview::NewMuxer(lv::fvea::StreamHeader{4, 1, 64, 64, 0}, bytes, std::nullopt);
  if (!muxer.ok()) return 0;
  (void)muxer->Init();
  std::vector<lv::fvea::Packet> packets = {{0x02, 7, std::vector<uint8_t>(data, data + size)},
                                           {0x00, 3, std::vector<uint8_t>(data, data + size)}};
  (void)muxer->Packets(packets);
  return 0;
}
