// Any audio-configuration payload, and the audio track built from it.
#include <cstddef>
#include <cstdint>

#include "fvea/fvea.h"
#include "preview/muxer.h"

// Parses the input as an audio configuration and, when that succeeds, requires that a muxer can be
// built from it next to a constant video configuration and then run over a few packets.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lv::Result<lv::preview::AudioConfig> config = lv::preview::ParseAudioConfig(std::span<const uint8_t>(data, size));
  if (!config.ok()) return 0;
  if (config->asc.size() > lv::preview::kMaxAscLength) __builtin_trap();
  static const uint8_t kVideoConfig[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  lv::Result<lv::preview::Muxer> muxer =
      lv::preview::NewMuxer(lv::fvea::StreamHeader{4, 1, 320, 240, 30}, kVideoConfig, *config);
  // The video side never varies, so failing here means the parser accepted audio that the muxer
  // refuses.
  if (!muxer.ok()) __builtin_trap();
  (void)muxer->Init();
  std::vector<lv::fvea::Packet> packets = {
      {0x02, 1000, {0, 0, 1, 0x65, 1, 2, 3}}, {0x08, 0, {1, 2, 3}}, {0x08, 900000, {4, 5}}, {0x08, 5000000, {6}}};
  (void)muxer->Packets(packets);
  return 0;
}
