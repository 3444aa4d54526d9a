// The demuxer against FFmpeg's own reading of real FFmpeg output.
#include <gtest/gtest.h>

#include "fvea/byte_io.h"
#include "media_tools.h"
#include "tsdemux/demuxer.h"

namespace lv::tsdemux {
namespace {

using mediatest::ProbedPacket;

#define SKIP_WITHOUT_FFMPEG()                                             \
  do {                                                                    \
    std::string missing = mediatest::MissingTools({"ffmpeg", "ffprobe"}); \
    if (!missing.empty()) GTEST_SKIP() << missing;                        \
  } while (false)

struct Demuxed {
  std::vector<Unit> units;
  Error end;
  Stats stats;
};

Demuxed DemuxBytes(const std::vector<uint8_t>& bytes) {
  fvea::MemoryReader in(bytes, 4096);
  Demuxer d(in);
  Demuxed out;
  for (;;) {
    Result<Unit> u = d.ReadUnit();
    if (!u.ok()) {
      out.end = u.error();
      break;
    }
    out.units.push_back(std::move(*u));
  }
  out.stats = d.stats();
  return out;
}

std::vector<Unit> OfKind(const std::vector<Unit>& units, bool video) {
  std::vector<Unit> out;
  for (const Unit& u : units) {
    if (u.video == video) out.push_back(u);
  }
  return out;
}

// Checks one stream's units against ffprobe's packets: count, PTS (ffprobe
// shows a wrapped PTS as negative, so times are taken relative to the
// first), keyframes and sizes (ADTS headers removed for audio).
void ExpectSameStream(const std::vector<Unit>& units, const std::vector<ProbedPacket>& probed, bool video) {
  std::vector<ProbedPacket> want;
  for (const ProbedPacket& p : probed) {
    if (p.video == video) want.push_back(p);
  }
  ASSERT_EQ(units.size(), want.size()) << (video ? "video" : "audio");
  ASSERT_FALSE(want.empty());
  const int64_t first_raw = ((want[0].pts % (int64_t{1} << 33)) + (int64_t{1} << 33)) % (int64_t{1} << 33);
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(testing::Message() << (video ? "video " : "audio ") << i);
    const uint64_t unwrapped = static_cast<uint64_t>(want[i].pts - want[0].pts + first_raw);
    const uint64_t expected = unwrapped * 100 / 9;
    // Audio frames inside one PES are timed by sample count from the PES's
    // PTS; two truncations may differ by a microsecond.
    EXPECT_NEAR(static_cast<double>(units[i].pts), static_cast<double>(expected), video ? 0 : 1);
    if (video) {
      EXPECT_EQ(units[i].key, want[i].key);
      EXPECT_EQ(units[i].data.size(), want[i].size);
    } else {
      EXPECT_EQ(units[i].data.size() + 7, want[i].size);
    }
  }
}

void ExpectMatchesProbe(const std::string& name, const std::vector<std::string>& extra) {
  std::string error;
  std::string path = mediatest::MakeTs(name, extra, error);
  ASSERT_FALSE(path.empty()) << error;
  std::vector<ProbedPacket> probed = mediatest::ProbePackets(path, error);
  ASSERT_TRUE(error.empty()) << error;
  Demuxed got = DemuxBytes(mediatest::ReadFile(path));
  EXPECT_EQ(got.end, kErrEndOfStream);
  ExpectSameStream(OfKind(got.units, true), probed, true);
  ExpectSameStream(OfKind(got.units, false), probed, false);
  const Stats& s = got.stats;
  EXPECT_EQ(s.resyncs + s.transport_errs + s.discontinuity + s.signalled + s.scrambled + s.dropped_pes + s.bad_pes, 0u);
}

TEST(DemuxerFfmpegTest, AgreesWithFfprobe) {
  SKIP_WITHOUT_FFMPEG();
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"pipeline", {}},
      // With a mux delay FFmpeg packs several ADTS frames into one PES.
      {"audio-frames-per-pes", {"-muxdelay", "0.3"}},
      // Starts 0.7 s before the 33-bit PTS counter wraps.
      {"pts-wrap", {"-output_ts_offset", "95443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectMatchesProbe(c.name, c.extra);
  }
}

TEST(DemuxerFfmpegTest, PtsWrapKeepsTimeRising) {
  SKIP_WITHOUT_FFMPEG();
  std::string error;
  std::string path = mediatest::MakeTs("pts-wrap", {"-output_ts_offset", "95443"}, error);
  ASSERT_FALSE(path.empty()) << error;
  std::vector<Unit> video = OfKind(DemuxBytes(mediatest::ReadFile(path)).units, true);
  ASSERT_GT(video.size(), 60u);
  for (size_t i = 1; i < video.size(); ++i) EXPECT_GT(video[i].pts, video[i - 1].pts) << i;
  EXPECT_GT(video.back().pts, (uint64_t{1} << 33) * 100 / 9);
}

TEST(DemuxerFfmpegTest, DamagedInputs) {
  SKIP_WITHOUT_FFMPEG();
  std::string error;
  std::string path = mediatest::MakeTs("pipeline", {}, error);
  ASSERT_FALSE(path.empty()) << error;
  const std::vector<uint8_t> clean = mediatest::ReadFile(path);
  const Demuxed whole = DemuxBytes(clean);
  ASSERT_EQ(whole.end, kErrEndOfStream);

  // Garbage (with stray sync bytes) in front: the same units.
  std::vector<uint8_t> garbage;
  for (int i = 0; i < 5000; ++i) garbage.push_back(static_cast<uint8_t>(i * 37 % 251 == 0 ? 0x47 : i * 13));
  garbage.insert(garbage.end(), clean.begin(), clean.end());
  Demuxed g = DemuxBytes(garbage);
  EXPECT_EQ(g.end, kErrEndOfStream);
  ASSERT_EQ(g.units.size(), whole.units.size());
  for (size_t i = 0; i < g.units.size(); ++i) EXPECT_EQ(g.units[i].data, whole.units[i].data);

  // Cut 100 bytes into a packet half-way: a prefix of the units, then the
  // truncated-input error.
  std::vector<uint8_t> cut(clean.begin(), clean.begin() + (clean.size() / 188 / 2) * 188 + 100);
  Demuxed t = DemuxBytes(cut);
  EXPECT_EQ(t.end, kErrTruncated);
  ASSERT_GT(t.units.size(), 10u);
  ASSERT_LT(t.units.size(), whole.units.size());
  for (size_t i = 0; i < t.units.size(); ++i) {
    EXPECT_EQ(t.units[i].pts, whole.units[i].pts);
    EXPECT_EQ(t.units[i].data, whole.units[i].data);
  }
}

TEST(DemuxerFfmpegTest, PmtChangeBetweenTwoStreams) {
  SKIP_WITHOUT_FFMPEG();
  std::string error;
  std::string first = mediatest::MakeTs("pipeline", {}, error);
  ASSERT_FALSE(first.empty()) << error;
  // Same PMT PID, other elementary-stream PIDs.
  std::string second = mediatest::MakeTs("other-pids", {"-mpegts_start_pid", "0x300"}, error, 2);
  ASSERT_FALSE(second.empty()) << error;
  std::vector<uint8_t> joined = mediatest::ReadFile(first);
  std::vector<uint8_t> tail = mediatest::ReadFile(second);
  joined.insert(joined.end(), tail.begin(), tail.end());

  Demuxed got = DemuxBytes(joined);
  EXPECT_EQ(got.end, kErrEndOfStream);
  std::vector<ProbedPacket> probed = mediatest::ProbePackets(first, error);
  std::vector<ProbedPacket> probed_tail = mediatest::ProbePackets(second, error);
  ASSERT_TRUE(error.empty()) << error;
  // The first part's units, then the second part's, by kind.
  for (bool video : {true, false}) {
    std::vector<Unit> units = OfKind(got.units, video);
    size_t first_count = 0;
    for (const ProbedPacket& p : probed) first_count += p.video == video;
    ASSERT_GT(units.size(), first_count);
    ExpectSameStream(std::vector<Unit>(units.begin(), units.begin() + first_count), probed, video);
    ExpectSameStream(std::vector<Unit>(units.begin() + first_count, units.end()), probed_tail, video);
  }
}

}  // namespace
}  // namespace lv::tsdemux
