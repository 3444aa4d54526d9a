/*
 * Writes and reads the parts of an FVEA stream: a stream header, packets with a small header each,
 * and fixed-size control messages, with numbers in little-endian order. WritePacket cuts large
 * payloads into fragments and Reader joins them again, so its callers see whole packets.
 * ReadWirePacket fetches one piece, and ReadPacket either returns it or adds it to pending_.
 * Returned payloads are views into the source's buffer, scratch_ or assembled_, so they must be
 * used or copied before the next read.
 */
#include "fvea/fvea.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"

namespace lv::fvea {

const Error kErrBadMagic = NewError("fvea: 不是 Lumenvue 串流（magic 不符）");
const Error kErrPacketTooLarge = NewError("fvea: 封包大小超過上限，串流已失步");
const Error kErrReassemblyTooLarge = NewError("fvea: 分片重組緩衝超過上限");

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'F', 'V', 'E', 'A'};

// Lowest byte first: 1920 is 0x0780 and becomes 80 07 in two bytes. GetLE starts from the last
// byte, shifting 07 up before adding 80.
void PutLE(uint8_t* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// WritePacket and Reader::ReadPacket both rely on this one test. If they disagreed, a piece of a
// split payload could be returned as a whole packet.
bool Unfragmented(uint8_t flags) { return (flags & (kFlagMeta | kFlagAudio | kFlagLink)) != 0; }

// The header in one write and the payload in a second, so that a large
// payload is never copied into a header buffer.
Error WriteWirePacket(ByteWriter& out, uint8_t flags, uint64_t pts, std::span<const uint8_t> payload) {
  std::array<uint8_t, kWireHeaderSize> header;
  header[0] = flags;
  PutLE(&header[1], payload.size(), 4);
  PutLE(&header[5], pts, 8);
  LV_TRY(out.Write(header));
  if (payload.empty()) return Error();
  return out.Write(payload);
}

}  // namespace

Error WriteStreamHeader(ByteWriter& out, const StreamHeader& header) {
  std::array<uint8_t, kStreamHeaderSize> bytes{};
  std::memcpy(bytes.data(), kMagic.data(), kMagic.size());
  bytes[4] = header.version;
  bytes[5] = header.codec;
  PutLE(&bytes[6], header.width, 2);
  PutLE(&bytes[8], header.height, 2);
  bytes[10] = header.fps;
  bytes[11] = 0;
  return out.Write(bytes);
}

Result<StreamHeader> ReadStreamHeader(ByteReader& in) {
  std::array<uint8_t, kStreamHeaderSize> bytes;
  LV_TRY(ReadFull(in, bytes));
  // The magic is compared first, so that a foreign stream is reported as such and not as a version
  // mismatch.
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return kErrBadMagic;
  StreamHeader header;
  header.version = bytes[4];
  header.codec = bytes[5];
  if (header.version != kProtocolVersion) {
    return Errorf("fvea: 協定版本不合：對方 %d，我們 %d", header.version, kProtocolVersion);
  }
  if (header.codec != kCodecH264) {
    return Errorf("fvea: 不支援的編碼 %d（只支援 H.264=%d）", header.codec, kCodecH264);
  }
  header.width = static_cast<uint16_t>(GetLE(&bytes[6], 2));
  header.height = static_cast<uint16_t>(GetLE(&bytes[8], 2));
  header.fps = bytes[10];
  return header;
}

Error WritePacket(ByteWriter& out, uint8_t flags, uint64_t pts, std::span<const uint8_t> payload) {
  if (payload.size() <= kFragmentSize || Unfragmented(flags)) {
    return WriteWirePacket(out, flags, pts, payload);
  }
  for (size_t offset = 0; offset < payload.size(); offset += kFragmentSize) {
    size_t n = std::min(kFragmentSize, payload.size() - offset);
    // Every fragment but the last carries kFlagContinuation, and all carry the same pts. A payload
    // one byte over twice kFragmentSize goes out as three pieces, the last of 1 byte; exactly
    // twice gives two, the second unmarked.
    bool last = offset + n == payload.size();
    uint8_t wire_flags = last ? flags : static_cast<uint8_t>(flags | kFlagContinuation);
    LV_TRY(WriteWirePacket(out, wire_flags, pts, payload.subspan(offset, n)));
  }
  return Error();
}

std::vector<uint8_t> VideoConfigPayload(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
  std::vector<uint8_t> out;
  // The 8 covers the two four-byte start codes.
  out.reserve(8 + sps.size() + pps.size());
  for (std::span<const uint8_t> set : {sps, pps}) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

std::vector<uint8_t> AudioConfigPayload(uint32_t sample_rate, uint8_t channels, std::span<const uint8_t> asc) {
  std::vector<uint8_t> out(6 + asc.size());
  PutLE(out.data(), sample_rate, 4);
  out[4] = channels;
  out[5] = static_cast<uint8_t>(asc.size());
  std::copy(asc.begin(), asc.end(), out.begin() + 6);
  return out;
}

Error WriteControl(ByteWriter& out, ControlMessage message) {
  std::array<uint8_t, kControlSize> bytes;
  bytes[0] = message.type;
  PutLE(&bytes[1], message.value, 4);
  return out.Write(bytes);
}

Result<ControlMessage> ReadControl(ByteReader& in) {
  std::array<uint8_t, kControlSize> bytes;
  LV_TRY(ReadFull(in, bytes));
  return ControlMessage{bytes[0], static_cast<uint32_t>(GetLE(&bytes[1], 4))};
}

// buffered_ is null when source is not a BufferedReader, and payloads then go through ReadFull
// into scratch_.
Reader::Reader(ByteReader& source, size_t scratch_capacity)
    : source_(source),
      buffered_(dynamic_cast<BufferedReader*>(&source)),
      scratch_(std::make_unique_for_overwrite<uint8_t[]>(scratch_capacity)),
      scratch_capacity_(scratch_capacity) {}

Result<Reader::WireHeader> Reader::ReadWirePacket(std::span<const uint8_t>& payload) {
  std::array<uint8_t, kWireHeaderSize> bytes;
  if (buffered_) {
    // Looked at in place, so that a payload already in the source's
    // buffer is not copied once more into the scratch buffer.
    Result<std::span<const uint8_t>> ahead = buffered_->Peek(kWireHeaderSize);
    if (!ahead.ok()) {
      // Peek gives the same error for a stream that ends before the header and one that ends
      // inside it; bytes still buffered mean the latter.
      if (Is(ahead.error(), kErrEndOfStream) && buffered_->buffered() > 0) return kErrUnexpectedEndOfStream;
      return ahead.error();
    }
    std::memcpy(bytes.data(), ahead->data(), kWireHeaderSize);
  } else {
    LV_TRY(ReadFull(source_, bytes));
  }
  WireHeader header{bytes[0], static_cast<uint32_t>(GetLE(&bytes[1], 4)), GetLE(&bytes[5], 8)};
  // Checked before the length is used, as a stream out of step could otherwise ask for nearly 4 GB
  // of scratch memory.
  if (header.length > kMaxWirePayload) return Errorf("%w：%d bytes", kErrPacketTooLarge, header.length);
  if (buffered_) {
    // The first Peek consumed nothing, so the one below starts at the header again. Discard only
    // advances the read position, which leaves payload readable until the source is read again.
    const size_t whole = kWireHeaderSize + header.length;
    if (whole <= buffered_->capacity()) {
      Result<std::span<const uint8_t>> packet = buffered_->Peek(whole);
      // The header promised a payload: any end of stream inside it is early.
      if (!packet.ok()) return Is(packet.error(), kErrEndOfStream) ? kErrUnexpectedEndOfStream : packet.error();
      payload = packet->subspan(kWireHeaderSize);
      buffered_->Discard(whole);
      return header;
    }
    buffered_->Discard(kWireHeaderSize);
  }
  if (header.length > scratch_capacity_) {
    scratch_ = std::make_unique_for_overwrite<uint8_t[]>(header.length);
    scratch_capacity_ = header.length;
  }
  Error err = ReadFull(source_, std::span<uint8_t>(scratch_.get(), header.length));
  // The header is already consumed, so an end before the first payload byte is early too.
  if (Is(err, kErrEndOfStream)) return kErrUnexpectedEndOfStream;
  if (err) return err;
  payload = std::span<const uint8_t>(scratch_.get(), header.length);
  return header;
}

Result<PacketView> Reader::ReadPacket() {
  for (;;) {
    std::span<const uint8_t> payload;
    Result<WireHeader> wire = ReadWirePacket(payload);
    if (!wire.ok()) {
      // A stream that ends cleanly between two fragments of one packet
      // has still lost that packet.
      if (Is(wire.error(), kErrEndOfStream) && !pending_.empty()) return kErrUnexpectedEndOfStream;
      return wire.error();
    }
    uint8_t flags = wire->flags & static_cast<uint8_t>(~kFlagContinuation);

    // Audio and non-media packets are never fragmented; they may arrive
    // between the fragments of a video packet and leave its reassembly be.
    if (Unfragmented(wire->flags)) return PacketView{flags, wire->pts, payload};

    // An unmarked piece ends the reassembly, and its own flags and pts go to the caller. When
    // audio arrives between two fragments of a video packet, the first call returns the audio and
    // the second the joined video.
    if ((wire->flags & kFlagContinuation) == 0) {
      if (pending_.empty()) return PacketView{flags, wire->pts, payload};
      pending_.insert(pending_.end(), payload.begin(), payload.end());
      // Hand the collected payload out and keep the older buffer's
      // capacity for the next reassembly.
      std::swap(assembled_, pending_);
      // After the swap pending_ holds the bytes of an earlier packet. Left there, they would make
      // the next unsplit packet look like the end of a reassembly.
      pending_.clear();
      return PacketView{flags, wire->pts, assembled_};
    }

    if (pending_.size() + payload.size() > kMaxReassembly) {
      pending_.clear();
      pending_.shrink_to_fit();
      return kErrReassemblyTooLarge;
    }
    pending_.insert(pending_.end(), payload.begin(), payload.end());
  }
}

}  // namespace lv::fvea
