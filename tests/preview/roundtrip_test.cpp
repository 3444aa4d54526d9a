// Real FFmpeg output through the node's whole media path (demuxer, FVEA
// writer and reader, muxer) and back into FFmpeg, FFprobe and FFplay.
#include <gtest/gtest.h>

#include <set>

#include "fvea/fvea.h"
#include "media_tools.h"
#include "preview/muxer.h"
#include "support/support.h"
#include "tsdemux/demuxer.h"

namespace lv::preview {
namespace {

#define SKIP_WITHOUT(...)                                         \
  do {                                                            \
    std::string missing = mediatest::MissingTools({__VA_ARGS__}); \
    if (!missing.empty()) GTEST_SKIP() << missing;                \
  } while (false)

struct Converted {
  std::vector<uint8_t> mp4;
  std::vector<uint64_t> video_pts;  // of the units muxed, in order
  size_t audio_units = 0;
  size_t dropped_audio = 0;
};

// TS to FVEA as a source packs it (configurations first), leaving out the
// audio frames whose index is in `drop` to make gaps.
std::vector<uint8_t> ToFvea(const std::vector<uint8_t>& ts, const std::set<size_t>& drop) {
  std::vector<uint8_t> out;
  fvea::VectorWriter w(out);
  EXPECT_FALSE(fvea::WriteStreamHeader(w, fvea::StreamHeader{4, 1, 320, 240, 30}));
  fvea::MemoryReader in(ts);
  tsdemux::Demuxer d(in);
  bool video_config = false, audio_config = false;
  size_t audio_index = 0;
  for (;;) {
    Result<tsdemux::Unit> u = d.ReadUnit();
    if (!u.ok()) {
      EXPECT_EQ(u.error(), kErrEndOfStream);
      break;
    }
    if (u->video) {
      if (!video_config) {
        EXPECT_TRUE(d.sps() && d.pps());
        EXPECT_FALSE(fvea::WritePacket(w, 0x01, u->pts, fvea::VideoConfigPayload(*d.sps(), *d.pps())));
        video_config = true;
      }
      EXPECT_FALSE(fvea::WritePacket(w, u->key ? 0x02 : 0x00, u->pts, u->data));
    } else {
      if (!audio_config) {
        const tsdemux::AudioConfig& c = *d.audio_config();
        EXPECT_FALSE(fvea::WritePacket(
            w, 0x09, u->pts, fvea::AudioConfigPayload(c.sample_rate, static_cast<uint8_t>(c.channels), c.asc)));
        audio_config = true;
      }
      if (!drop.count(audio_index++)) {
        EXPECT_FALSE(fvea::WritePacket(w, 0x08, u->pts, u->data));
      }
    }
  }
  return out;
}

// FVEA to fragmented MP4 the way the player does it: configuration, then
// from the first keyframe on, a batch per video frame.
Converted ToMp4(const std::vector<uint8_t>& stream) {
  Converted c;
  fvea::MemoryReader in(stream, 1500);
  Result<fvea::StreamHeader> header = fvea::ReadStreamHeader(in);
  EXPECT_OK(header);
  fvea::Reader reader(in);
  std::vector<uint8_t> video_config;
  std::optional<AudioConfig> audio;
  std::optional<Muxer> muxer;
  std::vector<fvea::Packet> pending;
  for (;;) {
    Result<fvea::PacketView> p = reader.ReadPacket();
    if (!p.ok()) {
      EXPECT_EQ(p.error(), kErrEndOfStream);
      break;
    }
    if (p->IsConfig()) {
      if (p->IsAudio()) {
        Result<AudioConfig> a = ParseAudioConfig(p->data);
        EXPECT_OK(a);
        audio = *a;
      } else {
        video_config.assign(p->data.begin(), p->data.end());
      }
      continue;
    }
    if (!muxer) {
      if (!p->IsKeyframe()) continue;
      // The first keyframe is followed closely by the first audio frame
      // and its configuration; a fixed order keeps the test simple.
      Result<Muxer> m = NewMuxer(*header, video_config, audio ? audio : AudioConfig{48000, 2, {0x11, 0x90}});
      EXPECT_OK(m);
      muxer.emplace(std::move(*m));
      std::vector<uint8_t> init = muxer->Init();
      c.mp4.insert(c.mp4.end(), init.begin(), init.end());
    }
    if (p->IsVideo()) {
      c.video_pts.push_back(p->pts);
    } else {
      ++c.audio_units;
    }
    pending.push_back(p->ToPacket());
    if (p->IsVideo()) {
      std::vector<uint8_t> bytes = muxer->Packets(pending);
      c.mp4.insert(c.mp4.end(), bytes.begin(), bytes.end());
      pending.clear();
    }
  }
  if (muxer) {
    std::vector<uint8_t> bytes = muxer->Packets(pending);
    c.mp4.insert(c.mp4.end(), bytes.begin(), bytes.end());
  }
  return c;
}

struct Case {
  const char* name;
  std::vector<std::string> extra;
  int channels;
  std::set<size_t> drop_audio;  // frames left out to make gaps
};

TEST(RoundTripTest, FfmpegDecodesEveryFrameWithoutWarnings) {
  SKIP_WITHOUT("ffmpeg", "ffprobe");
  const Case cases[] = {
      {"pipeline", {}, 2, {}},
      {"pts-wrap", {"-output_ts_offset", "95443"}, 2, {}},
      {"mono", {}, 1, {}},
      // Gaps of three frames are filled with silent frames, which the
      // decoder must take like any other.
      {"pipeline", {}, 2, {40, 41, 42}},
      {"mono", {}, 1, {40, 41, 42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " with " << c.drop_audio.size() << " audio frames left out");
    std::string error;
    std::string ts = mediatest::MakeTs(c.name, c.extra, error, 3, c.channels);
    ASSERT_FALSE(ts.empty()) << error;
    std::vector<mediatest::ProbedPacket> probed = mediatest::ProbePackets(ts, error);
    ASSERT_TRUE(error.empty()) << error;
    size_t ts_video = 0, ts_audio = 0;
    for (const auto& p : probed) (p.video ? ts_video : ts_audio)++;

    Converted mp4 = ToMp4(ToFvea(mediatest::ReadFile(ts), c.drop_audio));
    ASSERT_EQ(mp4.video_pts.size(), ts_video);
    ASSERT_EQ(mp4.audio_units + c.drop_audio.size(), ts_audio);
    std::string path = mediatest::FixtureDir() + "/" + c.name + "-" + std::to_string(c.drop_audio.size()) + ".mp4";
    mediatest::WriteFile(path, mp4.mp4);

    mediatest::RunOptions from_file;
    from_file.stdin_file = path;
    mediatest::RunResult decode = mediatest::Run(
        {"ffmpeg", "-hide_banner", "-v", "warning", "-f", "mp4", "-i", "pipe:0", "-f", "null", "-"}, from_file);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");

    std::map<std::string, std::vector<int64_t>> frames = mediatest::ProbeFrames(path, "mp4", error);
    ASSERT_TRUE(error.empty()) << error;
    const std::vector<int64_t>& video = frames["video"];
    ASSERT_EQ(video.size(), ts_video);
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(static_cast<uint64_t>(video[i]), mp4.video_pts[i] - mp4.video_pts[0]) << "video frame " << i;
    }
    // Every audio frame muxed is decoded, on a gapless timeline: each
    // frame where the previous one ended. The first frames come slightly
    // before the first keyframe and are pushed back, so a gap is filled
    // with as many silent frames as bring the track back to its own times.
    std::vector<mediatest::ProbedPacket> muxed = mediatest::ProbePackets(path, error, "mp4");
    ASSERT_TRUE(error.empty()) << error;
    size_t muxed_audio = 0;
    for (const auto& p : muxed) muxed_audio += !p.video;
    EXPECT_GE(muxed_audio, mp4.audio_units);
    EXPECT_LE(muxed_audio, mp4.audio_units + c.drop_audio.size());
    if (c.drop_audio.empty()) {
      EXPECT_EQ(muxed_audio, ts_audio);
    }
    const std::vector<int64_t>& audio = frames["audio"];
    ASSERT_EQ(audio.size(), muxed_audio);
    for (size_t i = 0; i < audio.size(); ++i)
      EXPECT_EQ(audio[i], static_cast<int64_t>(i) * 21333) << "audio frame " << i;
  }
}

TEST(RoundTripTest, FfplayPlaysItUnderXvfb) {
  SKIP_WITHOUT("ffmpeg", "ffprobe", "ffplay", "Xvfb");
  std::string error;
  std::string ts = mediatest::MakeTs("pipeline", {}, error);
  ASSERT_FALSE(ts.empty()) << error;
  std::string path = mediatest::FixtureDir() + "/ffplay.mp4";
  mediatest::WriteFile(path, ToMp4(ToFvea(mediatest::ReadFile(ts), {})).mp4);

  mediatest::VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb did not start";
  mediatest::RunOptions options;
  options.stdin_file = path;
  options.env = {"DISPLAY=" + display.name(), "SDL_AUDIODRIVER=dummy"};
  options.timeout_seconds = 30;
  // The player's own low-latency reading options, three seconds of media.
  mediatest::RunResult play = mediatest::Run({"ffplay",     "-hide_banner", "-loglevel",
                                              "warning",    "-fflags",      "nobuffer",
                                              "-flags",     "low_delay",    "-analyzeduration",
                                              "0",          "-sync",        "ext",
                                              "-framedrop", "-infbuf",      "-fpsprobesize",
                                              "0",          "-autoexit",    "-x",
                                              "320",        "-y",           "240",
                                              "-f",         "mp4",          "-i",
                                              "pipe:0"},
                                             options);
  EXPECT_EQ(play.exit_code, 0) << play.err;
  EXPECT_EQ(play.err.find("rror"), std::string::npos) << play.err;
}

}  // namespace
}  // namespace lv::preview
