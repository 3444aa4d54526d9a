#include "commands.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "fvea/fvea.h"
#include "preview/muxer.h"
#include "tsdemux/demuxer.h"

namespace lv::stream {

namespace {

// How far past the first keyframe fvea2mp4 looks for an audio
// configuration before it settles for video only.
constexpr uint64_t kAudioConfigWait = 1000000;
constexpr size_t kMaxLookahead = 512;

Error WriteText(fvea::ByteWriter& out, const std::string& text) {
  return out.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<fvea::StreamHeader> ReadHeader(fvea::ByteReader& in) {
  Result<fvea::StreamHeader> header = fvea::ReadStreamHeader(in);
  if (!header.ok()) return Errorf("讀串流表頭：%w", header.error());
  return header;
}

bool NonMedia(uint8_t flags) { return (flags & (fvea::kFlagMeta | fvea::kFlagLink)) != 0; }

std::string Kind(const fvea::PacketView& p) {
  if (p.IsMeta()) return "meta";
  if (p.IsLink()) return "link";
  if (p.IsAudio()) return p.IsConfig() ? "audio-config" : "audio";
  if (p.IsConfig()) return "video-config";
  return p.IsKeyframe() ? "video-key" : "video";
}

}  // namespace

Error Ts2Fvea(fvea::BufferedReader& in, fvea::ByteWriter& out, const Ts2FveaOptions& options, std::string& summary) {
  // Picture sides as a source announces them: 16-bit and even.
  fvea::StreamHeader header;
  header.width = static_cast<uint16_t>(options.width) & 0xFFFE;
  header.height = static_cast<uint16_t>(options.height) & 0xFFFE;
  header.fps = static_cast<uint8_t>(options.fps);
  LV_TRY(fvea::WriteStreamHeader(out, header));

  tsdemux::Demuxer demuxer(in);
  bool video_config_sent = false;
  bool audio_config_sent = false;
  uint64_t video_units = 0, audio_units = 0, skipped = 0;
  Error end;
  for (;;) {
    Result<tsdemux::Unit> unit = demuxer.ReadUnit();
    if (!unit.ok()) {
      end = unit.error();
      break;
    }
    if (unit->video) {
      if (!video_config_sent) {
        if (!demuxer.sps() || !demuxer.pps()) {
          ++skipped;
          continue;
        }
        LV_TRY(fvea::WritePacket(out, fvea::kFlagConfig, unit->pts,
                                 fvea::VideoConfigPayload(*demuxer.sps(), *demuxer.pps())));
        video_config_sent = true;
      }
      LV_TRY(fvea::WritePacket(out, unit->key ? fvea::kFlagKeyframe : 0, unit->pts, unit->data));
      ++video_units;
    } else {
      if (!audio_config_sent) {
        const std::optional<tsdemux::AudioConfig>& config = demuxer.audio_config();
        if (!config || config->asc.empty()) {
          ++skipped;
          continue;
        }
        LV_TRY(fvea::WritePacket(out, fvea::kFlagConfig | fvea::kFlagAudio, unit->pts,
                                 fvea::AudioConfigPayload(static_cast<uint32_t>(config->sample_rate),
                                                          static_cast<uint8_t>(config->channels), config->asc)));
        audio_config_sent = true;
      }
      LV_TRY(fvea::WritePacket(out, fvea::kFlagAudio, unit->pts, unit->data));
      ++audio_units;
    }
  }
  const tsdemux::Stats& s = demuxer.stats();
  summary = Sprintf(
      "ts2fvea：視訊 %d 個、音訊 %d 個、設定之前略過 %d 個；TS 封包 %d，重新同步 %d，傳輸錯誤 %d，"
      "不連續 %d（標示的 %d），加擾 %d，丟棄 PES %d，壞 PES %d",
      video_units, audio_units, skipped, s.packets, s.resyncs, s.transport_errs, s.discontinuity, s.signalled,
      s.scrambled, s.dropped_pes, s.bad_pes);
  if (Is(end, kErrEndOfStream)) return Error();
  return end;
}

namespace {

// Collects packets and hands them to the muxer a video frame at a time,
// the way the player batches them. Audio waiting for the next video frame
// is copied out of the reader; the video frame itself is muxed straight
// from the reader's buffer into the output buffer.
class Mp4Writer {
 public:
  Mp4Writer(preview::Muxer& muxer, StdoutWriter& out) : muxer_(muxer), out_(out) {}

  Error Add(const fvea::PacketView& packet) {
    if (NonMedia(packet.flags) || packet.IsConfig()) return Error();
    if (packet.IsAudio()) {
      if (muxer_.has_audio()) pending_.push_back(packet.ToPacket());
      return Error();
    }
    return Flush(&packet);
  }

  // Muxes what is pending, followed by `video` when given.
  Error Flush(const fvea::PacketView* video = nullptr) {
    if (pending_.empty() && !video) return Error();
    views_.clear();
    for (const fvea::Packet& p : pending_) views_.push_back(fvea::PacketView{p.flags, p.pts, p.data});
    if (video) views_.push_back(*video);
    muxer_.AppendPackets(std::span<const fvea::PacketView>(views_), out_.buffer());
    pending_.clear();
    return out_.Commit();
  }

 private:
  preview::Muxer& muxer_;
  StdoutWriter& out_;
  std::vector<fvea::Packet> pending_;
  std::vector<fvea::PacketView> views_;
};

}  // namespace

Error Fvea2Mp4(fvea::BufferedReader& in, StdoutWriter& out) {
  LV_ASSIGN_OR_RETURN(fvea::StreamHeader header, ReadHeader(in));
  fvea::Reader reader(in);

  // Up to the first keyframe that follows a video configuration. Audio
  // that comes before it is kept (the player would drop it for latency; a
  // file should lose nothing), so the MP4 starts with the earlier of the two.
  std::vector<uint8_t> video_config;
  std::optional<std::vector<uint8_t>> audio_config;
  std::vector<fvea::Packet> lookahead;
  Error end;
  for (;;) {
    Result<fvea::PacketView> p = reader.ReadPacket();
    if (!p.ok()) {
      if (Is(p.error(), kErrEndOfStream)) return Errorf("fvea2mp4：串流裡沒有設定封包之後的關鍵影格");
      return p.error();
    }
    if (NonMedia(p->flags)) continue;
    if (p->IsConfig()) {
      if (p->IsAudio()) {
        audio_config.emplace(p->data.begin(), p->data.end());
      } else {
        video_config.assign(p->data.begin(), p->data.end());
      }
      continue;
    }
    if (p->IsAudio()) {
      if (!audio_config) continue;
      // Only the audio just before the keyframe: a stream without one
      // must not pile up in memory.
      if (lookahead.size() == kMaxLookahead) lookahead.erase(lookahead.begin());
      lookahead.push_back(p->ToPacket());
      continue;
    }
    if (p->IsKeyframe() && !video_config.empty()) {
      lookahead.push_back(p->ToPacket());
      break;
    }
  }
  // A source sends its audio configuration with its first audio frame,
  // which may come a little after the first keyframe.
  const uint64_t start = lookahead.back().pts;
  while (!audio_config && lookahead.size() < kMaxLookahead) {
    Result<fvea::PacketView> p = reader.ReadPacket();
    if (!p.ok()) {
      end = p.error();
      break;
    }
    if (p->IsAudio() && p->IsConfig()) {
      audio_config.emplace(p->data.begin(), p->data.end());
    } else {
      lookahead.push_back(p->ToPacket());
      if (p->IsVideo() && p->pts > start + kAudioConfigWait) break;
    }
  }

  std::optional<preview::AudioConfig> audio;
  if (audio_config) {
    Result<preview::AudioConfig> parsed = preview::ParseAudioConfig(*audio_config);
    if (parsed.ok()) audio = std::move(*parsed);  // a bad one means video only, as in the player
  }
  LV_ASSIGN_OR_RETURN(preview::Muxer muxer, preview::NewMuxer(header, video_config, audio));
  LV_TRY(out.Write(muxer.Init()));
  Mp4Writer mp4(muxer, out);
  for (const fvea::Packet& p : lookahead) LV_TRY(mp4.Add(fvea::PacketView{p.flags, p.pts, p.data}));
  while (!end) {
    Result<fvea::PacketView> p = reader.ReadPacket();
    if (!p.ok()) {
      end = p.error();
      break;
    }
    LV_TRY(mp4.Add(*p));
  }
  LV_TRY(mp4.Flush());
  return Is(end, kErrEndOfStream) ? Error() : end;
}

Error FveaDump(fvea::BufferedReader& in, fvea::ByteWriter& out) {
  LV_ASSIGN_OR_RETURN(fvea::StreamHeader header, ReadHeader(in));
  LV_TRY(WriteText(out, Sprintf("# FVEA v%d codec %d %dx%d %d fps\n", header.version, header.codec, header.width,
                                header.height, header.fps)));
  fvea::Reader reader(in);
  for (;;) {
    Result<fvea::PacketView> p = reader.ReadPacket();
    if (!p.ok()) return Is(p.error(), kErrEndOfStream) ? Error() : p.error();
    LV_TRY(WriteText(out, Sprintf("0x%02x %-12s pts=%d size=%d\n", p->flags, Kind(*p), p->pts, p->data.size())));
  }
}

}  // namespace lv::stream
