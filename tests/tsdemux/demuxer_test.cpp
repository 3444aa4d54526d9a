/*
 * Feeds transport streams built in memory to the demuxer and checks the units, the final error and
 * the counters that come out. Most tests start from a preamble that announces one video and one
 * audio stream, append PES packets, damage or rearrange the bytes, and then drain the demuxer
 * until it returns an error. Input times are 90 kHz ticks and unit times are microseconds, so the
 * expected values are ticks * 100 / 9, rounded down. Later streams built separately must continue
 * the continuity counters, or they would add a gap of their own.
 */
#include "tsdemux/demuxer.h"

#include <gtest/gtest.h>

#include "ts_builder.h"

namespace lv::tsdemux {
namespace {

using testing::AccessUnit;
using testing::AdtsFrame;
using testing::TsBuilder;

constexpr uint16_t kPmt = 0x1000;
constexpr uint16_t kVideo = 0x100;
constexpr uint16_t kAudio = 0x101;

// The demuxer learns the PIDs from these tables, so they must come before the first PES. The PAT
// points program 1 at the PMT, and the PMT lists H.264 (0x1B) and ADTS AAC (0x0F). They take one
// packet each, so the first PES starts at byte 2 * 188.
TsBuilder Preamble() {
  TsBuilder ts;
  ts.Pat({{1, kPmt}});
  ts.Pmt(kPmt, {{0x1B, kVideo}, {0x0F, kAudio}});
  return ts;
}

// The units in the order they were delivered, and the error that ended the stream. A clean end is
// an error value too.
struct Drained {
  std::vector<Unit> units;
  Error end;
};

Drained Drain(Demuxer& d) {
  Drained out;
  // The bound turns a demuxer that returns units forever into a failed test instead of a hang.
  for (int i = 0; i < 100000; ++i) {
    Result<Unit> u = d.ReadUnit();
    if (!u.ok()) {
      out.end = u.error();
      return out;
    }
    out.units.push_back(std::move(*u));
  }
  ADD_FAILURE() << "the demuxer never ended";
  return out;
}

Drained DemuxAll(const std::vector<uint8_t>& bytes, Stats* stats = nullptr, size_t chunk = 0) {
  fvea::MemoryReader in(bytes, chunk);
  Demuxer d(in);
  Drained out = Drain(d);
  // Copied here because the demuxer that owns the counters is gone when the function returns.
  if (stats) *stats = d.stats();
  return out;
}

TEST(DemuxerTest, VideoAndAudioUnitsWithParameterSetsAndAudioConfig) {
  TsBuilder ts = Preamble();
  // The numbers are H.264 NAL unit types: 9 is the access unit delimiter, 7 the SPS, 8 the PPS and
  // 5 an IDR slice, which makes the unit a key frame. Type 1 below is an ordinary slice.
  std::vector<uint8_t> idr = AccessUnit({9, 7, 8, 5}, 600);
  std::vector<uint8_t> p = AccessUnit({9, 1}, 300);
  ts.Pes(kVideo, 900000, idr);
  std::vector<uint8_t> audio;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> f = AdtsFrame(100 + i);
    audio.insert(audio.end(), f.begin(), f.end());
  }
  ts.Pes(kAudio, 900000, audio, true, 0xC0);
  ts.Pes(kVideo, 903000, p);

  fvea::MemoryReader in(ts.bytes, 1000);
  Demuxer d(in);
  Drained got = Drain(d);
  EXPECT_EQ(got.end, kErrEndOfStream);
  // Two video units and three audio units: the single audio PES is split into one unit per ADTS
  // frame.
  ASSERT_EQ(got.units.size(), 5u);
  EXPECT_TRUE(got.units[0].video && got.units[0].key);
  EXPECT_EQ(got.units[0].pts, 10000000u);
  EXPECT_EQ(got.units[0].data, idr);
  // The PES has one time stamp for three frames. The later ones are derived from it: 1024 samples
  // at 48000 Hz last 21333.3 microseconds, so they start 21333 and 42666 after the first.
  uint64_t want_audio_pts[] = {10000000, 10021333, 10042666};
  for (int i = 0; i < 3; ++i) {
    const Unit& u = got.units[1 + i];
    EXPECT_FALSE(u.video || u.key);
    EXPECT_EQ(u.pts, want_audio_pts[i]);
    std::vector<uint8_t> body = AdtsFrame(100 + i);
    // The seven-byte ADTS header is stripped, so a unit holds the raw AAC data alone.
    EXPECT_EQ(u.data, std::vector<uint8_t>(body.begin() + 7, body.end()));
  }
  EXPECT_TRUE(got.units[4].video);
  EXPECT_FALSE(got.units[4].key);
  EXPECT_EQ(got.units[4].pts, 10033333u);

  ASSERT_TRUE(d.sps() && d.pps());
  EXPECT_EQ(d.sps()->size(), 5u);  // NAL header and four bytes
  EXPECT_EQ((*d.sps())[0], 0x67);
  EXPECT_EQ((*d.pps())[0], 0x68);
  ASSERT_TRUE(d.audio_config());
  EXPECT_EQ(d.audio_config()->sample_rate, 48000);
  EXPECT_EQ(d.audio_config()->channels, 2);
  // Object type 2 in five bits, rate index 3 in four, two channels in four and three zero bits:
  // 00010 0011 0010 000, which is 0x11 0x90.
  EXPECT_EQ(d.audio_config()->asc, (std::vector<uint8_t>{0x11, 0x90}));
  const Stats& s = d.stats();
  // The counters are unsigned, so one comparison of their sum with zero checks them together.
  EXPECT_EQ(s.resyncs + s.transport_errs + s.discontinuity + s.signalled + s.scrambled + s.dropped_pes + s.bad_pes, 0u);
  EXPECT_EQ(s.packets, ts.bytes.size() / 188);
  // The end is reported again and again.
  EXPECT_EQ(d.ReadUnit().error(), kErrEndOfStream);
}

TEST(DemuxerTest, AudioConfigComesFromTheFirstValidHeaderOnly) {
  TsBuilder ts = Preamble();
  std::vector<uint8_t> mono44 = AdtsFrame(20, 4, 1);
  std::vector<uint8_t> stereo48 = AdtsFrame(20, 3, 2);
  ts.Pes(kAudio, 0, mono44, true, 0xC0);
  // The second header says 48000 Hz and two channels. Its frame is still delivered, but the
  // configuration must stay as the first header set it.
  ts.Pes(kAudio, 1920, stereo48, true, 0xC0);
  fvea::MemoryReader in(ts.bytes);
  Demuxer d(in);
  Drained got = Drain(d);
  ASSERT_EQ(got.units.size(), 2u);
  ASSERT_TRUE(d.audio_config());
  EXPECT_EQ(d.audio_config()->sample_rate, 44100);
  EXPECT_EQ(d.audio_config()->channels, 1);
  // Rate index 4 and one channel: 00010 0100 0001 000, which is 0x12 0x08.
  EXPECT_EQ(d.audio_config()->asc, (std::vector<uint8_t>{0x12, 0x08}));
}

TEST(DemuxerTest, GarbageBeforeSyncIsSkipped) {
  TsBuilder ts = Preamble();
  ts.Pes(kVideo, 3000, AccessUnit({5}));
  // A false sync byte, then a sync byte whose next packet has none.
  std::vector<uint8_t> garbage(500, 0x11);
  // A sync byte counts when another follows 188 bytes later. Bytes 198 and 488 are 0x11, so the
  // candidates at 10 and 300 are both rejected, and the real stream starts at byte 500.
  garbage[10] = 0x47;
  garbage[300] = 0x47;
  garbage.insert(garbage.end(), ts.bytes.begin(), ts.bytes.end());
  Stats stats;
  Drained got = DemuxAll(garbage, &stats, 77);
  EXPECT_EQ(got.end, kErrEndOfStream);
  ASSERT_EQ(got.units.size(), 1u);
  EXPECT_EQ(stats.packets, ts.bytes.size() / 188);
  // Finding sync for the first time is not a loss, so it does not count as a resync.
  EXPECT_EQ(stats.resyncs, 0u);
}

TEST(DemuxerTest, LostSyncMidStreamDropsWhatWasInProgress) {
  TsBuilder ts = Preamble();
  ts.Pes(kVideo, 3000, AccessUnit({5}, 600));  // four packets
  ts.Pes(kVideo, 6000, AccessUnit({1}));
  ts.Pes(kVideo, 9000, AccessUnit({1}));
  // Break the sync byte of the second packet of the first PES.
  std::vector<uint8_t> bytes = ts.bytes;
  // The tables fill the first two packets, so this byte starts a packet inside the first PES,
  // which spans packets 2 to 5 counted from zero.
  bytes[4 * 188] = 0x00;
  Stats stats;
  Drained got = DemuxAll(bytes, &stats);
  EXPECT_EQ(got.end, kErrEndOfStream);
  EXPECT_EQ(stats.resyncs, 1u);
  EXPECT_EQ(stats.dropped_pes, 1u);
  // The damaged PES is lost as a whole. The two after it arrive, starting with 6000 * 100 / 9 =
  // 66666.
  ASSERT_EQ(got.units.size(), 2u);
  EXPECT_EQ(got.units[0].pts, 66666u);
}

TEST(DemuxerTest, TruncatedInputEndsAfterTheCompleteUnits) {
  TsBuilder ts = Preamble();
  ts.Pes(kVideo, 3000, AccessUnit({5}));
  ts.Pes(kVideo, 6000, AccessUnit({1}, 600));
  // Leaves 100 bytes of the last packet, so the input stops inside a packet and the second PES
  // lacks its end.
  std::vector<uint8_t> bytes(ts.bytes.begin(), ts.bytes.end() - 188 + 100);
  fvea::MemoryReader in(bytes);
  Demuxer d(in);
  Drained got = Drain(d);
  ASSERT_EQ(got.units.size(), 1u);
  EXPECT_EQ(got.end, kErrTruncated);
  EXPECT_EQ(got.end.message(), "tsdemux: 輸入在 TS 封包中間截斷");
  // Like the clean end, this error is final and is returned again on further reads.
  EXPECT_EQ(d.ReadUnit().error(), kErrTruncated);
  EXPECT_EQ(d.stats().dropped_pes, 1u);
}

TEST(DemuxerTest, TruncatedWhileLookingForSync) {
  TsBuilder ts = Preamble();
  // A sync byte followed by too little input: with 104 bytes there is no byte 188 to confirm it.
  // This must be reported as truncated, not as a clean end.
  std::vector<uint8_t> bytes = {0x47, 1, 2, 3};
  bytes.insert(bytes.end(), ts.bytes.begin(), ts.bytes.begin() + 100);
  EXPECT_EQ(DemuxAll(bytes).end, kErrTruncated);
}

TEST(DemuxerTest, UnboundedPesEndsAtTheNextStartOrTheCleanEnd) {
  TsBuilder ts = Preamble();
  std::vector<uint8_t> first = AccessUnit({5}, 1000);
  // The last argument leaves the PES without a stated length. Its end is then known only when the
  // next PES starts on the same PID or when the input ends cleanly, which is how the second one is
  // completed.
  ts.Pes(kVideo, 3000, first, false);
  ts.Pes(kVideo, 6000, AccessUnit({1}, 500), false);
  Drained got = DemuxAll(ts.bytes);
  EXPECT_EQ(got.end, kErrEndOfStream);
  ASSERT_EQ(got.units.size(), 2u);
  EXPECT_EQ(got.units[0].data, first);
  EXPECT_EQ(got.units[1].pts, 66666u);
}

TEST(DemuxerTest, EndlessPesIsDroppedAtTheSizeLimit) {
  TsBuilder ts = Preamble();
  // Without a limit, a PES that states no length could make the demuxer buffer data until memory
  // runs out.
  std::vector<uint8_t> big = AccessUnit({5}, kMaxPesPayload + 1000);
  ts.Pes(kVideo, 3000, big, false);
  ts.Pes(kVideo, 6000, AccessUnit({1}), false);
  Stats stats;
  Drained got = DemuxAll(ts.bytes, &stats);
  ASSERT_EQ(got.units.size(), 1u);
  // The oversized unit is discarded whole, not delivered in part, and the next start on the same
  // PID works normally.
  EXPECT_EQ(got.units[0].pts, 66666u);
  EXPECT_EQ(stats.dropped_pes, 1u);
}

TEST(DemuxerTest, ShortBoundedPesIsDropped) {
  TsBuilder ts = Preamble();
  std::vector<uint8_t> au = AccessUnit({5}, 1000);
  ts.Pes(kVideo, 3000, au);
  // Cut the PES short: keep its first two packets, then a new PES starts.
  std::vector<uint8_t> bytes(ts.bytes.begin(), ts.bytes.begin() + 4 * 188);
  // Has no tables of its own, because the kept bytes already begin with them.
  TsBuilder rest;
  rest.NextCc(kVideo);  // continue the counters after the two kept packets
  rest.NextCc(kVideo);
  rest.Pes(kVideo, 6000, AccessUnit({1}));
  bytes.insert(bytes.end(), rest.bytes.begin(), rest.bytes.end());
  Stats stats;
  Drained got = DemuxAll(bytes, &stats);
  ASSERT_EQ(got.units.size(), 1u);
  EXPECT_EQ(got.units[0].pts, 66666u);
  // The PES stated more bytes than arrived before the next start, so it counts both as malformed
  // and as dropped.
  EXPECT_EQ(stats.bad_pes, 1u);
  EXPECT_EQ(stats.dropped_pes, 1u);
}

// A packet may be sent twice with the same counter, and the copy is ignored. In 0, 1, 1, 1, 2, 3
// the third 1 is a gap, and 2 and 3 then follow in order, so there is one discontinuity and not
// several. A jump announced by the discontinuity indicator is counted separately, but it costs the
// open PES just the same.
TEST(DemuxerTest, ContinuityCounters) {
  std::vector<uint8_t> au = AccessUnit({5}, 600);  // four packets
  struct Case {
    const char* name;
    // Counter per packet of the first PES (the second PES follows in order).
    std::vector<uint8_t> counters;
    bool discontinuity_on_second;
    size_t units;
    uint64_t dropped, discontinuity, signalled;
  } cases[] = {
      {"in order", {0, 1, 2, 3}, false, 2, 0, 0, 0},
      {"one repeat is ignored", {0, 1, 1, 2, 3}, false, 2, 0, 0, 0},
      {"two repeats are a gap", {0, 1, 1, 1, 2, 3}, false, 1, 1, 1, 0},
      {"a gap drops the PES", {0, 1, 3, 4}, false, 1, 1, 1, 0},
      {"a signalled gap", {0, 1, 2, 3}, true, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsBuilder pes;
    pes.Pes(kVideo, 3000, au);
    ASSERT_EQ(pes.bytes.size(), 4u * 188);
    TsBuilder ts = Preamble();
    size_t index = 0;
    uint8_t last = 0;
    // Counters 0 to 3 pick the packet with the same number. The 4 in the gap case has no such
    // packet and reuses the last one.
    for (uint8_t cc : c.counters) {
      // The repeated packets carry the same bytes as the one they repeat.
      size_t source = cc < 4 ? cc : 3;
      std::vector<uint8_t> packet(pes.bytes.begin() + source * 188, pes.bytes.begin() + (source + 1) * 188);
      // The counter is the low half of the fourth header byte. The high half holds the scrambling
      // and adaptation bits and must survive: 0x11 with counter 3 becomes 0x13.
      packet[3] = static_cast<uint8_t>((packet[3] & 0xF0) | cc);
      if (c.discontinuity_on_second && index == 1) {
        // Rebuild the packet with the indicator in an adaptation field.
        TsBuilder one;
        // Skips the four header bytes, since Packet writes its own. Of the 184 bytes behind a
        // header, 150 are payload, which leaves room for the adaptation field.
        one.Packet(kVideo, false, std::span<const uint8_t>(packet).subspan(4, 150), {.discontinuity = true, .cc = cc});
        packet = one.bytes;
      }
      ts.bytes.insert(ts.bytes.end(), packet.begin(), packet.end());
      last = cc;
      ++index;
    }
    TsBuilder next;
    // Uses up the counters 0 to last, so the second PES continues the sequence: after 3 its first
    // packet carries 4. Otherwise it would cause a discontinuity itself.
    for (int i = 0; i <= last; ++i) next.NextCc(kVideo);
    next.Pes(kVideo, 6000, AccessUnit({1}));
    ts.bytes.insert(ts.bytes.end(), next.bytes.begin(), next.bytes.end());
    Stats stats;
    Drained got = DemuxAll(ts.bytes, &stats);
    // The second PES arrives in all five cases, so a count of 1 means that the first was lost.
    EXPECT_EQ(got.units.size(), c.units);
    if (c.units == 2) {
      EXPECT_EQ(got.units[0].data, au);
    }
    EXPECT_EQ(stats.dropped_pes, c.dropped);
    EXPECT_EQ(stats.discontinuity, c.discontinuity);
    EXPECT_EQ(stats.signalled, c.signalled);
  }
}

TEST(DemuxerTest, BrokenPacketsAreCountedAndTheirPesDropped) {
  struct Case {
    const char* name;
    testing::PacketOptions opt;
    // A pointer to member names the counter that this case must raise, so one loop can check
    // different fields.
    uint64_t Stats::*counter;
  } cases[] = {
      {"transport error", {.transport_error = true, .cc = {}}, &Stats::transport_errs},
      {"scrambled", {.scrambling = 2, .cc = {}}, &Stats::scrambled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsBuilder ts = Preamble();
    TsBuilder pes;
    pes.Pes(kVideo, 3000, AccessUnit({5}, 400));  // three packets
    ts.bytes.insert(ts.bytes.end(), pes.bytes.begin(), pes.bytes.begin() + 188);
    // The payload of the second packet without its four-byte header, because Packet writes a new
    // one with the damage in it.
    std::vector<uint8_t> middle(pes.bytes.begin() + 188 + 4, pes.bytes.begin() + 2 * 188);
    testing::PacketOptions opt = c.opt;
    // The middle packet's proper counter, so the error flag or the scrambling is the one thing
    // wrong with it.
    opt.cc = 1;
    ts.Packet(kVideo, false, middle, opt);
    ts.bytes.insert(ts.bytes.end(), pes.bytes.begin() + 2 * 188, pes.bytes.end());
    TsBuilder next;
    // The first PES used the counters 0, 1 and 2, so the next one must start at 3.
    for (int i = 0; i < 3; ++i) next.NextCc(kVideo);
    next.Pes(kVideo, 6000, AccessUnit({1}));
    ts.bytes.insert(ts.bytes.end(), next.bytes.begin(), next.bytes.end());
    Stats stats;
    Drained got = DemuxAll(ts.bytes, &stats);
    ASSERT_EQ(got.units.size(), 1u);
    EXPECT_EQ(got.units[0].pts, 66666u);
    EXPECT_EQ(stats.*c.counter, 1u);
    EXPECT_EQ(stats.dropped_pes, 1u);
  }
}

TEST(DemuxerTest, BadPesHeadersAndAdtsFramesAreCounted) {
  TsBuilder ts = Preamble();
  // A PES starts with the bytes 00 00 01. The 02 in third place makes this payload invalid.
  std::vector<uint8_t> not_pes = {0x00, 0x00, 0x02, 0xE0, 0, 0, 0x80, 0, 0, 1, 2, 3};
  ts.Packet(kVideo, true, not_pes);
  ts.Pes(kVideo, std::nullopt, AccessUnit({1}));  // no PTS
  std::vector<uint8_t> audio = AdtsFrame(30);
  std::vector<uint8_t> broken = AdtsFrame(30);
  // Destroys the sync word at the start of the second ADTS frame. The first frame of the same PES
  // is still delivered.
  broken[0] = 0x00;
  audio.insert(audio.end(), broken.begin(), broken.end());
  ts.Pes(kAudio, 0, audio, true, 0xC0);
  Stats stats;
  Drained got = DemuxAll(ts.bytes, &stats);
  ASSERT_EQ(got.units.size(), 1u);  // the first ADTS frame
  EXPECT_FALSE(got.units[0].video);
  // One for the wrong start code, one for the missing time stamp and one for the broken ADTS
  // frame.
  EXPECT_EQ(stats.bad_pes, 3u);
}

TEST(DemuxerTest, PtsUnwrapsAcrossThe33BitWrap) {
  TsBuilder ts = Preamble();
  ts.Pes(kVideo, 8589934000, AccessUnit({5}));
  // Time stamps have 33 bits and wrap at 8589934592. The first one is 592 ticks below that, so 500
  // means 1092 ticks later and unwraps to 8589935092, not to a jump back of about 26 hours.
  ts.Pes(kVideo, 500, AccessUnit({1}));
  ts.Pes(kVideo, 8589933000, AccessUnit({1}));  // a late one from before the wrap
  Drained got = DemuxAll(ts.bytes);
  ASSERT_EQ(got.units.size(), 3u);
  EXPECT_EQ(got.units[0].pts, 8589934000ull * 100 / 9);
  EXPECT_EQ(got.units[1].pts, (500 + (1ull << 33)) * 100 / 9);
  // The step back must be undone as well: this stamp lies 1000 ticks before the first one and must
  // not get the extra 2^33 that the second one got.
  EXPECT_EQ(got.units[2].pts, 8589933000ull * 100 / 9);
}

TEST(DemuxerTest, ProgramSelection) {
  struct Case {
    const char* name;
    // Pairs of program number and PID. Program 0 stands for the network table, so its PID must not
    // be taken for a PMT.
    std::vector<std::pair<uint16_t, uint16_t>> pat;
    std::vector<std::pair<uint8_t, uint16_t>> pmt;
    bool corrupt_crc;
    size_t units;
  } cases[] = {
      {"network PID is skipped", {{0, 0x10}, {1, kPmt}}, {{0x1B, kVideo}}, false, 1},
      {"first H.264 stream wins", {{1, kPmt}}, {{0x1B, kVideo}, {0x1B, 0x200}}, false, 1},
      {"other stream types are ignored", {{1, kPmt}}, {{0x06, 0x200}, {0x1B, kVideo}}, false, 1},
      {"wrong CRC is ignored", {{1, kPmt}}, {{0x1B, kVideo}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsBuilder ts;
    ts.Pat(c.pat);
    ts.Pmt(kPmt, c.pmt, c.corrupt_crc);
    ts.Pes(kVideo, 3000, AccessUnit({5}));
    // Sent in each case. PID 0x200 is either not listed, listed second or listed with another
    // type, so nothing may come from it.
    ts.Pes(0x200, 3000, AccessUnit({5}));
    Stats stats;
    Drained got = DemuxAll(ts.bytes, &stats);
    // With a wrong CRC the PMT is ignored, no PID is known and nothing is delivered.
    ASSERT_EQ(got.units.size(), c.units);
    if (c.units) {
      EXPECT_EQ(got.units[0].pts, 33333u);
    }
    // Packets on PIDs that were not selected are not errors and leave these counters alone.
    EXPECT_EQ(stats.bad_pes + stats.dropped_pes + stats.discontinuity, 0u);
  }
}

TEST(DemuxerTest, SectionsSpanningPacketsAndSharingOne) {
  TsBuilder ts;
  ts.Pat({{1, kPmt}});
  // 300 bytes of descriptors make the PMT span two packets.
  ts.Pmt(kPmt, {{0x1B, kVideo}, {0x0F, kAudio}}, false, 150);
  ts.Pes(kVideo, 3000, AccessUnit({5}));
  ts.Pes(kAudio, 3000, AdtsFrame(10), true, 0xC0);
  EXPECT_EQ(DemuxAll(ts.bytes).units.size(), 2u);

  // PAT and PMT carried on one PID in one packet: the second section is
  // found behind the first.
  std::vector<uint8_t> both = {0x00};  // pointer field
  // The PAT names PID 0 for program 1's PMT, which is the PID it is sent on itself. The demuxer
  // must therefore act on the first section before it reads the second from the same packet.
  for (const std::vector<uint8_t>& section :
       {TsBuilder::PatSection({{1, 0}}), TsBuilder::PmtSection({{0x1B, kVideo}})}) {
    both.insert(both.end(), section.begin(), section.end());
  }
  TsBuilder shared;
  shared.Packet(0, true, both);
  shared.Pes(kVideo, 3000, AccessUnit({5}));
  EXPECT_EQ(DemuxAll(shared.bytes).units.size(), 1u);
}

TEST(DemuxerTest, PmtChangeDropsWorkInProgressAndFollowsTheNewPids) {
  TsBuilder ts = Preamble();
  ts.Pes(kVideo, 3000, AccessUnit({5}));
  ts.Pes(kVideo, 6000, AccessUnit({1}), false);  // unbounded: still open
  // The new PMT replaces both PIDs. The PES still open on the old video PID is dropped, which is
  // the one that dropped_pes counts below.
  ts.Pmt(kPmt, {{0x1B, 0x200}, {0x0F, 0x201}});
  ts.Pes(kVideo, 9000, AccessUnit({1}));  // old PID: ignored now
  ts.Pes(0x200, 12000, AccessUnit({5}));
  ts.Pes(0x201, 12000, AdtsFrame(10), true, 0xC0);
  // A repeated PAT pointing elsewhere no longer moves the PMT.
  ts.Pat({{1, 0x1500}});
  // Still delivered, which shows that the streams chosen by the last PMT stay in use after the
  // changed PAT.
  ts.Pes(0x200, 15000, AccessUnit({1}));
  Stats stats;
  Drained got = DemuxAll(ts.bytes, &stats);
  // The units at 3000, 12000 and 15000 on video and one on audio. They come in the order in which
  // they were completed, not by time, so the audio from 12000 follows the video from 15000.
  ASSERT_EQ(got.units.size(), 4u);
  EXPECT_EQ(got.units[0].pts, 33333u);
  EXPECT_EQ(got.units[1].pts, 133333u);
  EXPECT_TRUE(got.units[1].key);
  EXPECT_EQ(got.units[2].pts, 166666u);
  // A PES that fits one packet waits for the next start or the end.
  EXPECT_FALSE(got.units[3].video);
  EXPECT_EQ(stats.dropped_pes, 1u);
}

TEST(Crc32Test, KnownValue) {
  // The MPEG-2 CRC of "123456789".
  std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // This is the published check value of this CRC variant. The builder's tables alone could not
  // prove it, because builder and demuxer might share the same mistake.
  EXPECT_EQ(detail::Crc32Mpeg2(digits), 0x0376E6E7u);
}

}  // namespace
}  // namespace lv::tsdemux
