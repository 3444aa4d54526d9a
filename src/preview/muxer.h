// Fragmented MP4 for the player.
//
// FFplay does not read FVEA, so a receiver rewraps the stream: one
// initialisation segment (ftyp, moov), then a movie fragment and its media
// data for every batch of packets. Track 1 is H.264 video, track 2 AAC
// audio; both count time in microseconds, the unit of FVEA timestamps.
// Within a second of drift the audio track is kept gapless (early frames
// are pushed back, short gaps filled with silent AAC frames where one is
// known for the configuration), because a player that follows the audio
// clock stutters on holes. The muxer does no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "fvea/fvea.h"

namespace lv::preview {

// The payload of an FVEA audio-configuration packet.
struct AudioConfig {
  int sample_rate = 0;  // Hz
  int channels = 0;
  std::vector<uint8_t> asc;  // AudioSpecificConfig, at most 64 bytes
};

inline constexpr size_t kMaxAscLength = 64;

Result<AudioConfig> ParseAudioConfig(std::span<const uint8_t> payload);

// Appends the access unit as 32-bit big-endian length-prefixed NAL units
// (fvea::ForEachNal), leaving out SPS, PPS and access unit delimiters (the
// parameter sets travel in the avcC box). Returns the bytes appended.
size_t AppendLengthPrefixed(std::span<const uint8_t> access_unit, std::vector<uint8_t>& out);

class Muxer {
 public:
  // ftyp followed by moov.
  std::vector<uint8_t> Init() const;

  // Zero, one or two fragments (moof + mdat): video first, then audio.
  // Non-media and configuration packets contribute nothing. The payloads
  // are only read during the call, so views into a reader's buffers do.
  std::vector<uint8_t> Packets(std::span<const fvea::Packet> packets);
  std::vector<uint8_t> Packets(std::span<const fvea::PacketView> packets);
  // The same fragments appended to `out`, so that a writer can build its
  // output in place; returns the number of bytes appended.
  size_t AppendPackets(std::span<const fvea::Packet> packets, std::vector<uint8_t>& out);
  size_t AppendPackets(std::span<const fvea::PacketView> packets, std::vector<uint8_t>& out);

  bool has_audio() const { return has_audio_; }
  // The video codec as a media type names it ("avc1." and the profile,
  // compatibility and level bytes of the SPS in hexadecimal), for players
  // that must be told before they see the initialisation segment.
  std::string VideoCodec() const;

 private:
  friend Result<Muxer> NewMuxer(const fvea::StreamHeader& header, std::span<const uint8_t> video_config,
                                const std::optional<AudioConfig>& audio);

  // A run of payload bytes in the caller's packets (or a silent frame),
  // copied into the media data only once the fragment is written.
  struct Piece {
    std::span<const uint8_t> bytes;
    bool length_prefixed = false;  // a NAL unit, written behind its 32-bit length
  };
  // Samples of one track, collected for one fragment; the payloads are
  // the pieces laid end to end.
  struct Track {
    uint32_t id = 0;
    std::vector<uint64_t> dts;
    std::vector<uint32_t> durations;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> flags;
    std::vector<Piece> pieces;
    size_t payload_size = 0;
    void Add(uint64_t sample_dts, uint32_t duration, uint32_t sample_flags, std::span<const uint8_t> bytes);
    // A sample whose `size` bytes were already added as pieces.
    void Describe(uint64_t sample_dts, uint32_t duration, uint32_t sample_flags, size_t size);
    void Clear();
  };
  static Track MakeTrack(uint32_t id) {
    Track t;
    t.id = id;
    return t;
  }

  template <class P>
  size_t AppendPacketSpan(std::span<const P> packets, std::vector<uint8_t>& out);
  uint64_t RelativeDts(uint64_t pts);
  void AddAudio(uint64_t dts, std::span<const uint8_t> frame);
  void AppendFragment(Track& track, std::vector<uint8_t>& out);

  int width_ = 0;
  int height_ = 0;
  int fps_ = 30;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  bool has_audio_ = false;
  std::vector<uint8_t> asc_;
  int sample_rate_ = 0;
  int channels_ = 1;
  uint32_t seq_ = 0;
  uint64_t base_pts_ = 0;
  bool have_base_ = false;
  uint64_t audio_next_dts_ = 0;
  bool have_audio_dts_ = false;
  std::span<const uint8_t> audio_silence_;
  Track video_ = MakeTrack(1);
  Track audio_ = MakeTrack(2);
};

// The muxer for a stream: its header, the payload of its video
// configuration packet (Annex B SPS and PPS) and its audio configuration,
// if it has one.
Result<Muxer> NewMuxer(const fvea::StreamHeader& header, std::span<const uint8_t> video_config,
                       const std::optional<AudioConfig>& audio);

}  // namespace lv::preview
