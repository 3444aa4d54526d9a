// Real FVEA packets for the player's tests and benchmark: a transport
// stream made by Debian's FFmpeg, demuxed by the node's own demuxer and
// packed the way a source node packs it (configurations first).
#pragma once

#include <string>
#include <vector>

#include "fvea/fvea.h"
#include "tsdemux/demuxer.h"

namespace lv::node::playertest {

struct MediaPackets {
  std::vector<fvea::Packet> packets;
  std::string error;
};

inline MediaPackets PacketsFromTs(fvea::ByteReader& ts) {
  MediaPackets out;
  tsdemux::Demuxer demuxer(ts);
  bool video_config = false, audio_config = false;
  for (;;) {
    Result<tsdemux::Unit> u = demuxer.ReadUnit();
    if (!u.ok()) break;
    if (u->video && !video_config && demuxer.sps() && demuxer.pps()) {
      out.packets.push_back({fvea::kFlagConfig, u->pts, fvea::VideoConfigPayload(*demuxer.sps(), *demuxer.pps())});
      video_config = true;
    }
    if (!u->video && !audio_config && demuxer.audio_config()) {
      const auto& c = *demuxer.audio_config();
      out.packets.push_back(
          {fvea::kFlagConfig | fvea::kFlagAudio, u->pts,
           fvea::AudioConfigPayload(static_cast<uint32_t>(c.sample_rate), static_cast<uint8_t>(c.channels), c.asc)});
      audio_config = true;
    }
    if (u->video ? !video_config : !audio_config) continue;
    const uint8_t flags = u->video ? (u->key ? fvea::kFlagKeyframe : 0) : fvea::kFlagAudio;
    out.packets.push_back({flags, u->pts, std::move(u->data)});
  }
  if (!video_config) out.error = "no H.264 parameter sets in the transport stream";
  return out;
}

}  // namespace lv::node::playertest
