// FVEA: the stream format in which media travels between nodes and the
// hub, one stream per TCP connection.
//
// A stream is a 12-byte header and then packets. Each wire packet is a
// 13-byte header (flags, payload length, PTS in microseconds) and the
// payload; large video packets are cut into 16 KiB fragments so that the
// hub can interleave audio between them, and the Reader puts them back
// together. On an ingest connection the hub may send 5-byte control
// messages back to the source. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "fvea/byte_io.h"

namespace lv::fvea {

inline constexpr uint8_t kProtocolVersion = 4;
inline constexpr uint8_t kCodecH264 = 1;

inline constexpr uint8_t kFlagConfig = 0x01;
inline constexpr uint8_t kFlagKeyframe = 0x02;
inline constexpr uint8_t kFlagMeta = 0x04;  // non-media; the node never sends it
inline constexpr uint8_t kFlagAudio = 0x08;
inline constexpr uint8_t kFlagLink = 0x10;          // non-media; the node never sends it
inline constexpr uint8_t kFlagContinuation = 0x20;  // wire only: more fragments follow

inline constexpr size_t kStreamHeaderSize = 12;
inline constexpr size_t kWireHeaderSize = 13;
inline constexpr size_t kControlSize = 5;
inline constexpr size_t kMaxWirePayload = 8 * 1024 * 1024;
inline constexpr size_t kFragmentSize = 16 * 1024;
inline constexpr size_t kMaxReassembly = 8 * 1024 * 1024;

// Control type asking the source for an IDR picture.
inline constexpr uint8_t kControlRequestIdr = 6;

extern const Error kErrBadMagic;            // "fvea: 不是 Lumenvue 串流（magic 不符）"
extern const Error kErrPacketTooLarge;      // "fvea: 封包大小超過上限，串流已失步"
extern const Error kErrReassemblyTooLarge;  // "fvea: 分片重組緩衝超過上限"

struct StreamHeader {
  uint8_t version = kProtocolVersion;
  uint8_t codec = kCodecH264;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t fps = 0;
};

namespace detail {
inline bool NonMedia(uint8_t flags) { return (flags & (kFlagMeta | kFlagLink)) != 0; }
}  // namespace detail

// What a packet is, from its flags. Non-media packets (meta, link) are
// neither audio nor video.
#define LV_FVEA_FLAG_TESTS                                                               \
  bool IsMeta() const { return (flags & kFlagMeta) != 0; }                               \
  bool IsLink() const { return (flags & kFlagLink) != 0; }                               \
  bool IsAudio() const { return !detail::NonMedia(flags) && (flags & kFlagAudio) != 0; } \
  bool IsVideo() const { return !detail::NonMedia(flags) && (flags & kFlagAudio) == 0; } \
  bool IsConfig() const { return (flags & kFlagConfig) != 0; }                           \
  bool IsKeyframe() const { return (flags & kFlagKeyframe) != 0; }

// A whole packet that owns its payload.
struct Packet {
  uint8_t flags = 0;
  uint64_t pts = 0;  // microseconds
  std::vector<uint8_t> data;
  LV_FVEA_FLAG_TESTS
};

// A whole packet as the Reader returns it: the payload lives in the
// reader and stays valid only until its next ReadPacket.
struct PacketView {
  uint8_t flags = 0;
  uint64_t pts = 0;
  std::span<const uint8_t> data;
  LV_FVEA_FLAG_TESTS
  Packet ToPacket() const { return Packet{flags, pts, std::vector<uint8_t>(data.begin(), data.end())}; }
};

#undef LV_FVEA_FLAG_TESTS

struct ControlMessage {
  uint8_t type = 0;
  uint32_t value = 0;
};

// Writes the 12 header bytes in one write.
Error WriteStreamHeader(ByteWriter& out, const StreamHeader& header);
// Reads and checks the header: magic, then version, then codec.
Result<StreamHeader> ReadStreamHeader(ByteReader& in);

// Writes one packet, fragmenting video payloads above 16 KiB. Audio and
// non-media packets go out whole whatever their size. The first write
// error ends the packet; the stream is then unusable (a partial packet
// may be on the wire).
Error WritePacket(ByteWriter& out, uint8_t flags, uint64_t pts, std::span<const uint8_t> payload);

// The payloads of the two configuration packets a source sends ahead of
// its media: Annex B SPS and PPS (flags 0x01), and the sample rate (32-bit),
// channel count, AudioSpecificConfig length and bytes (flags 0x09).
std::vector<uint8_t> VideoConfigPayload(std::span<const uint8_t> sps, std::span<const uint8_t> pps);
std::vector<uint8_t> AudioConfigPayload(uint32_t sample_rate, uint8_t channels, std::span<const uint8_t> asc);

Error WriteControl(ByteWriter& out, ControlMessage message);
Result<ControlMessage> ReadControl(ByteReader& in);

// The reading side of a stream: whole packets out of wire packets. Over
// a BufferedReader, payloads are handed out from its buffer where they
// fit, so the source must not be read otherwise while a view is in use.
class Reader {
 public:
  explicit Reader(ByteReader& source, size_t scratch_capacity = kFragmentSize);

  // The next whole packet. Every error ends the use of the stream; after
  // a wrong length the byte position is lost.
  Result<PacketView> ReadPacket();

 private:
  struct WireHeader {
    uint8_t flags;
    uint32_t length;
    uint64_t pts;
  };
  // One wire packet and a view of its payload: in the source's own
  // buffer when the source is a BufferedReader large enough to hold the
  // packet, else in the scratch buffer.
  Result<WireHeader> ReadWirePacket(std::span<const uint8_t>& payload);

  ByteReader& source_;
  BufferedReader* buffered_;  // source_, when it is one
  // Receives the wire payloads that cannot be seen in place; grows to the
  // largest one and is reused, so steady streams read without allocating.
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratch_capacity_;
  std::vector<uint8_t> pending_;    // fragments collected so far
  std::vector<uint8_t> assembled_;  // the last reassembled payload handed out
};

}  // namespace lv::fvea
