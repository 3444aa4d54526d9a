// The MPEG transport stream demuxer that reads FFmpeg's output.
//
// FFmpeg writes one H.264 stream and one AAC stream (ADTS framing) as an
// MPEG-TS on a pipe. The Demuxer turns those bytes into Units: whole H.264
// access units with a keyframe mark and single raw AAC frames, each with a
// presentation time in microseconds. Along the way it keeps the latest
// SPS and PPS and the AAC configuration, which the sender transmits ahead
// of the media. It is built for a live pipe: it finds and regains packet
// sync, follows PAT and PMT (CRC-checked), checks continuity counters,
// throws broken PES packets away rather than passing them on, unwraps the
// 33-bit PTS and counts everything it had to discard. Nothing in the
// stream stops it; only the end or failure of its input does.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "fvea/annex_b.h"
#include "fvea/byte_io.h"

namespace lv::tsdemux {

// The input ended inside a transport packet.
extern const Error kErrTruncated;  // "tsdemux: 輸入在 TS 封包中間截斷"

inline constexpr size_t kPacketSize = 188;
// The largest PES payload collected. Nothing larger could be sent on (an
// FVEA receiver reassembles at most 8 MiB), and an unbounded PES that
// never ends must not grow without limit.
inline constexpr size_t kMaxPesPayload = 8 * 1024 * 1024;
inline constexpr uint16_t kNoPid = 0x1FFF;

// One H.264 access unit (the PES payload as is: Annex B with start
// codes) or one raw AAC frame (ADTS header removed).
struct Unit {
  bool video = false;
  bool key = false;  // the access unit holds an IDR slice; never for audio
  uint64_t pts = 0;  // microseconds
  std::vector<uint8_t> data;
};

struct AudioConfig {
  int sample_rate = 0;  // Hz
  int channels = 0;
  std::vector<uint8_t> asc;  // the 2-byte AudioSpecificConfig
};

struct Stats {
  uint64_t packets = 0;         // transport packets read while in sync
  uint64_t resyncs = 0;         // sync lost after having had it
  uint64_t transport_errs = 0;  // transport error indicator set
  uint64_t discontinuity = 0;   // continuity gaps on a media PID, unannounced
  uint64_t signalled = 0;       // gaps or discontinuities announced by the adaptation field
  uint64_t scrambled = 0;       // non-zero scrambling control
  uint64_t dropped_pes = 0;     // PES packets thrown away after they had started (or grew too large)
  uint64_t bad_pes = 0;         // PES packets or ADTS frames that could not be parsed
};

namespace detail {
// Assembly state of one PID carrying PSI sections.
struct SectionAsm {
  std::vector<uint8_t> buf;
  size_t want = 0;  // whole section length with header, 0 while unknown
};

// Assembly state of one media PID.
struct EsAsm {
  bool video = false;
  bool have_cc = false;
  uint8_t cc = 0;
  bool dup = false;
  bool started = false;
  std::vector<uint8_t> buf;
  uint64_t pts = 0;  // unwrapped, 90 kHz
  bool have_pts = false;
  size_t want = 0;  // expected payload length, 0 when unbounded
  uint64_t last_raw = 0;
  bool have_raw = false;
  uint64_t epoch = 0;
  size_t last_size = 0;  // size of the previous PES, to size the next buffer
};
}  // namespace detail

class Demuxer {
 public:
  // Reads through a buffer of at least 64 transport packets; a
  // BufferedReader that large is used as it is.
  explicit Demuxer(fvea::ByteReader& source);

  // The next unit. Once the input has ended, every call returns how it
  // ended: kErrEndOfStream at a clean end (units in progress are finished
  // first), kErrTruncated inside a packet, or the input's own error.
  Result<Unit> ReadUnit();

  // The latest parameter sets, without start codes; empty until seen.
  const std::optional<std::vector<uint8_t>>& sps() const { return sps_; }
  const std::optional<std::vector<uint8_t>>& pps() const { return pps_; }
  // Fixed by the first valid ADTS header; empty until then.
  const std::optional<AudioConfig>& audio_config() const { return acfg_; }
  const Stats& stats() const { return stats_; }

 private:
  using SectionAsm = detail::SectionAsm;
  using EsAsm = detail::EsAsm;

  Error Step();
  Error ReadPacket();
  Error Resync();
  EsAsm* EsFor(uint16_t pid);
  void DropPid(uint16_t pid);
  void DropAll();
  void ResetEs(EsAsm& es);
  void FlushAll();
  void FeedPES(EsAsm& es, std::span<const uint8_t> payload, bool unit_start);
  void EmitPES(EsAsm& es);
  void EmitVideo(std::vector<uint8_t> payload, uint64_t pts90);
  void EmitAudio(std::span<const uint8_t> payload, uint64_t pts90);
  void FeedSection(uint16_t pid, std::span<const uint8_t> payload, bool unit_start);
  void TryFinish(uint16_t pid, SectionAsm& sec);
  void ParseSection(uint16_t pid, std::span<const uint8_t> section);
  void ParsePMT(std::span<const uint8_t> section);

  std::unique_ptr<fvea::BufferedReader> owned_reader_;
  fvea::BufferedReader* br_;
  std::array<uint8_t, kPacketSize> pkt_{};
  bool synced_ = false;
  Error done_;
  uint16_t pmt_pid_ = kNoPid;
  uint16_t video_pid_ = kNoPid;
  uint16_t audio_pid_ = kNoPid;
  bool have_pmt_ = false;
  std::unordered_map<uint16_t, SectionAsm> sec_;
  std::optional<EsAsm> video_es_;
  std::optional<EsAsm> audio_es_;
  std::deque<Unit> out_;
  std::optional<std::vector<uint8_t>> sps_;
  std::optional<std::vector<uint8_t>> pps_;
  std::optional<AudioConfig> acfg_;
  Stats stats_;
};

// Internals, exposed for tests and the fuzzer.
namespace detail {

struct PesHeader {
  size_t header_length = 0;
  size_t want = 0;  // expected payload length, 0 when unbounded
  uint64_t pts = 0;
  bool has_pts = false;
};
bool ParsePesHeader(std::span<const uint8_t> payload, PesHeader& out);

struct Adts {
  int object_type = 0;
  int frequency_index = 0;
  int sample_rate = 0;
  int channels = 0;
  size_t header_length = 0;
  size_t frame_length = 0;
  int raw_blocks = 0;
};
bool ParseAdts(std::span<const uint8_t> bytes, Adts& out);

// The MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial value all ones, most
// significant bit first, no final inversion); 0 over a section with its
// CRC field means the section is intact.
uint32_t Crc32Mpeg2(std::span<const uint8_t> bytes);

}  // namespace detail
}  // namespace lv::tsdemux
