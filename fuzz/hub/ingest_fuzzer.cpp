// Any bytes on a route's ingest port, taken as the hub takes them: the
// checked stream header, packets within the bounds of their kind, and the
// browser stream's muxing of what gets through.
//
// The first byte picks how the bytes arrive (read sizes of 1 to 64); the
// page's messages must keep their order: a text message, its
// initialisation segment, then fragments.
#include <cstddef>
#include <cstdint>

#include "fvea/fvea.h"
#include "hub/browser_stream.h"
#include "hub/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  lv::fvea::MemoryReader socket(std::span<const uint8_t>(data + 1, size - 1), 1 + data[0] % 64);
  lv::fvea::BufferedReader in(socket, 64 * 1024);
  lv::Result<lv::fvea::StreamHeader> header = lv::hub::ingest::ReadHeader(in);
  if (!header.ok()) return 0;
  if (header->width == 0 || header->height == 0) __builtin_trap();

  lv::hub::PageFeed feed;
  std::vector<lv::ws::Message> out;
  feed.Handle(lv::hub::MediaItem{*header, {}}, out);
  lv::fvea::Reader reader(in);
  bool text = false, init = false;
  for (;;) {
    lv::Result<lv::fvea::PacketView> packet = reader.ReadPacket();
    if (!packet.ok() || lv::hub::ingest::CheckPacket(*packet)) break;
    out.clear();
    feed.Handle(lv::hub::MediaItem{std::nullopt, packet->ToPacket()}, out);
    for (const lv::ws::Message& m : out) {
      if (m.type == lv::ws::kText) {
        text = true;
        init = false;
      } else if (text && !init) {
        init = true;
      } else if (!init) {
        __builtin_trap();  // a fragment before an initialisation segment
      }
    }
  }
  return 0;
}
