/*
 * Turns H.264 access units and AAC frames into an initialization segment and moof/mdat fragments.
 * NewMuxer takes the parameter sets and audio settings from the stream's configuration, and Init
 * writes them out as ftyp and moov. AppendPacketSpan, behind the four public packet methods, sorts
 * a batch into the video and audio tracks as spans into the caller's packets, and AppendFragment
 * copies those bytes once, into the output. The fragment number, the time base and the end of the
 * audio timeline carry over from call to call, so one muxer must be given its batches in stream
 * order.
 */
#include "preview/muxer.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "fvea/annex_b.h"
#include "preview/box_writer.h"

namespace lv::preview {

namespace {

constexpr uint32_t kTimescale = 1000000;  // microseconds, as FVEA PTS
// Used only for the movie header, whose duration is 0; the sample times of both tracks count in
// kTimescale.
constexpr uint32_t kMovieTimescale = 1000;
constexpr uint32_t kFlagsSync = 0x02000000;     // depends on no other sample
constexpr uint32_t kFlagsNonSync = 0x01010000;  // depends on others, not a sync sample
constexpr uint64_t kMaxSilenceGap = 1000000;    // beyond this the audio timeline restarts

// Silent AAC-LC frames, one for each channel layout that has one.
constexpr std::array<uint8_t, 4> kSilenceMono = {0x01, 0x18, 0x20, 0x07};
constexpr std::array<uint8_t, 6> kSilenceStereo = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

// The identity matrix: 0x00010000 is 1.0 in 16.16 fixed point, and the last entry is 1.0 in 2.30.
constexpr std::array<uint32_t, 9> kMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// The NAL units of an access unit that become part of an MP4 sample:
// parameter sets travel in the avcC box, delimiters nowhere.
template <class Fn>
void ForEachSampleNal(std::span<const uint8_t> access_unit, Fn&& fn) {
  fvea::ForEachNal(access_unit, [&](std::span<const uint8_t> nal) {
    const uint8_t type = fvea::NalType(nal);
    if (type == fvea::kNalSps || type == fvea::kNalPps || type == fvea::kNalAud) return;
    fn(nal);
  });
}

void AppendBigEndian32(uint32_t v, std::vector<uint8_t>& out) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

// The silent frame for AAC-LC at 48 kHz with a matching channel layout.
std::span<const uint8_t> SilenceFor(int sample_rate, int channels, const std::vector<uint8_t>& asc) {
  // An empty result means that no silent frame is known, and AddAudio then leaves gaps as they
  // are. The spans returned point at static arrays, so they stay valid however the muxer is moved.
  if (sample_rate != 48000 || asc.size() < 2) return {};
  // The fields are 5, 4 and 4 bits wide and cross the byte border. For 0x11 0x90 the object type
  // is 0x11 >> 3 = 2, the frequency index is 2 | 1 = 3 (48 kHz) and the channel configuration is
  // 0x12 & 0x0F = 2.
  const int object_type = asc[0] >> 3;
  const int frequency_index = (asc[0] & 0x07) << 1 | asc[1] >> 7;
  const int channel_config = (asc[1] >> 3) & 0x0F;
  if (object_type != 2 || frequency_index != 3 || channel_config != channels) return {};
  if (channels == 1) return kSilenceMono;
  if (channels == 2) return kSilenceStereo;
  return {};
}

void Matrix(detail::BoxWriter& w) {
  for (uint32_t v : kMatrix) w.U32(v);
}

void FileType(detail::BoxWriter& w) {
  detail::Box ftyp(w, "ftyp");
  // Major brand and minor version, then the compatible brands up to the end of the box.
  w.FourCC("iso5");
  w.U32(512);
  for (std::string_view brand : {"iso5", "iso6", "mp41", "avc1"}) w.FourCC(brand);
}

void MovieHeader(detail::BoxWriter& w) {
  detail::Box mvhd(w, "mvhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(kMovieTimescale);
  w.U32(0);
  w.U32(0x00010000);  // rate
  w.U16(0x0100);      // volume
  w.Zeros(10);
  Matrix(w);
  w.Zeros(24);
  // Must be above every track ID in use; with tracks 1 and 2 that is 3, and it stays valid when
  // there is no audio track.
  w.U32(3);  // next track ID
}

void TrackHeader(detail::BoxWriter& w, uint32_t track_id, uint16_t alternate_group, uint16_t volume, int width,
                 int height) {
  // Flags 3: the track is enabled and used in the presentation.
  detail::Box tkhd(w, "tkhd", 0, 3);
  w.U32(0);  // creation time
  w.U32(0);  // modification time
  w.U32(track_id);
  w.U32(0);  // reserved
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);  // layer
  w.U16(alternate_group);
  w.U16(volume);
  w.U16(0);
  Matrix(w);
  // Width and height are 16.16 fixed point, so 1920 becomes 0x07800000. The audio track passes 0
  // for both.
  w.U32(static_cast<uint32_t>(width) << 16);
  w.U32(static_cast<uint32_t>(height) << 16);
}

void MediaHeaderAndHandler(detail::BoxWriter& w, std::string_view handler, std::string_view name) {
  {
    // The inner scope closes mdhd before hdlr is opened; without it hdlr would become a child of
    // mdhd.
    detail::Box mdhd(w, "mdhd", 0, 0);
    w.U32(0);
    w.U32(0);
    w.U32(kTimescale);
    w.U32(0);
    // Three letters of 5 bits, each less 0x60: 21 << 10 | 14 << 5 | 4 = 0x55C4.
    w.U16(0x55C4);  // "und"
    w.U16(0);
  }
  detail::Box hdlr(w, "hdlr", 0, 0);
  w.U32(0);
  w.FourCC(handler);
  w.Zeros(12);
  w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  // The name ends with a zero byte, which a string_view does not include.
  w.U8(0);
}

void DataInformation(detail::BoxWriter& w) {
  detail::Box dinf(w, "dinf");
  // dref and url stay open together and close in reverse order of declaration, which gives dinf >
  // dref > url.
  detail::Box dref(w, "dref", 0, 0);
  w.U32(1);
  detail::Box url(w, "url ", 0, 1);  // self-contained: no more fields
}

// The empty sample tables of a fragmented file, behind the sample entry.
void EmptySampleTables(detail::BoxWriter& w) {
  // Both tables are just an entry count when empty; stsz below has a common sample size in front
  // of its count.
  for (std::string_view type : {"stts", "stsc"}) {
    detail::Box box(w, type, 0, 0);
    w.U32(0);
  }
  {
    detail::Box stsz(w, "stsz", 0, 0);
    w.U32(0);
    w.U32(0);
  }
  detail::Box stco(w, "stco", 0, 0);
  w.U32(0);
}

// What tells the tracks of the initialization segment apart.
struct TrackFacts {
  uint32_t id = 0;
  uint16_t alternate_group = 0;
  // 8.8 fixed point: 0x0100 is full volume, 0 is for video.
  uint16_t volume = 0;
  int width = 0;
  int height = 0;
  std::string_view handler;
  std::string_view handler_name;
};

// trak > (tkhd, mdia > (mdhd, hdlr, minf > (media header, dinf,
// stbl > (stsd > sample entry, empty tables)))); the two callbacks write the
// media's own header and sample entry.
template <class MediaHeader, class SampleEntry>
void Track(detail::BoxWriter& w, const TrackFacts& t, MediaHeader&& media_header, SampleEntry&& sample_entry) {
  // trak, mdia, minf and stbl are all open until the function returns and then close from the
  // inside out. Only stsd has a scope of its own, so that the empty tables follow it as siblings
  // instead of landing inside it.
  detail::Box trak(w, "trak");
  TrackHeader(w, t.id, t.alternate_group, t.volume, t.width, t.height);
  detail::Box mdia(w, "mdia");
  MediaHeaderAndHandler(w, t.handler, t.handler_name);
  detail::Box minf(w, "minf");
  media_header();
  DataInformation(w);
  detail::Box stbl(w, "stbl");
  {
    detail::Box stsd(w, "stsd", 0, 0);
    w.U32(1);  // entry count
    sample_entry();
  }
  EmptySampleTables(w);
}

void AvcSampleEntry(detail::BoxWriter& w, int width, int height, std::span<const uint8_t> sps,
                    std::span<const uint8_t> pps) {
  detail::Box avc1(w, "avc1");
  w.Zeros(6);
  w.U16(1);  // data reference index
  w.Zeros(16);
  w.U16(static_cast<uint16_t>(width));
  w.U16(static_cast<uint16_t>(height));
  // Horizontal and vertical resolution, 72 dpi in 16.16 fixed point.
  w.U32(0x00480000);
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);  // frame count
  w.Zeros(32);
  w.U16(0x0018);
  w.U16(0xFFFF);
  detail::Box avcc(w, "avcC");
  w.U8(1);
  // Byte 0 of the SPS is the NAL header, so the three bytes start at index 1. NewMuxer guarantees
  // at least 4 bytes.
  w.U8(sps[1]);  // profile
  w.U8(sps[2]);  // profile compatibility
  w.U8(sps[3]);  // level
  // The low two bits hold the length size less one (3 for 4 bytes), the other six are reserved
  // ones. This must agree with the 32-bit prefixes that AppendFragment writes before each NAL
  // unit.
  w.U8(0xFF);    // 4-byte NAL lengths
  // Three reserved one bits, then the count in the low five.
  w.U8(0xE1);    // one SPS
  w.U16(static_cast<uint16_t>(sps.size()));
  w.Bytes(sps);
  w.U8(1);
  w.U16(static_cast<uint16_t>(pps.size()));
  w.Bytes(pps);
}

void VideoTrack(detail::BoxWriter& w, int width, int height, std::span<const uint8_t> sps,
                std::span<const uint8_t> pps) {
  Track(
      w, TrackFacts{1, 0, 0, width, height, "vide", "VideoHandler"},
      [&] {
        detail::Box vmhd(w, "vmhd", 0, 1);
        w.Zeros(8);  // graphics mode and opcolor
      },
      [&] { AvcSampleEntry(w, width, height, sps, pps); });
}

void Mp4aSampleEntry(detail::BoxWriter& w, int channels, int sample_rate, std::span<const uint8_t> asc) {
  detail::Box mp4a(w, "mp4a");
  w.Zeros(6);
  w.U16(1);
  w.Zeros(8);
  w.U16(static_cast<uint16_t>(channels));
  w.U16(16);
  w.U16(0);
  w.U16(0);
  // 16.16 fixed point: 48000 becomes 0xBB800000.
  w.U32(static_cast<uint32_t>(sample_rate) << 16);
  detail::Box esds(w, "esds", 0, 0);
  const uint8_t asc_length = static_cast<uint8_t>(asc.size());
  // 13 is the fixed part written below (1 + 1 + 3 + 4 + 4), 2 the tag and length in front of the
  // ASC. A 2-byte ASC gives 17 here and 3 + 2 + 17 + 3 = 25 for the ES descriptor. Lengths are
  // written as one byte, which holds up to 127; the 64-byte limit of ParseAudioConfig gives 79 and
  // 87.
  const uint8_t decoder_config_length = static_cast<uint8_t>(13 + 2 + asc_length);
  w.U8(0x03);  // ES descriptor
  w.U8(static_cast<uint8_t>(3 + 2 + decoder_config_length + 3));
  w.U16(2);  // ES ID
  w.U8(0);
  w.U8(0x04);  // decoder configuration
  w.U8(decoder_config_length);
  w.U8(0x40);  // MPEG-4 audio
  // Stream type 5 in the upper six bits, then a 0 bit and a reserved 1 bit.
  w.U8(0x15);  // audio stream
  w.U24(0);    // buffer size
  w.U32(0);    // maximum bit rate
  w.U32(0);    // average bit rate
  w.U8(0x05);  // decoder-specific information
  w.U8(asc_length);
  w.Bytes(asc);
  w.U8(0x06);  // SL configuration
  w.U8(1);
  w.U8(2);
}

void AudioTrack(detail::BoxWriter& w, int channels, int sample_rate, std::span<const uint8_t> asc) {
  Track(
      w, TrackFacts{2, 1, 0x0100, 0, 0, "soun", "SoundHandler"},
      [&] {
        detail::Box smhd(w, "smhd", 0, 0);
        w.U16(0);  // balance
        w.U16(0);
      },
      [&] { Mp4aSampleEntry(w, channels, sample_rate, asc); });
}

// mvex: the defaults of every track's fragments.
void MovieExtends(detail::BoxWriter& w, uint32_t tracks) {
  detail::Box mvex(w, "mvex");
  // Relies on the track IDs being consecutive from 1.
  for (uint32_t track = 1; track <= tracks; ++track) {
    detail::Box trex(w, "trex", 0, 0);
    w.U32(track);
    // Sample description 1, the only entry in stsd. The default duration, size and flags stay 0
    // because each trun entry states its own.
    w.U32(1);
    w.U32(0);
    w.U32(0);
    w.U32(0);
  }
}

}  // namespace

// Layout: sample rate (32-bit little-endian), channel count, ASC length, ASC. 80 BB 00 00 02 02 11
// 90 reads as 48000 Hz, 2 channels and a 2-byte ASC. Bytes after the ASC are ignored, and a length
// of 0 is accepted here; NewMuxer then leaves audio out.
Result<AudioConfig> ParseAudioConfig(std::span<const uint8_t> payload) {
  if (payload.size() < 6) return Errorf("preview: 音訊設定太短（%d bytes）", payload.size());
  const size_t asc_length = payload[5];
  if (asc_length > kMaxAscLength || payload.size() < 6 + asc_length) {
    return Errorf("preview: 音訊設定的 ASC 長度不合理");
  }
  AudioConfig config;
  // Widened to unsigned before shifting, as a byte promoted to int could overflow at << 24. A rate
  // of 2^31 or more turns negative and fails NewMuxer's check for a positive rate.
  config.sample_rate = static_cast<int>(static_cast<uint32_t>(payload[0]) | static_cast<uint32_t>(payload[1]) << 8 |
                                        static_cast<uint32_t>(payload[2]) << 16 |
                                        static_cast<uint32_t>(payload[3]) << 24);
  config.channels = payload[4];
  config.asc.assign(payload.begin() + 6, payload.begin() + 6 + asc_length);
  return config;
}

// A 5-byte NAL unit adds 9 bytes: 00 00 00 05 and the unit. An access unit of nothing but
// parameter sets and delimiters returns 0.
size_t AppendLengthPrefixed(std::span<const uint8_t> access_unit, std::vector<uint8_t>& out) {
  const size_t before = out.size();
  ForEachSampleNal(access_unit, [&](std::span<const uint8_t> nal) {
    AppendBigEndian32(static_cast<uint32_t>(nal.size()), out);
    out.insert(out.end(), nal.begin(), nal.end());
  });
  return out.size() - before;
}

Result<Muxer> NewMuxer(const fvea::StreamHeader& header, std::span<const uint8_t> video_config,
                       const std::optional<AudioConfig>& audio) {
  Muxer m;
  // Shorter units cannot be parameter sets; an SPS must also carry the
  // profile, compatibility and level bytes that avcC repeats.
  constexpr size_t kMinParameterSet = 3;
  constexpr size_t kMinSps = 4;
  // Views into video_config, copied into the muxer only after the checks. If a type occurs more
  // than once, the last unit wins.
  std::span<const uint8_t> sps, pps;
  fvea::ForEachNal(video_config, [&](std::span<const uint8_t> nal) {
    if (nal.size() < kMinParameterSet) return;
    const uint8_t type = fvea::NalType(nal);
    if (type == fvea::kNalSps) sps = nal;
    if (type == fvea::kNalPps) pps = nal;
  });
  if (sps.empty() || pps.empty()) return Errorf("preview: 設定封包裡找不到 SPS/PPS");
  if (sps.size() < kMinSps) return Errorf("preview: SPS 太短（%d bytes），至少要 %d bytes", sps.size(), kMinSps);
  m.sps_.assign(sps.begin(), sps.end());
  m.pps_.assign(pps.begin(), pps.end());
  m.width_ = header.width;
  m.height_ = header.height;
  m.fps_ = header.fps == 0 ? 30 : header.fps;
  // Audio without an ASC or a positive sample rate is no error: the muxer is made for video alone,
  // and AppendPacketSpan drops the audio packets.
  if (audio && !audio->asc.empty() && audio->sample_rate > 0) {
    m.has_audio_ = true;
    m.asc_ = audio->asc;
    m.sample_rate_ = audio->sample_rate;
    m.channels_ = audio->channels <= 0 ? 1 : audio->channels;
    m.audio_silence_ = SilenceFor(m.sample_rate_, m.channels_, m.asc_);
  }
  return m;
}

// SPS bytes 67 64 00 1F give "avc1.64001f".
std::string Muxer::VideoCodec() const {
  // NewMuxer refuses an SPS shorter than these bytes.
  return Sprintf("avc1.%02x%02x%02x", sps_[1], sps_[2], sps_[3]);
}

std::vector<uint8_t> Muxer::Init() const {
  std::vector<uint8_t> out;
  out.reserve(1024);
  detail::BoxWriter w(out);
  FileType(w);
  {
    // The scope ends before the return, so that the moov size is patched while `out` still holds
    // the bytes.
    detail::Box moov(w, "moov");
    MovieHeader(w);
    VideoTrack(w, width_, height_, sps_, pps_);
    if (has_audio_) AudioTrack(w, channels_, sample_rate_, asc_);
    MovieExtends(w, has_audio_ ? 2 : 1);
  }
  return out;
}

// One piece that is a whole sample. Only the span is kept, so `bytes` must stay valid until
// AppendFragment has run.
void Muxer::Track::Add(uint64_t sample_dts, uint32_t duration, uint32_t sample_flags, std::span<const uint8_t> bytes) {
  pieces.push_back(Piece{bytes, false});
  payload_size += bytes.size();
  Describe(sample_dts, duration, sample_flags, bytes.size());
}

// The four vectors run in parallel, one entry per sample. payload_size is not touched here;
// whoever adds the pieces counts their bytes.
void Muxer::Track::Describe(uint64_t sample_dts, uint32_t duration, uint32_t sample_flags, size_t size) {
  dts.push_back(sample_dts);
  durations.push_back(duration);
  sizes.push_back(static_cast<uint32_t>(size));
  flags.push_back(sample_flags);
}

// The track ID is kept, and so is the vectors' capacity for the next batch.
void Muxer::Track::Clear() {
  dts.clear();
  durations.clear();
  sizes.clear();
  flags.clear();
  pieces.clear();
  payload_size = 0;
}

// The first media packet of either track sets the base for both, which preserves the offset
// between them. With a base of 5000000, a PTS of 5033333 gives 33333, and an earlier 4990000 gives
// 0 instead of wrapping around.
uint64_t Muxer::RelativeDts(uint64_t pts) {
  if (!have_base_) {
    base_pts_ = pts;
    have_base_ = true;
  }
  return pts > base_pts_ ? pts - base_pts_ : 0;
}

void Muxer::AddAudio(uint64_t dts, std::span<const uint8_t> frame) {
  // An AAC frame is 1024 samples; at 48 kHz that is 1024000000 / 48000 = 21333 microseconds,
  // rounded down.
  const uint32_t duration =
      static_cast<uint32_t>(1024000000u / static_cast<uint32_t>(sample_rate_ < 2 ? 1 : sample_rate_));
  // With no silent frame to fill gaps, frames keep their own times. The test for 0 also protects
  // the divisions below.
  if (audio_silence_.empty() || duration == 0) {
    audio_.Add(dts, duration, kFlagsSync, frame);
    return;
  }
  if (!have_audio_dts_) {
    have_audio_dts_ = true;
    audio_next_dts_ = dts + duration;
    audio_.Add(dts, duration, kFlagsSync, frame);
    return;
  }
  const uint64_t next = audio_next_dts_;
  // Whole frames that fit the gap, rounded to the nearest. With next = 100000 and dts = 143000
  // this is (43000 + 10666) / 21333 = 2: silence at 100000 and 121333, the frame at 142666. A
  // frame at or before `next` counts none and is placed at `next`.
  const uint64_t missing = dts <= next ? 0 : (dts - next + duration / 2) / duration;
  // At 48 kHz up to 46 frames (981318) are filled; 47 (1002651) pass the limit, and the timeline
  // starts again at the frame's own time.
  if (missing * duration > kMaxSilenceGap) {
    audio_next_dts_ = dts + duration;
    audio_.Add(dts, duration, kFlagsSync, frame);
    return;
  }
  for (uint64_t i = 0; i < missing; ++i) audio_.Add(next + i * duration, duration, kFlagsSync, audio_silence_);
  const uint64_t at = next + missing * duration;
  audio_.Add(at, duration, kFlagsSync, frame);
  audio_next_dts_ = at + duration;
}

std::vector<uint8_t> Muxer::Packets(std::span<const fvea::Packet> list) {
  std::vector<uint8_t> out;
  AppendPacketSpan(list, out);
  return out;
}

std::vector<uint8_t> Muxer::Packets(std::span<const fvea::PacketView> list) {
  std::vector<uint8_t> out;
  AppendPacketSpan(list, out);
  return out;
}

size_t Muxer::AppendPackets(std::span<const fvea::Packet> list, std::vector<uint8_t>& out) {
  return AppendPacketSpan(list, out);
}

size_t Muxer::AppendPackets(std::span<const fvea::PacketView> list, std::vector<uint8_t>& out) {
  return AppendPacketSpan(list, out);
}

template <class P>
size_t Muxer::AppendPacketSpan(std::span<const P> packets, std::vector<uint8_t>& out) {
  // Pieces left from the previous call may point into packets that are gone by now, so they are
  // dropped before anything reads them.
  video_.Clear();
  audio_.Clear();
  for (const P& p : packets) {
    // Skipped before RelativeDts is reached, so that such a packet cannot set the time base.
    if ((p.flags & (fvea::kFlagMeta | fvea::kFlagLink | fvea::kFlagConfig)) != 0) continue;
    if (p.flags & fvea::kFlagAudio) {
      if (!has_audio_) continue;
      AddAudio(RelativeDts(p.pts), p.data);
      continue;
    }
    // Only located here; the bytes are copied once, into the fragment.
    size_t n = 0;
    ForEachSampleNal(p.data, [&](std::span<const uint8_t> nal) {
      video_.pieces.push_back(Piece{nal, true});
      // Counts the 4-byte prefix that AppendFragment writes for such a piece; the sample size in
      // trun has to cover it.
      n += 4 + nal.size();
    });
    // Nothing but parameter sets or delimiters: no sample, and no effect on the time base.
    if (n == 0) continue;
    video_.payload_size += n;
    // The nominal frame time, 33333 at 30 fps, not the distance between timestamps.
    const uint32_t duration = static_cast<uint32_t>(1000000 / (fps_ < 2 ? 1 : fps_));
    video_.Describe(RelativeDts(p.pts), duration, (p.flags & fvea::kFlagKeyframe) ? kFlagsSync : kFlagsNonSync, n);
  }
  // Returns before AppendFragment, so an empty batch uses up no fragment number.
  if (video_.sizes.empty() && audio_.sizes.empty()) return 0;
  const size_t before = out.size();
  // Grown geometrically, as a caller appending fragment after fragment
  // to one buffer would otherwise pay for a reallocation every time.
  const size_t need = before + video_.payload_size + audio_.payload_size + 256 +
                      12 * (video_.sizes.size() + audio_.sizes.size());
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  if (!video_.sizes.empty()) AppendFragment(video_, out);
  if (!audio_.sizes.empty()) AppendFragment(audio_, out);
  return out.size() - before;
}

void Muxer::AppendFragment(Track& track, std::vector<uint8_t>& out) {
  // Counts fragments of both tracks from 1, so a call that writes video and audio takes two
  // numbers.
  ++seq_;
  detail::BoxWriter w(out);
  size_t moof_at = 0;
  size_t data_offset_at = 0;
  {
    detail::Box moof(w, "moof");
    moof_at = moof.At();
    {
      detail::Box mfhd(w, "mfhd", 0, 0);
      w.U32(seq_);
    }
    detail::Box traf(w, "traf");
    {
      detail::Box tfhd(w, "tfhd", 0, 0x020000);  // default-base-is-moof
      w.U32(track.id);
    }
    {
      detail::Box tfdt(w, "tfdt", 1, 0);
      // Only the first sample's time is written (version 1, 64 bits); a player derives the later
      // ones by adding up the durations in trun.
      w.U64(track.dts.front());
    }
    detail::Box trun(w, "trun", 0, 0x000701);  // data offset, duration, size, flags
    w.U32(static_cast<uint32_t>(track.sizes.size()));
    // The offset depends on the size of the whole moof, so a placeholder is written and patched
    // after the box has closed. With one sample the moof is 100 bytes and the offset 108, the
    // extra 8 being the mdat header.
    data_offset_at = w.size();
    w.U32(0);
    for (size_t i = 0; i < track.sizes.size(); ++i) {
      w.U32(track.durations[i]);
      w.U32(track.sizes[i]);
      w.U32(track.flags[i]);
    }
  }
  // The first payload byte, counted from the start of the moof.
  w.Patch32(data_offset_at, static_cast<uint32_t>(w.size() - moof_at + 8));
  detail::Box mdat(w, "mdat");
  // Pieces are in sample order, so the sizes in trun cut the payload at the right places. Writing
  // to `out` directly is fine while the box is open, as BoxWriter refers to the same vector and
  // keeps positions, not pointers.
  for (const Piece& piece : track.pieces) {
    if (piece.length_prefixed) AppendBigEndian32(static_cast<uint32_t>(piece.bytes.size()), out);
    out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
  }
}

}  // namespace lv::preview
