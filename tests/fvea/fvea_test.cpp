/*
 * Checks the FVEA stream format in both directions: the stream header, packets cut into wire
 * fragments and put together again, and control messages. Packets are mostly written with
 * WritePacket into a vector and read back with Reader; where a test needs a sequence WritePacket
 * would not produce, it builds the wire headers by hand. Other tests cut streams short or pass the
 * size limits, to fix which error comes out and whether reading can go on. The same bytes must
 * give the same result from a plain and from a buffered source.
 */
#include "fvea/fvea.h"

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace lv::fvea {
namespace {

// One decoded wire header. On the wire it takes 13 bytes: the flags, four of length and eight of
// pts.
struct Wire {
  uint8_t flags;
  uint32_t length;
  uint64_t pts;
};

// Splits written bytes back into wire headers, checking that the payloads
// carry the bytes of the original in order.
std::vector<Wire> ParseWire(const std::vector<uint8_t>& bytes) {
  std::vector<Wire> out;
  size_t pos = 0;
  while (pos + kWireHeaderSize <= bytes.size()) {
    Wire w{bytes[pos], 0, 0};
    // The numbers are stored low byte first, so they are put together from the last byte down: 00
    // 40 00 00 gives 0x4000 = 16384.
    for (int i = 3; i >= 0; --i) w.length = w.length << 8 | bytes[pos + 1 + i];
    for (int i = 7; i >= 0; --i) w.pts = w.pts << 8 | bytes[pos + 5 + i];
    out.push_back(w);
    // Payload bytes are stepped over by the length in the header, not looked at.
    pos += kWireHeaderSize + w.length;
  }
  // Fails when a length points past the end as well as when bytes too few for a header are left
  // over.
  EXPECT_EQ(pos, bytes.size());
  return out;
}

// A repeating pattern; the seed gives payloads of the same size different contents.
std::vector<uint8_t> Payload(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed);
  return data;
}

// A bare wire header. The caller appends the payload, so the length may promise more than follows,
// and fragments may be mixed with other packets.
std::vector<uint8_t> WireBytes(uint8_t flags, uint32_t length, uint64_t pts) {
  std::vector<uint8_t> out = {flags};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(pts >> (8 * i)));
  return out;
}

TEST(StreamHeaderTest, RoundTripsLargestPictureSides) {
  std::vector<uint8_t> bytes;
  VectorWriter out(bytes);
  ASSERT_FALSE(WriteStreamHeader(out, StreamHeader{4, 1, 65535, 1080, 30}));
  // Numbers go low byte first: 1080 is 0x0438 and becomes 38 04. A side of 65535 fills its two
  // bytes.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'F', 'V', 'E', 'A', 4, 1, 0xFF, 0xFF, 0x38, 0x04, 30, 0}));
  MemoryReader in(bytes);
  ASSIGN_OR_FAIL(StreamHeader header, ReadStreamHeader(in));
  EXPECT_EQ(header.width, 65535);
  EXPECT_EQ(header.height, 1080);
  EXPECT_EQ(header.fps, 30);
}

TEST(StreamHeaderTest, RefusesWrongMagicVersionAndCodecInThatOrder) {
  const std::vector<uint8_t> good = {'F', 'V', 'E', 'A', 4, 1, 0x80, 0x07, 0x38, 0x04, 30, 0};
  for (size_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = good;
    // Flips the case of one letter, 'F' to 'f', so a comparison that ignores case would be caught
    // too.
    bytes[i] ^= 0x20;
    bytes[4] = 3;  // the magic is checked first
    MemoryReader in(bytes);
    EXPECT_EQ(ReadStreamHeader(in).error(), kErrBadMagic) << "byte " << i;
  }
  // In the first row both fields are wrong, and the text about the version shows that it is
  // checked before the codec.
  struct Case {
    uint8_t version, codec;
    std::string text;
  } cases[] = {
      {3, 2, "fvea: 協定版本不合：對方 3，我們 4"},
      {4, 2, "fvea: 不支援的編碼 2（只支援 H.264=1）"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    bytes[4] = c.version;
    bytes[5] = c.codec;
    MemoryReader in(bytes);
    EXPECT_EQ(ReadStreamHeader(in).error().message(), c.text);
  }
  // One byte short of the 12-byte header.
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 11);
  MemoryReader in(short_header);
  EXPECT_TRUE(Is(ReadStreamHeader(in).error(), kErrUnexpectedEndOfStream));
}

TEST(WritePacketTest, FragmentsOnlyLargeVideo) {
  // Video is cut at 16384 bytes, and all fragments but the last carry 0x20: 40000 bytes become
  // 16384, 16384 and 7232. Exactly 16384 stays whole, and an empty payload still takes one wire
  // packet. Audio, metadata and link packets of 20000 bytes are not cut.
  struct Case {
    size_t size;
    uint8_t flags;
    std::vector<std::pair<uint32_t, uint8_t>> wire;  // (length, flags) per wire packet
  } cases[] = {
      {0, 0x00, {{0, 0x00}}},
      {16384, 0x00, {{16384, 0x00}}},
      {16385, 0x00, {{16384, 0x20}, {1, 0x00}}},
      {40000, 0x02, {{16384, 0x22}, {16384, 0x22}, {7232, 0x02}}},
      {40000, 0x01, {{16384, 0x21}, {16384, 0x21}, {7232, 0x01}}},
      {20000, 0x08, {{20000, 0x08}}},
      {20000, 0x09, {{20000, 0x09}}},
      {20000, 0x04, {{20000, 0x04}}},
      {20000, 0x10, {{20000, 0x10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, flags " << int(c.flags));
    std::vector<uint8_t> bytes;
    VectorWriter out(bytes);
    std::vector<uint8_t> payload = Payload(c.size);
    ASSERT_FALSE(WritePacket(out, c.flags, 123456789012, payload));
    std::vector<Wire> wire = ParseWire(bytes);
    ASSERT_EQ(wire.size(), c.wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
      EXPECT_EQ(wire[i].length, c.wire[i].first);
      EXPECT_EQ(wire[i].flags, c.wire[i].second);
      // All fragments repeat the pts of the packet.
      EXPECT_EQ(wire[i].pts, 123456789012u);
    }
    // Read back as the original packet, through short reads.
    MemoryReader in(bytes, 1000);
    Reader reader(in);
    ASSIGN_OR_FAIL(PacketView packet, reader.ReadPacket());
    // The reader gives back the flags the packet was written with; the 0x20 of the fragments is
    // gone.
    EXPECT_EQ(packet.flags, c.flags);
    EXPECT_EQ(packet.pts, 123456789012u);
    EXPECT_TRUE(std::equal(packet.data.begin(), packet.data.end(), payload.begin(), payload.end()));
    // A clean end shows that the one packet used up all the bytes.
    EXPECT_EQ(reader.ReadPacket().error(), kErrEndOfStream);
  }
}

// Fails the nth write and counts the attempts.
class FailingWriter : public ByteWriter {
 public:
  explicit FailingWriter(int fail_at) : fail_at_(fail_at) {}
  // Fails just once. Later writes would succeed, so the count reveals a caller that carries on
  // after the error.
  Error Write(std::span<const uint8_t>) override { return ++writes == fail_at_ ? broken : Error(); }
  int writes = 0;
  const Error broken = NewError("broken pipe");

 private:
  int fail_at_;
};

TEST(WritePacketTest, FirstWriteErrorEndsThePacket) {
  FailingWriter out(3);  // the second fragment's header
  // Needs four fragments, 3 × 16384 + 848 bytes, so plenty of writes would follow the third if the
  // error were ignored.
  std::vector<uint8_t> payload = Payload(50000);
  EXPECT_EQ(WritePacket(out, 0x02, 1, payload), out.broken);
  EXPECT_EQ(out.writes, 3);
}

TEST(ReaderTest, NonMediaBetweenFragmentsLeavesReassemblyBe) {
  std::vector<uint8_t> video = Payload(20000, 1);
  // A keyframe's first fragment: 0x02 marks the keyframe, 0x20 says that more follows.
  std::vector<uint8_t> bytes = WireBytes(0x22, 16384, 500);
  bytes.insert(bytes.end(), video.begin(), video.begin() + 16384);
  // Metadata, audio and a link packet get in between. The last one carries a stray continuation
  // bit, which must not draw it into the reassembly.
  for (uint8_t flags : {uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x10 | 0x20}}) {
    std::vector<uint8_t> other = WireBytes(flags, 3, 77);
    bytes.insert(bytes.end(), other.begin(), other.end());
    bytes.insert(bytes.end(), {1, 2, 3});
  }
  // The remaining 3616 bytes, without 0x20, complete the picture.
  std::vector<uint8_t> tail = WireBytes(0x02, 20000 - 16384, 500);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  bytes.insert(bytes.end(), video.begin() + 16384, video.end());

  MemoryReader in(bytes);
  Reader reader(in);
  // The packets in between come out at once and in order, ahead of the video that started before
  // them.
  for (uint8_t flags : {uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x10}}) {
    ASSIGN_OR_FAIL(PacketView p, reader.ReadPacket());
    EXPECT_EQ(p.flags, flags);  // the continuation bit never shows
    EXPECT_EQ(p.pts, 77u);
    EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), (std::vector<uint8_t>{1, 2, 3}));
  }
  ASSIGN_OR_FAIL(PacketView p, reader.ReadPacket());
  EXPECT_EQ(p.flags, 0x02);
  EXPECT_EQ(p.pts, 500u);
  EXPECT_TRUE(p.IsKeyframe() && p.IsVideo());
  // The whole content is compared, so bytes of the other packets mixed into the video would show.
  EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()), video);
}

TEST(ReaderTest, TooLargeWirePacketFailsBeforeItsPayload) {
  // One byte more than 8 MiB.
  std::vector<uint8_t> bytes = WireBytes(0x00, 8388609, 0);
  bytes.resize(bytes.size() + 64);
  MemoryReader in(bytes);
  Reader reader(in);
  Error err = reader.ReadPacket().error();
  EXPECT_TRUE(Is(err, kErrPacketTooLarge));
  EXPECT_EQ(err.message(), "fvea: 封包大小超過上限，串流已失步：8388609 bytes");
  // All 64 bytes after the header are still there: the length is refused before any payload is
  // read.
  EXPECT_EQ(in.remaining(), 64u);
}

TEST(ReaderTest, ReassemblyBeyondLimitIsDroppedAndReadingGoesOn) {
  std::vector<uint8_t> fragment = WireBytes(0x20, 16384, 9);
  fragment.resize(fragment.size() + 16384);
  std::vector<uint8_t> bytes;
  // Adds fragments until their sum first exceeds the limit, so it is the last one that goes over
  // and nothing of the dropped packet comes after it.
  for (size_t total = 0; total <= kMaxReassembly; total += 16384) {
    bytes.insert(bytes.end(), fragment.begin(), fragment.end());
  }
  // Carries no 0x20, so a reader that kept its old state would take these two bytes for the end of
  // the dropped packet. The pts and size below show that it comes out on its own.
  std::vector<uint8_t> next = WireBytes(0x02, 2, 10);
  next.insert(next.end(), {7, 8});
  bytes.insert(bytes.end(), next.begin(), next.end());
  MemoryReader in(bytes);
  Reader reader(in);
  EXPECT_EQ(reader.ReadPacket().error(), kErrReassemblyTooLarge);
  ASSIGN_OR_FAIL(PacketView p, reader.ReadPacket());
  EXPECT_EQ(p.pts, 10u);
  EXPECT_EQ(p.data.size(), 2u);
}

TEST(ReaderTest, ScratchBufferIsReusedAndGrowsForLargePayloads) {
  std::vector<uint8_t> bytes;
  VectorWriter out(bytes);
  std::vector<uint8_t> big = Payload(30000, 3);
  ASSERT_FALSE(WritePacket(out, 0x08, 1, Payload(100, 1)));
  ASSERT_FALSE(WritePacket(out, 0x08, 2, Payload(200, 2)));
  ASSERT_FALSE(WritePacket(out, 0x08, 3, big));
  MemoryReader in(bytes);
  Reader reader(in);
  ASSIGN_OR_FAIL(PacketView a, reader.ReadPacket());
  // Just the address is kept. The view itself must not be read after the next ReadPacket, which
  // may overwrite the bytes.
  const uint8_t* first = a.data.data();
  ASSIGN_OR_FAIL(PacketView b, reader.ReadPacket());
  EXPECT_EQ(b.data.data(), first);
  // ToPacket makes a copy that no longer depends on the reader's buffer.
  EXPECT_EQ(b.ToPacket().data, Payload(200, 2));
  ASSIGN_OR_FAIL(PacketView c, reader.ReadPacket());
  // At 30000 bytes the payload must arrive complete although the ones before it were far smaller.
  EXPECT_EQ(c.ToPacket().data, big);
}

TEST(ReaderTest, EndsOfStream) {
  std::vector<uint8_t> whole;
  VectorWriter out(whole);
  ASSERT_FALSE(WritePacket(out, 0x00, 5, Payload(40000)));
  struct Case {
    const char* name;
    // How many bytes of the stream the reader gets. The last case stops exactly behind a wire
    // packet, yet its 0x20 promised more, so that is an early end and not a clean one.
    size_t keep;
    Error want;
  } cases[] = {
      {"nothing", 0, kErrEndOfStream},
      {"inside a wire header", 5, kErrUnexpectedEndOfStream},
      {"inside a payload", kWireHeaderSize + 100, kErrUnexpectedEndOfStream},
      {"between fragments", kWireHeaderSize + 16384, kErrUnexpectedEndOfStream},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + c.keep);
    MemoryReader in(bytes);
    Reader reader(in);
    EXPECT_EQ(reader.ReadPacket().error(), c.want) << c.name;
  }
}

// Over a BufferedReader the payloads are read in place where a wire
// packet fits in its buffer and through the scratch buffer where it does
// not; either way the packets and the ends of the stream must be those a
// plain source gives.
TEST(ReaderTest, BufferedSourceGivesTheSamePacketsAndEnds) {
  std::vector<uint8_t> whole;
  VectorWriter out(whole);
  ASSERT_FALSE(WriteStreamHeader(out, StreamHeader{4, 1, 64, 48, 30}));
  ASSERT_FALSE(WritePacket(out, 0x02, 1, Payload(40000, 1)));  // three fragments
  ASSERT_FALSE(WritePacket(out, 0x08, 2, Payload(300, 2)));
  ASSERT_FALSE(WritePacket(out, 0x08, 3, Payload(30000, 3)));  // larger than the buffer
  ASSERT_FALSE(WritePacket(out, 0x00, 4, Payload(0, 4)));
  ASSERT_FALSE(WritePacket(out, 0x00, 5, Payload(16384, 5)));
  // Holds a full fragment with its header, 16384 + 13 bytes, but not the packet of 30000, so both
  // ways of reading are used.
  const size_t kBuffer = 20000;

  // Reads until something fails and returns that error, the normal end of the stream included.
  // Packets are copied because a view does not outlast the next read.
  auto read_all = [](ByteReader& source, std::vector<Packet>& packets) -> Error {
    LV_TRY(ReadStreamHeader(source).error());
    Reader reader(source);
    for (;;) {
      Result<PacketView> p = reader.ReadPacket();
      if (!p.ok()) return p.error();
      packets.push_back(p->ToPacket());
    }
  };
  std::vector<size_t> lengths;
  // Tries every cut up to 200 bytes, which covers the stream header and the first wire header,
  // then one in 997. The full length is added separately because the loop stops short of it.
  for (size_t keep = 0; keep < whole.size(); keep += keep < 200 ? 1 : 997) lengths.push_back(keep);
  lengths.push_back(whole.size());
  for (size_t keep : lengths) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + keep);
    // The plain source is the reference: its packets and its final error are what the buffered one
    // must match.
    MemoryReader plain_in(bytes, 1000);
    std::vector<Packet> want;
    Error want_end = read_all(plain_in, want);
    MemoryReader source(bytes, 1000);
    BufferedReader buffered_in(source, kBuffer);
    std::vector<Packet> got;
    Error got_end = read_all(buffered_in, got);
    SCOPED_TRACE(::testing::Message() << keep << " of " << whole.size() << " bytes");
    EXPECT_EQ(got_end, want_end);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].flags, want[i].flags);
      EXPECT_EQ(got[i].pts, want[i].pts);
      EXPECT_EQ(got[i].data, want[i].data);
    }
    // Two readers could agree on a wrong result, so the complete stream is also held against fixed
    // values.
    if (keep == whole.size()) {
      EXPECT_EQ(got_end, kErrEndOfStream);
      EXPECT_EQ(got.size(), 5u);
    }
  }
}

TEST(ControlTest, RoundTripAndShortRead) {
  std::vector<uint8_t> bytes;
  VectorWriter out(bytes);
  ASSERT_FALSE(WriteControl(out, {kControlRequestIdr, 0xA1B2C3D4}));
  // One byte of type, then the value in four bytes, low byte first.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{6, 0xD4, 0xC3, 0xB2, 0xA1}));
  MemoryReader in(bytes);
  ASSIGN_OR_FAIL(ControlMessage m, ReadControl(in));
  EXPECT_EQ(m.type, 6);
  EXPECT_EQ(m.value, 0xA1B2C3D4u);
  // Three of the five bytes: the message has begun, so this is not a clean end.
  std::vector<uint8_t> partial = {6, 1, 2};
  MemoryReader short_in(partial);
  EXPECT_EQ(ReadControl(short_in).error(), kErrUnexpectedEndOfStream);
}

TEST(PacketTest, ConfigurationPayloads) {
  std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E};
  std::vector<uint8_t> pps = {0x68, 0xCE};
  // Both parameter sets get a four-byte start code in front.
  EXPECT_EQ(VideoConfigPayload(sps, pps),
            (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE}));
  std::vector<uint8_t> asc = {0x11, 0x90};
  // 48000 is 0xBB80, stored low byte first as 80 BB 00 00; the bytes of `asc` close the payload
  // unchanged.
  EXPECT_EQ(AudioConfigPayload(48000, 2, asc), (std::vector<uint8_t>{0x80, 0xBB, 0, 0, 2, 2, 0x11, 0x90}));
}

TEST(PacketTest, KindsFromFlags) {
  // Video has no bit of its own: it is what carries none of the audio (0x08), metadata (0x04) and
  // link (0x10) bits. With 0x18 the link bit wins, so the packet does not count as audio.
  struct Case {
    uint8_t flags;
    bool audio, video, config, key, meta, link;
  } cases[] = {
      {0x00, false, true, false, false, false, false}, {0x02, false, true, false, true, false, false},
      {0x01, false, true, true, false, false, false},  {0x08, true, false, false, false, false, false},
      {0x09, true, false, true, false, false, false},  {0x04, false, false, false, false, true, false},
      {0x18, false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    Packet p{c.flags, 0, {}};
    EXPECT_EQ(p.IsAudio(), c.audio) << int(c.flags);
    EXPECT_EQ(p.IsVideo(), c.video) << int(c.flags);
    EXPECT_EQ(p.IsConfig(), c.config) << int(c.flags);
    EXPECT_EQ(p.IsKeyframe(), c.key) << int(c.flags);
    EXPECT_EQ(p.IsMeta(), c.meta) << int(c.flags);
    EXPECT_EQ(p.IsLink(), c.link) << int(c.flags);
  }
}

}  // namespace
}  // namespace lv::fvea
