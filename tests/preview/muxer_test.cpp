/*
 * Builds muxers from handmade stream headers, parameter sets and audio settings, feeds them small
 * synthetic packets, and checks the MP4 bytes that come back box by box. Helpers make packets
 * whose payloads are easy to recognise; the test reader then turns the output back into boxes, and
 * Fragments turns moof and mdat pairs into plain sample lists. Sequence numbers and the time base
 * live in the muxer and carry over between Packets calls, so batch order matters within a test and
 * comparisons need a fresh muxer.
 */
#include "preview/muxer.h"

#include <gtest/gtest.h>

#include "mp4_reader.h"
#include "support/support.h"

namespace lv::preview {
namespace {

using testing::BE;
using testing::Box;
using testing::Child;
using testing::Path;
using testing::Types;

using Bytes = std::vector<uint8_t>;

// Bytes 1 to 3 (0x42, 0xC0, 0x1E) reappear in the avcC box, and the lengths, 7 and 4, are written
// out by hand in the ParameterSets test, so changing either set means changing the expected bytes
// there.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

// Puts a four-byte start code before each unit. Video uses it for access units too, not just for
// configuration packets.
Bytes Config(std::vector<Bytes> nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The two ASC bytes pack 5 bits of object type, 4 of rate index and 4 of channel count: 00010 0011
// 0010 is type 2, index 3 (48000 Hz), 2 channels. They have to agree with the plain fields, as the
// continuity test shows with a pair that does not.
AudioConfig Stereo48k() { return AudioConfig{48000, 2, {0x11, 0x90}}; }

// Leaving out the audio argument gives a stereo track; std::nullopt has to be passed explicitly
// for a muxer with video only.
Muxer MakeMuxer(std::optional<AudioConfig> audio = Stereo48k(), uint8_t fps = 30) {
  Result<Muxer> m = NewMuxer(fvea::StreamHeader{4, 1, 1280, 720, fps}, Config({kSps, kPps}), audio);
  EXPECT_OK(m);
  return std::move(*m);
}

// The filler goes in after the last unit with no start code, so it extends the slice: with slice =
// 40 the unit is 41 bytes, and its muxed sample 45 with the length prefix. The delimiter in front
// is there to be dropped by the muxer.
fvea::Packet Video(uint64_t pts, bool key, size_t slice = 40) {
  Bytes au = Config({{0x09, 0xF0}, {static_cast<uint8_t>(key ? 0x65 : 0x41)}});
  au.insert(au.end(), slice, 0xAB);
  return fvea::Packet{static_cast<uint8_t>(key ? 0x02 : 0x00), pts, au};
}

// The fill byte marks a frame, so a test can tell which one ended up where in the mdat.
fvea::Packet Audio(uint64_t pts, uint8_t fill = 0x5A) { return fvea::Packet{0x08, pts, Bytes(20, fill)}; }

// The three vectors run in parallel, one entry per sample in trun order, and data holds those
// samples end to end. A sample's position is therefore the sum of the sizes before it.
struct Fragment {
  uint32_t seq;
  uint32_t track;
  uint64_t base;
  std::vector<uint32_t> durations, sizes, flags;
  Bytes data;
};

// Parses every moof + mdat pair and checks that each data offset points
// at its mdat's payload.
std::vector<Fragment> Fragments(const Bytes& bytes) {
  std::vector<Fragment> out;
  std::vector<Box> boxes = testing::Boxes(bytes);
  // Each fragment is one moof followed by one mdat. An odd count would leave a box without its
  // partner, which the loop below would skip silently.
  EXPECT_EQ(boxes.size() % 2, 0u);
  for (size_t i = 0; i + 1 < boxes.size(); i += 2) {
    const Box& moof = boxes[i];
    const Box& mdat = boxes[i + 1];
    EXPECT_EQ(moof.type, "moof");
    EXPECT_EQ(mdat.type, "mdat");
    EXPECT_EQ(Types(moof.body), (std::vector<std::string>{"mfhd", "traf"}));
    Fragment f;
    f.seq = static_cast<uint32_t>(BE(Child(moof.body, "mfhd").body, 4, 4));
    Box traf = Child(moof.body, "traf");
    EXPECT_EQ(Types(traf.body), (std::vector<std::string>{"tfhd", "tfdt", "trun"}));
    Box tfhd = Child(traf.body, "tfhd");
    // Only the default-base-is-moof flag is set, so the trun data offset counts from the start of
    // the moof and a fragment does not depend on its place in the stream.
    EXPECT_EQ(BE(tfhd.body, 0, 4), 0x020000u);
    f.track = static_cast<uint32_t>(BE(tfhd.body, 4, 4));
    Box tfdt = Child(traf.body, "tfdt");
    // Version 1 means a 64-bit decode time, hence the 8-byte read below.
    EXPECT_EQ(tfdt.body[0], 1);
    f.base = BE(tfdt.body, 4, 8);
    Box trun = Child(traf.body, "trun");
    // These flags announce a data offset and, per sample, a duration, a size and flags. That fixes
    // the layout read below: records of 12 bytes, the first at byte 12 of the body.
    EXPECT_EQ(BE(trun.body, 0, 4), 0x000701u);
    uint32_t count = static_cast<uint32_t>(BE(trun.body, 4, 4));
    uint32_t offset = static_cast<uint32_t>(BE(trun.body, 8, 4));
    // Distance from the moof header to the first payload byte: a 100-byte moof must give 108, the
    // extra 8 being the mdat header.
    EXPECT_EQ(offset, mdat.offset + 8 - moof.offset);
    for (uint32_t s = 0; s < count; ++s) {
      f.durations.push_back(static_cast<uint32_t>(BE(trun.body, 12 + 12 * s, 4)));
      f.sizes.push_back(static_cast<uint32_t>(BE(trun.body, 16 + 12 * s, 4)));
      f.flags.push_back(static_cast<uint32_t>(BE(trun.body, 20 + 12 * s, 4)));
    }
    f.data.assign(mdat.body.begin(), mdat.body.end());
    // The sizes must use up the payload exactly; otherwise samples would be cut at the wrong
    // places.
    size_t total = 0;
    for (uint32_t size : f.sizes) total += size;
    EXPECT_EQ(total, f.data.size());
    out.push_back(f);
  }
  return out;
}

// The payload is a little-endian rate (0x80, 0xBB is 0xBB80, or 48000), a channel byte, an ASC
// length byte and the ASC. A length that runs past the payload is refused, while bytes beyond it
// are ignored.
TEST(AudioConfigTest, Parse) {
  struct Case {
    Bytes payload;
    std::string error;
  } cases[] = {
      {{0x80, 0xBB, 0, 0, 2}, "preview: 音訊設定太短（5 bytes）"},
      {{0x80, 0xBB, 0, 0, 2, 65}, "preview: 音訊設定的 ASC 長度不合理"},
      {{0x80, 0xBB, 0, 0, 2, 2, 0x11}, "preview: 音訊設定的 ASC 長度不合理"},
      {{0x80, 0xBB, 0, 0, 2, 2, 0x11, 0x90}, ""},
      {{0x80, 0xBB, 0, 0, 2, 2, 0x11, 0x90, 0xEE}, ""},  // trailing bytes are not the ASC
  };
  for (const Case& c : cases) {
    Result<AudioConfig> got = ParseAudioConfig(c.payload);
    // Checked for successes as well: their error message must be empty.
    EXPECT_EQ(got.error().message(), c.error);
    if (got.ok()) {
      EXPECT_EQ(got->sample_rate, 48000);
      EXPECT_EQ(got->channels, 2);
      EXPECT_EQ(got->asc, (Bytes{0x11, 0x90}));
    }
  }
}

TEST(AnnexBTest, LengthPrefixedLeavesOutParameterSetsAndDelimiters) {
  // Leading garbage, an AUD with a four-byte start code after it, SPS,
  // PPS, an empty unit, an IDR slice with a trailing zero byte and a
  // non-IDR slice.
  Bytes au = {0xEE, 0, 0, 1, 0x09, 0xF0, 0, 0, 0,    1, 0x67, 1, 2, 3, 0, 0,    1,
              0x68, 4, 0, 0, 1,    0,    0, 1, 0x65, 7, 8,    0, 0, 0, 1, 0x41, 9};
  // The byte already in the buffer shows that output is appended rather than replacing it; it is
  // not part of the returned count, which is (4 + 3) + (4 + 2) = 13.
  Bytes out = {0xAB};
  EXPECT_EQ(AppendLengthPrefixed(au, out), 13u);
  EXPECT_EQ(out, (Bytes{0xAB, 0, 0, 0, 3, 0x65, 7, 8, 0, 0, 0, 2, 0x41, 9}));
  // Without a start code there is no unit to find, so nothing is counted.
  EXPECT_EQ(AppendLengthPrefixed(Bytes{1, 2, 3}, out), 0u);
}

TEST(NewMuxerTest, ParameterSets) {
  struct Case {
    const char* name;
    Bytes config;
    std::string error;
  } cases[] = {
      {"SPS and PPS", Config({kSps, kPps}), ""},
      {"later sets win", Config({{0x67, 9, 9, 9, 9}, {0x68, 9, 9}, kSps, kPps}), ""},
      {"no PPS", Config({kSps}), "preview: 設定封包裡找不到 SPS/PPS"},
      {"units under three bytes are no sets", Config({kSps, {0x68, 1}}), "preview: 設定封包裡找不到 SPS/PPS"},
      {"SPS too short for avcC", Config({{0x67, 0x42, 0xC0}, kPps}), "preview: SPS 太短（3 bytes），至少要 4 bytes"},
  };
  for (const Case& c : cases) {
    Result<Muxer> m = NewMuxer(fvea::StreamHeader{4, 1, 640, 360, 25}, c.config, std::nullopt);
    EXPECT_EQ(m.error().message(), c.error) << c.name;
    if (!m.ok()) continue;
    Bytes init = m->Init();
    // The stsd body starts with 8 bytes of version, flags and entry count, and avc1 with 78 bytes
    // of fixed fields; both must be skipped before child boxes can be read. The boxes are views
    // into init, which has to outlive them.
    Box avcc = Child(Path(init, {"moov", "trak", "mdia", "minf", "stbl", "stsd"}).body.subspan(8), "avc1");
    avcc = Child(avcc.body.subspan(78), "avcC");
    // Version 1, then SPS bytes 1 to 3, 0xFF for four-byte length prefixes, 0xE1 for one SPS, and
    // its 16-bit length, 7.
    Bytes want = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 7};
    want.insert(want.end(), kSps.begin(), kSps.end());
    want.insert(want.end(), {1, 0, 4});
    want.insert(want.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(Bytes(avcc.body.begin(), avcc.body.end()), want) << c.name;
  }
}

TEST(InitTest, LayoutWithAndWithoutAudio) {
  Bytes init = MakeMuxer().Init();
  EXPECT_EQ(Types(init), (std::vector<std::string>{"ftyp", "moov"}));
  Bytes ftyp(init.begin(), init.begin() + 32);
  EXPECT_EQ(ftyp, (Bytes{0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', '5', 0,   0,   2,   0,
                         'i', 's', 'o', '5', 'i', 's', 'o', '6', 'm', 'p', '4', '1', 'a', 'v', 'c', '1'}));
  Box moov = Child(init, "moov");
  EXPECT_EQ(Types(moov.body), (std::vector<std::string>{"mvhd", "trak", "trak", "mvex"}));
  Box mvhd = Child(moov.body, "mvhd");
  EXPECT_EQ(mvhd.body.size(), 100u);
  EXPECT_EQ(BE(mvhd.body, 12, 4), 1000u);
  // Next free track ID, following video as 1 and audio as 2.
  EXPECT_EQ(BE(mvhd.body, 96, 4), 3u);

  Box video = Child(moov.body, "trak", 0);
  Box tkhd = Child(video.body, "tkhd");
  EXPECT_EQ(BE(tkhd.body, 0, 4), 3u);  // version 0, flags 3
  EXPECT_EQ(BE(tkhd.body, 12, 4), 1u);
  // Width and height are 16.16 fixed point, so the pixel count sits in the upper half.
  EXPECT_EQ(BE(tkhd.body, 76, 4), 1280u << 16);
  EXPECT_EQ(BE(tkhd.body, 80, 4), 720u << 16);
  Box mdhd = Path(video.body, {"mdia", "mdhd"});
  // One tick is a microsecond, which lets packet times go into the track without rescaling.
  EXPECT_EQ(BE(mdhd.body, 12, 4), 1000000u);
  EXPECT_EQ(BE(mdhd.body, 20, 2), 0x55C4u);
  EXPECT_EQ(Types(Path(video.body, {"mdia", "minf"}).body), (std::vector<std::string>{"vmhd", "dinf", "stbl"}));
  EXPECT_EQ(Types(Path(video.body, {"mdia", "minf", "stbl"}).body),
            (std::vector<std::string>{"stsd", "stts", "stsc", "stsz", "stco"}));

  Box audio = Child(moov.body, "trak", 1);
  tkhd = Child(audio.body, "tkhd");
  EXPECT_EQ(BE(tkhd.body, 12, 4), 2u);
  EXPECT_EQ(BE(tkhd.body, 34, 2), 1u);       // alternate group
  EXPECT_EQ(BE(tkhd.body, 36, 2), 0x0100u);  // volume
  Box hdlr = Path(audio.body, {"mdia", "hdlr"});
  EXPECT_EQ(std::string(hdlr.body.begin() + 8, hdlr.body.begin() + 12), "soun");
  // The explicit length keeps the terminating NUL in the comparison; a string built from the
  // literal alone would stop before it.
  EXPECT_EQ(std::string(hdlr.body.begin() + 24, hdlr.body.end()), std::string("SoundHandler\0", 13));
  Box mp4a = Child(Path(audio.body, {"mdia", "minf", "stbl", "stsd"}).body.subspan(8), "mp4a");
  EXPECT_EQ(BE(mp4a.body, 16, 2), 2u);   // channels
  EXPECT_EQ(BE(mp4a.body, 18, 2), 16u);  // sample size
  EXPECT_EQ(BE(mp4a.body, 24, 4), 48000u << 16);
  Box esds = Child(mp4a.body.subspan(28), "esds");
  // The nested lengths have to add up: descriptor 0x04 holds 13 bytes plus the 4-byte ASC
  // descriptor, 17; descriptor 0x03 holds 3 + (2 + 17) + 3 = 25. A longer ASC raises both.
  EXPECT_EQ(Bytes(esds.body.begin(), esds.body.end()),
            (Bytes{0, 0, 0, 0, 0x03, 25, 0, 2, 0,    0x04, 17,   0x40, 0x15, 0, 0, 0,
                   0, 0, 0, 0, 0,    0,  0, 0, 0x05, 2,    0x11, 0x90, 0x06, 1, 2}));
  Box mvex = Child(moov.body, "mvex");
  EXPECT_EQ(Types(mvex.body), (std::vector<std::string>{"trex", "trex"}));
  EXPECT_EQ(BE(Child(mvex.body, "trex", 1).body, 4, 4), 2u);

  // No audio configuration, or one without an ASC: video only.
  for (std::optional<AudioConfig> none :
       {std::optional<AudioConfig>(), std::optional<AudioConfig>(AudioConfig{48000, 2, {}})}) {
    Bytes video_only = MakeMuxer(none).Init();
    EXPECT_EQ(Types(Child(video_only, "moov").body), (std::vector<std::string>{"mvhd", "trak", "mvex"}));
  }
}

TEST(PacketsTest, VideoThenAudioFragmentsWithTimesFlagsAndOffsets) {
  Muxer m = MakeMuxer();
  // Audio comes first here, yet the video fragment must lead the output. The last two packets, an
  // audio configuration and one with flag 0x04, must add no sample.
  std::vector<fvea::Packet> batch = {Audio(1000000), Video(1000000, true), Audio(1021333),
                                     fvea::Packet{0x09, 1000000, {1, 2}}, fvea::Packet{0x04, 5, {1}}};
  std::vector<Fragment> f = Fragments(m.Packets(batch));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].seq, 1u);
  EXPECT_EQ(f[0].track, 1u);
  EXPECT_EQ(f[0].base, 0u);
  // One frame at 30 fps is 1000000 / 30 = 33333 after truncation. The audio durations below are
  // 1024 samples at 48 kHz, 21333.
  EXPECT_EQ(f[0].durations, (std::vector<uint32_t>{33333}));
  EXPECT_EQ(f[0].flags, (std::vector<uint32_t>{0x02000000}));
  Bytes slice = {0, 0, 0, 41, 0x65};
  slice.insert(slice.end(), 40, 0xAB);
  EXPECT_EQ(f[0].data, slice);  // the delimiter is gone, a length prefix in front
  EXPECT_EQ(f[1].seq, 2u);
  EXPECT_EQ(f[1].track, 2u);
  EXPECT_EQ(f[1].base, 0u);
  EXPECT_EQ(f[1].durations, (std::vector<uint32_t>{21333, 21333}));
  EXPECT_EQ(f[1].flags, (std::vector<uint32_t>{0x02000000, 0x02000000}));

  // Later batches: a frame before the base is clamped to 0, non-key
  // frames depend on others, an audio-only batch makes one fragment.
  f = Fragments(m.Packets(std::vector<fvea::Packet>{Video(1033333, false)}));
  ASSERT_EQ(f.size(), 1u);
  // Sequence numbers count fragments, not batches: the first batch used up 1 and 2.
  EXPECT_EQ(f[0].seq, 3u);
  EXPECT_EQ(f[0].base, 33333u);
  EXPECT_EQ(f[0].flags, (std::vector<uint32_t>{0x01010000}));
  f = Fragments(m.Packets(std::vector<fvea::Packet>{Audio(1042666)}));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].seq, 4u);
  EXPECT_EQ(f[0].track, 2u);
  EXPECT_TRUE(m.Packets(std::vector<fvea::Packet>{fvea::Packet{0x01, 0, Config({kSps, kPps})}}).empty());
  // Flagged as an ordinary frame, but once the parameter sets are left out no slice remains, so no
  // empty sample may be written.
  EXPECT_TRUE(m.Packets(std::vector<fvea::Packet>{fvea::Packet{0x00, 9, Config({kSps, kPps})}}).empty());
}

TEST(PacketsTest, ViewsMuxLikeOwnedPackets) {
  std::vector<fvea::Packet> batch = {Audio(1000000), Video(1000000, true), Audio(1021333), Video(1033333, false)};
  std::vector<fvea::PacketView> views;
  for (const fvea::Packet& p : batch) views.push_back(fvea::PacketView{p.flags, p.pts, p.data});
  // Two muxers in the same starting state are needed, because a second run on one muxer would
  // continue its sequence numbers and times.
  Muxer owned = MakeMuxer();
  Muxer viewed = MakeMuxer();
  EXPECT_EQ(owned.Packets(batch), viewed.Packets(std::span<const fvea::PacketView>(views)));
}

TEST(PacketsTest, FrameRateAndClampedTimes) {
  Muxer m = MakeMuxer(std::nullopt, 0);
  // The second frame is 400 microseconds earlier than the first; its time must not turn into a
  // negative or wrapped duration.
  std::vector<Fragment> f = Fragments(m.Packets(std::vector<fvea::Packet>{Video(500, true), Video(100, false)}));
  ASSERT_EQ(f.size(), 1u);                                           // audio-less muxer: no audio track
  EXPECT_EQ(f[0].durations, (std::vector<uint32_t>{33333, 33333}));  // 0 fps means 30
  EXPECT_TRUE(m.Packets(std::vector<fvea::Packet>{Audio(600)}).empty());
}

TEST(AudioContinuityTest, SilenceFillsShortGapsAndLongGapsResynchronise) {
  const Bytes silence_stereo = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
  const Bytes silence_mono = {0x01, 0x18, 0x20, 0x07};
  struct Case {
    const char* name;
    AudioConfig config;
    uint64_t second_at;  // after the first frame at 0
    // Expected start of each audio sample, silent ones included. Filling 64 ms takes 64000 / 21333
    // = 3 frames and puts the real frame at 4 * 21333 = 85332, one tick before its own 85333; the
    // unfilled case expects 85333 exactly.
    std::vector<uint64_t> dts;
    size_t silent;
    Bytes silence;
  } cases[] = {
      {"in time", Stereo48k(), 21333, {0, 21333}, 0, {}},
      {"early frames are pushed back", Stereo48k(), 10000, {0, 21333}, 0, {}},
      {"64 ms late: three silent frames",
       Stereo48k(),
       21333 + 64000,
       {0, 21333, 42666, 63999, 85332},
       3,
       silence_stereo},
      {"mono", AudioConfig{48000, 1, {0x11, 0x88}}, 21333 + 64000, {0, 21333, 42666, 63999, 85332}, 3, silence_mono},
      {"1.1 s late: resynchronised", Stereo48k(), 21333 + 1100000, {0, 1121333}, 0, {}},
      {"44.1 kHz: no silence known", AudioConfig{44100, 2, {0x12, 0x10}}, 23219 + 64000, {0, 87219}, 0, {}},
      {"channel count disagrees with the ASC", AudioConfig{48000, 1, {0x11, 0x90}}, 21333 + 64000, {0, 85333}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Muxer m = MakeMuxer(c.config);
    // The keyframe goes in as a batch of its own, so that the next batch yields a single fragment,
    // the audio one.
    m.Packets(std::vector<fvea::Packet>{Video(0, true)});
    std::vector<Fragment> f = Fragments(m.Packets(std::vector<fvea::Packet>{Audio(0, 1), Audio(c.second_at, 2)}));
    ASSERT_EQ(f.size(), 1u);
    std::vector<uint64_t> dts;
    // Only the first time is stored in a fragment; the others follow by adding up the durations.
    uint64_t t = f[0].base;
    for (uint32_t d : f[0].durations) {
      dts.push_back(t);
      t += d;
    }
    // Gapless tracks have their times implied by the durations; a
    // resynchronised one shows the jump in the sample times of the batch.
    if (c.dts.back() != dts.back()) {
      // The last frame sits at its own time: check it from a second batch.
      Muxer again = MakeMuxer(c.config);
      again.Packets(std::vector<fvea::Packet>{Video(0, true)});
      again.Packets(std::vector<fvea::Packet>{Audio(0, 1)});
      // Alone in its batch, the late frame has its time written as the fragment's base. A single
      // sample also proves that no silence was put in front of it.
      std::vector<Fragment> g = Fragments(again.Packets(std::vector<fvea::Packet>{Audio(c.second_at, 2)}));
      ASSERT_EQ(g.size(), 1u);
      EXPECT_EQ(g[0].base, c.dts.back());
      EXPECT_EQ(g[0].sizes.size(), 1u);
      continue;
    }
    EXPECT_EQ(dts, c.dts);
    ASSERT_EQ(f[0].sizes.size(), c.dts.size());
    // Starts behind the first real frame; the silent ones follow as samples 1 to c.silent.
    size_t pos = f[0].sizes[0];
    for (size_t i = 0; i < c.silent; ++i) {
      EXPECT_EQ(Bytes(f[0].data.begin() + pos, f[0].data.begin() + pos + f[0].sizes[1 + i]), c.silence);
      pos += f[0].sizes[1 + i];
    }
    // The second frame was filled with 2, so this shows the real frame still comes last, after the
    // silence.
    EXPECT_EQ(f[0].data.back(), 2);
  }
}

}  // namespace
}  // namespace lv::preview
