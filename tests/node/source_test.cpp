// The source pipeline against an in-process ingest stand-in on loopback:
// what reaches the hub (header, configuration first and once, keyframes,
// audio configuration), how each failure is named, and that FFmpeg never
// outlives the pipeline. The pump's rules run on hand-made transport
// streams; the process paths run Debian's real FFmpeg with the test-pattern
// backend, and a small stand-in program for the faults a real FFmpeg does
// not make on demand.
#include "node/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "control/ticket.h"
#include "fvea/fvea.h"
#include "node/backend.h"
#include "node/test_pattern.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "player_support.h"
#include "support/support.h"
#include "tsdemux/ts_builder.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;
using tsdemux::testing::AccessUnit;
using tsdemux::testing::AdtsFrame;
using tsdemux::testing::TsBuilder;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;

// What the stand-in has seen on its one connection.
struct Seen {
  bool accepted = false;
  std::optional<fvea::StreamHeader> header;
  std::vector<fvea::Packet> packets;
  std::vector<Clock::time_point> arrived;
  bool ended = false;  // the connection ended (or failed) after `packets`
  std::string ticket;  // what the preamble presented, when one was expected
};

// The hub's ingest port: accepts one connection and reads the FVEA stream
// from it, or holds it without reading.
class IngestStandIn {
 public:
  // With `ticketed`, the connection must open with a ticket preamble.
  explicit IngestStandIn(bool read = true, bool ticketed = false) : ticketed_(ticketed) {
    Result<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1:0");
    EXPECT_OK(listener);
    if (!listener) return;
    listener_ = std::move(*listener);
    address_ = listener_.LocalEndpoint().ToString();
    thread_ = std::thread([this, read] { Serve(read); });
  }
  ~IngestStandIn() {
    listener_.Close();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Close();
    }
    if (thread_.joinable()) thread_.join();
  }

  const std::string& Address() const { return address_; }

  // Waits until `ready` holds for what was seen, for at most `limit`.
  bool WaitFor(const std::function<bool(const Seen&)>& ready, Clock::duration limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ready(seen_); });
  }
  Seen Snapshot() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Error SendControl(uint8_t type, uint32_t value) {
    std::shared_ptr<net::TcpStream> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (!conn) return NewError("no connection");
    Bytes bytes;
    fvea::VectorWriter w(bytes);
    LV_TRY(fvea::WriteControl(w, {type, value}));
    return conn->WriteAll(bytes);
  }

 private:
  void Serve(bool read) {
    Result<net::TcpStream> accepted = listener_.Accept();
    if (!accepted) return;
    auto conn = std::make_shared<net::TcpStream>(std::move(*accepted));
    Update([&](Seen& s) { s.accepted = true; });
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
    }
    if (!read) return;
    fvea::ByteReaderOf in(*conn);
    if (ticketed_) {
      std::array<uint8_t, control::kMaxTicketPreambleSize> preamble{};
      const std::span<uint8_t> bytes(preamble);
      Result<size_t> length = NewError("連線在票券前中斷");
      if (!fvea::ReadFull(in, bytes.first(control::kTicketHeadSize))) {
        length = control::DecodeTicketHead(bytes.first(control::kTicketHeadSize));
      }
      if (!length || fvea::ReadFull(in, bytes.subspan(control::kTicketHeadSize, *length))) {
        Update([](Seen& s) { s.ended = true; });
        return;
      }
      Update([&](Seen& s) {
        s.ticket.assign(preamble.begin() + control::kTicketHeadSize,
                        preamble.begin() + control::kTicketHeadSize + *length);
      });
    }
    Result<fvea::StreamHeader> header = fvea::ReadStreamHeader(in);
    if (!header) {
      Update([](Seen& s) { s.ended = true; });
      return;
    }
    Update([&](Seen& s) { s.header = *header; });
    fvea::Reader reader(in);
    for (;;) {
      Result<fvea::PacketView> packet = reader.ReadPacket();
      if (!packet) break;
      Update([&](Seen& s) {
        // Enough for any test; the rest is read and dropped.
        if (s.packets.size() >= 20000) return;
        s.packets.push_back(packet->ToPacket());
        s.arrived.push_back(Clock::now());
      });
    }
    Update([](Seen& s) { s.ended = true; });
  }

  template <class Fn>
  void Update(Fn fn) {
    std::lock_guard lock(mu_);
    fn(seen_);
    cv_.notify_all();
  }

  const bool ticketed_;
  net::TcpListener listener_;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  std::shared_ptr<net::TcpStream> conn_;
};

// A capture backend whose fragments the test chooses; it records what the
// pipeline asked for.
class FakeCapture final : public Capture, public EffectiveOptionsCapture {
 public:
  std::vector<std::string> input_args;
  std::vector<std::string> encoder_args;
  Error input_err;
  std::function<Options(const Options&)> adjust;  // EffectiveOptions; none keeps them

  std::optional<Input> asked_video;
  std::optional<Input> asked_audio;
  std::optional<Options> asked_options;

  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options& options) override {
    asked_options = options;
    return encoder_args;
  }
  Result<std::vector<std::string>> InputArgs(const Input& video, const Input* audio, const Options&) override {
    asked_video = video;
    if (audio) asked_audio = *audio;
    if (input_err) return input_err;
    return input_args;
  }
  Result<std::vector<Input>> List(const Context&) override { return std::vector<Input>{}; }
  std::vector<std::string> Notes() override { return {}; }
  Options EffectiveOptions(const Input&, const Options& options) override { return adjust ? adjust(options) : options; }
};

// A backend whose inputs make something ready for FFmpeg (as the system
// sound's pipe and its capture): it counts where that went.
class PreparingCapture final : public Capture, public CommandPreparingCapture {
 public:
  Error encoder_err;
  int prepared = 0;
  int handed = 0;
  int discarded = 0;

  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override {
    if (encoder_err) return encoder_err;
    return std::vector<std::string>{"-c:v", "enc"};
  }
  Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
    ++prepared;
    return std::vector<std::string>{"-f", "x", "-i", "in"};
  }
  Result<std::vector<Input>> List(const Context&) override { return std::vector<Input>{}; }
  std::vector<std::string> Notes() override { return {}; }
  void PrepareCommand(proc::Command&, const Input&) override { ++handed; }
  void DiscardPrepared() override { ++discarded; }
};

// The test-pattern backend with the test's own encoder arguments.
class PatternWithEncoder final : public Capture {
 public:
  PatternWithEncoder(std::string ffmpeg, std::vector<std::string> encoder)
      : pattern_(std::move(ffmpeg)), encoder_(std::move(encoder)) {}
  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override { return encoder_; }
  Result<std::vector<std::string>> InputArgs(const Input& video, const Input* audio, const Options& options) override {
    return pattern_.InputArgs(video, audio, options);
  }
  Result<std::vector<Input>> List(const Context& ctx) override { return pattern_.List(ctx); }
  std::vector<std::string> Notes() override { return {}; }

 private:
  TestPatternCapture pattern_;
  std::vector<std::string> encoder_;
};

Input Screen(std::string id, bool primary = false, int width = 1280, int height = 720) {
  Input in;
  in.id = std::move(id);
  in.kind = std::string(kKindScreen);
  in.name = "螢幕 " + in.id;
  in.width = width;
  in.height = height;
  in.primary = primary;
  return in;
}

Input Audio(std::string id, bool loopback = false) {
  Input in;
  in.id = std::move(id);
  in.kind = std::string(kKindAudio);
  in.name = "聲音 " + in.id;
  in.loopback = loopback;
  return in;
}

// An address where nothing listens.
std::string ClosedAddress() {
  Result<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1:0");
  if (!listener) return "127.0.0.1:1";
  std::string address = listener->LocalEndpoint().ToString();
  listener->Close();
  return address;
}

using playertest::ProcessGone;

std::string FfmpegOrEmpty() {
#ifdef _WIN32
  return "";  // Debian's FFmpeg is a Linux program; the Windows test uses its own
#else
  Result<std::string> found = sys::LookPath("ffmpeg");
  return found ? *found : "";
#endif
}

#define SKIP_WITHOUT_FFMPEG(path)           \
  const std::string path = FfmpegOrEmpty(); \
  if (path.empty()) GTEST_SKIP() << "SKIPPED: no ffmpeg on the search path here"

std::string FakeFfmpeg() {
  return lv::testing::TestProgramDir() + "/source_fake_ffmpeg" + std::string(sys::kExeSuffix);
}

// ---------------------------------------------------------------------------
// Ring log and operator advice

TEST(RingLogTest, LastPicksTheMostTellingLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // oldest first
    std::string want;
  };
  const Case cases[] = {
      {"nothing written", {}, std::string(kNoFfmpegError)},
      {"no error: the newest line", {"frame=1", "frame=2"}, "frame=2"},
      {"the newest error line", {"Error one", "Error two", "frame=3"}, "Error two"},
      {"a permission line counts", {"Permission denied", "frame=3"}, "Permission denied"},
      {"only output-opening failures: the newest of them",
       {"Error opening output file a", "frame", "Error opening output file b", "Conversion failed!"},
       "Error opening output file b"},
      {"an older real error wins over a newer output-opening failure",
       {"[gdigrab] Error 5 grabbing", "Error opening output file pipe:1", "Conversion failed!"},
       "[gdigrab] Error 5 grabbing"},
      {"case-sensitive", {"ERROR shouting", "PERMISSION", "plain"}, "plain"},
  };
  for (const Case& c : cases) {
    RingLog log;
    for (const std::string& line : c.lines) log.Add(line);
    EXPECT_EQ(log.Last(), c.want) << c.name;
  }
}

TEST(RingLogTest, KeepsOnlyTheNewestForty) {
  RingLog log;
  log.Add("Error at the very start");
  for (int i = 0; i < 40; ++i) log.Add(Sprintf("line %d", i));
  // The error line has been pushed out, so nothing mentions an error.
  EXPECT_EQ(log.Last(), "line 39");
  log.Add("Error now");
  for (int i = 0; i < 39; ++i) log.Add(Sprintf("after %d", i));
  EXPECT_EQ(log.Last(), "Error now");
  log.Add("one more");
  EXPECT_EQ(log.Last(), "one more");
}

TEST(ExplainCaptureErrorTest, AdviceForKnownCauses) {
  const std::string desktop =
      "這台 Windows 目前沒有可擷取的桌面（尚未登入、畫面已鎖定或遠端連線已中斷）。請在這台電腦登入並解鎖，程式會自動重試";
  const std::string mac =
      "macOS 尚未允許 Lumenvale 錄製螢幕。請到「系統設定 → 隱私權與安全性 → 螢幕與系統音訊錄製」勾選 Lumenvale "
      "後重新開啟";
  const std::string missing = "找不到 ffmpeg，請重新安裝 Lumenvale";
  struct Case {
    std::string text;
    std::string advice;  // empty: the text comes back unchanged
  };
  const Case cases[] = {
      {"ffmpeg 結束了（[gdigrab] Failed To CAPTURE image (error 5)）", desktop},
      {"ffmpeg 結束了（[Parsed_ddagrab_0] DDAGRAB ... Error 5 from AcquireNextFrame）", desktop},
      {"ffmpeg 結束了（[Parsed_ddagrab_0] Error 6）", ""},
      {"failed to capture image; operation not permitted", desktop},
      {"Operation not permitted", mac},
      {"You are NOT AUTHORIZED", mac},
      {"Screen Recording is off", mac},
      {"ffmpeg 起不來：posix_spawn /opt/ffmpeg: No such file or directory", missing},
      {"open /tmp/x: no such file or directory", ""},
      {"連不上 Hub 的接入埠 10.0.0.1:40000：connection refused", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.advice.empty() ? c.text : c.advice + "（" + c.text + "）";
    EXPECT_EQ(ExplainCaptureError(c.text), want) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Choosing the inputs, and the failures of Start

TEST(SourceStartTest, ResolvesInputsOrNamesTheMissingOne) {
  const std::vector<Input> classroom = {Screen("screen:1", true), Screen("screen:2"), Audio("audio:1"),
                                        Audio("audio:system", true)};
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::string video_id, audio_id;
    std::string want_err;  // "" when the start gets as far as the network
    std::string want_video = "", want_audio = "";
  };
  const Case cases[] = {
      {"defaults: the projector and the system sound", classroom, "", "", "", "screen:2", "audio:system"},
      {"a named screen, default sound", classroom, "screen:1", "", "", "screen:1", "audio:system"},
      {"a named microphone", classroom, "", "audio:1", "", "screen:2", "audio:1"},
      {"a missing screen", classroom, "screen:9", "", "指定的視訊輸入 screen:9 現在不存在（投影還沒開始？）"},
      {"a missing microphone", classroom, "", "audio:7", "指定的音訊輸入 audio:7 現在不存在"},
      {"no picture at all", {Audio("audio:1")}, "", "", "這台機器沒有任何可以擷取的畫面來源"},
      {"a screen without sound", {Screen("screen:1", true)}, "", "", "", "screen:1", ""},
  };
  const std::string closed = ClosedAddress();
  for (const Case& c : cases) {
    FakeCapture cap;
    Source source({"ffmpeg", &cap, closed, c.video_id, c.audio_id, {30, 6000000, 0, 0}});
    Error err = source.Start(Context::Background(), c.inputs);
    ASSERT_TRUE(err) << c.name;
    if (!c.want_err.empty()) {
      EXPECT_EQ(err.message(), c.want_err) << c.name;
      EXPECT_FALSE(cap.asked_video) << c.name << ": the backend must not be asked";
      continue;
    }
    EXPECT_EQ(err.message().rfind("連不上 Hub 的接入埠 " + closed + "：", 0), 0u) << c.name << ": " << err.message();
    ASSERT_TRUE(cap.asked_video) << c.name;
    EXPECT_EQ(cap.asked_video->id, c.want_video) << c.name;
    EXPECT_EQ(cap.asked_audio ? cap.asked_audio->id : "", c.want_audio) << c.name;
    EXPECT_FALSE(source.Running());
    source.Stop();
  }
}

TEST(SourceStartTest, BackendAdjustsOptionsAndBuildsTheCommandInOrder) {
  FakeCapture cap;
  cap.adjust = [](Options o) {
    o.fps = 15;
    return o;
  };
  cap.input_args = {"-f", "x", "-i", "in"};
  cap.encoder_args = {"-c:v", "enc"};
  Source source({"/no/such/dir/ffmpeg", &cap, ClosedAddress(), "", "", {30, 6000000, 0, 0}});
  EXPECT_TRUE(source.Start(Context::Background(), {Screen("screen:1")}));
  ASSERT_TRUE(cap.asked_options);
  EXPECT_EQ(cap.asked_options->fps, 15);
  const std::vector<std::string> want = {"-hide_banner",
                                         "-loglevel",
                                         "warning",
                                         "-nostdin",
                                         "-f",
                                         "x",
                                         "-i",
                                         "in",
                                         "-c:v",
                                         "enc",
                                         "-c:a",
                                         "aac",
                                         "-b:a",
                                         "128k",
                                         "-ar",
                                         "48000",
                                         "-f",
                                         "mpegts",
                                         "-omit_video_pes_length",
                                         "0",
                                         "-muxdelay",
                                         "0",
                                         "-muxpreload",
                                         "0",
                                         "-flush_packets",
                                         "1",
                                         "pipe:1"};
  EXPECT_EQ(source.CommandArgs(), want);

  FakeCapture failing;
  failing.input_err = NewError("node: screen:1 不是視訊來源");
  Source refused({"ffmpeg", &failing, ClosedAddress(), "", "", {}});
  EXPECT_EQ(refused.Start(Context::Background(), {Screen("screen:1")}).message(), "node: screen:1 不是視訊來源");
}

// A start that fails after the inputs were made ready leaves nothing of
// them behind: a capture nobody reads would hold the sound device for good.
TEST(SourceStartTest, WhatTheInputsMadeReadyGoesToFFmpegOrAway) {
  IngestStandIn hub;
  struct Case {
    const char* name;
    Error encoder_err;
    std::string target;
    int handed;
    int discarded;
  };
  const Case cases[] = {
      {"no encoder", NewError("沒有編碼器"), hub.Address(), 0, 1},
      {"the hub refuses the connection", Error(), ClosedAddress(), 0, 1},
      // The command takes it and closes it, started or not.
      {"FFmpeg does not start", Error(), hub.Address(), 1, 0},
  };
  for (const Case& c : cases) {
    PreparingCapture cap;
    cap.encoder_err = c.encoder_err;
    Source source({"/no/such/dir/ffmpeg", &cap, c.target, "", "", {30, 6000000, 0, 0}});
    EXPECT_TRUE(source.Start(Context::Background(), {Screen("screen:1")})) << c.name;
    EXPECT_EQ(cap.prepared, 1) << c.name;
    EXPECT_EQ(cap.handed, c.handed) << c.name;
    EXPECT_EQ(cap.discarded, c.discarded) << c.name;
    source.Stop();
  }
}

TEST(SourceStartTest, FailuresCloseTheConnection) {
  IngestStandIn hub;
  FakeCapture cap;
  Source missing({"/no/such/dir/ffmpeg", &cap, hub.Address(), "", "", {30, 6000000, 0, 0}});
  Error err = missing.Start(Context::Background(), {Screen("screen:1")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("ffmpeg 起不來：", 0), 0u) << err.message();
#ifndef _WIN32
  // What the operator reads: the advice, then the text. (Windows names a
  // missing program in words of its own, which the advice does not know.)
  EXPECT_EQ(ExplainCaptureError(err.message()).rfind("找不到 ffmpeg，請重新安裝 Lumenvale（", 0), 0u)
      << ExplainCaptureError(err.message());
#endif
  // The connection that was opened is closed again, before any header.
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
  EXPECT_FALSE(hub.Snapshot().header);
  EXPECT_FALSE(missing.Running());
  missing.Stop();
  missing.Stop();
}

// ---------------------------------------------------------------------------
// The pump on hand-made transport streams

// A transport stream in pieces, each handed out by one read after the
// clock has been set to the piece's time, so that time passes as the
// output arrives.
class PacedReader final : public fvea::ByteReader {
 public:
  struct Piece {
    Clock::duration at;
    Bytes bytes;
  };
  PacedReader(std::vector<Piece> pieces, std::shared_ptr<std::atomic<Clock::rep>> clock)
      : pieces_(std::move(pieces)), clock_(std::move(clock)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    while (next_ < pieces_.size() && offset_ == pieces_[next_].bytes.size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) return size_t{0};
    const Piece& p = pieces_[next_];
    if (offset_ == 0) clock_->store(p.at.count());
    const size_t n = std::min(out.size(), p.bytes.size() - offset_);
    std::memcpy(out.data(), p.bytes.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::vector<Piece> pieces_;
  std::shared_ptr<std::atomic<Clock::rep>> clock_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

struct PumpRun {
  std::shared_ptr<std::atomic<Clock::rep>> clock = std::make_shared<std::atomic<Clock::rep>>(0);
  SourceTimings timings;
  PumpRun() {
    timings.now = [clock = clock] { return Clock::time_point(Clock::duration(clock->load())); };
  }
};

// Runs the pump over `output` into a fresh stand-in; returns what it saw
// once the stream has ended, and the pipeline's error.
struct PumpResult {
  Seen seen;
  Error err;
  int64_t bitrate = 0;
};
PumpResult RunPump(fvea::ByteReader& output, const Input& video, const Options& options, SourceTimings timings = {}) {
  IngestStandIn hub;
  PumpResult result;
  Result<net::TcpStream> conn = net::TcpStream::Dial(Context::Background(), hub.Address(), 5s);
  EXPECT_OK(conn);
  if (!conn) return result;
  Source source({"ffmpeg", nullptr, hub.Address(), "", "", options}, std::move(timings));
  source.PumpFrom(Context::Background(), std::move(*conn), output, video, options);
  EXPECT_FALSE(source.Running());
  EXPECT_TRUE(source.WaitDone(Context::Background()));
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
  result.seen = hub.Snapshot();
  result.err = source.Err();
  result.bitrate = source.Bitrate();
  return result;
}

Bytes Program(TsBuilder& ts, bool video, bool audio) {
  ts.Pat({{1, 0x1000}});
  std::vector<std::pair<uint8_t, uint16_t>> streams;
  if (video) streams.push_back({0x1B, kVideoPid});
  if (audio) streams.push_back({0x0F, kAudioPid});
  ts.Pmt(0x1000, streams);
  return ts.bytes;
}

// Media units here span several transport packets: the demuxer hands a
// unit on when its last packet arrives, while one that fits in a single
// packet waits for the next unit of its stream.
constexpr size_t kSlice = 400;

Bytes AudioFrames(int count, size_t body = kSlice) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes f = AdtsFrame(body);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

const Input kScreen = Screen("screen:1", false, 1280, 720);

TEST(SourcePumpTest, ConfigurationFirstAndOnceThenMedia) {
  TsBuilder ts;
  Program(ts, true, true);
  ts.Pes(kVideoPid, 90000, AccessUnit({9, 1}, kSlice));  // before any parameter set: dropped
  ts.Pes(kVideoPid, 93000, AccessUnit({9, 7, 8, 5}, kSlice));
  ts.Pes(kAudioPid, 93000, AudioFrames(2), true, 0xC0);
  ts.Pes(kVideoPid, 96000, AccessUnit({9, 7, 8, 1}, kSlice));  // repeated parameter sets: no second configuration
  fvea::MemoryReader output(ts.bytes, 1000);
  PumpResult r = RunPump(output, kScreen, {25, 0, 0, 0});

  ASSERT_TRUE(r.seen.header);
  EXPECT_EQ(r.seen.header->width, 1280);
  EXPECT_EQ(r.seen.header->height, 720);
  EXPECT_EQ(r.seen.header->fps, 25);
  struct Want {
    uint8_t flags;
    uint64_t pts;
  };
  const Want want[] = {{0x01, 1033333}, {0x02, 1033333},         {0x09, 1033333},
                       {0x08, 1033333}, {0x08, 1033333 + 21333}, {0x00, 1066666}};
  ASSERT_EQ(r.seen.packets.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.seen.packets[i].flags, want[i].flags) << i;
    EXPECT_EQ(r.seen.packets[i].pts, want[i].pts) << i;
  }
  const Bytes au = AccessUnit({9, 7, 8, 5}, kSlice);
  EXPECT_EQ(r.seen.packets[1].data, au);
  // Annex B SPS and PPS as the demuxer found them.
  const Bytes config = r.seen.packets[0].data;
  ASSERT_GE(config.size(), 8u);
  EXPECT_EQ(Bytes(config.begin(), config.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
  // 48 kHz little-endian, two channels, a 2-byte AAC-LC configuration.
  EXPECT_EQ(r.seen.packets[2].data, (Bytes{0x80, 0xBB, 0x00, 0x00, 2, 2, 0x11, 0x90}));
  EXPECT_EQ(r.seen.packets[3].data.size(), kSlice);
  EXPECT_EQ(r.err.message(), "ffmpeg 結束了（沒有 ffmpeg 的錯誤訊息）");
}

TEST(SourcePumpTest, HeaderStatesAnEvenKnownPictureSize) {
  struct Case {
    const char* name;
    Options options;
    int input_width, input_height;
    int want_width, want_height;  // 0: the pipeline ends without a header
  };
  const Case cases[] = {
      {"1921 wide is announced as 1920", {30, 0, 1921, 1081}, 0, 0, 1920, 1080},
      {"native size when none is requested", {30, 0, 0, 0}, 1281, 721, 1280, 720},
      {"the largest side a header can state", {30, 0, 65535, 65535}, 0, 0, 65534, 65534},
      {"a requested width without a height", {30, 0, 1920, 0}, 1920, 1080, 0, 0},
      {"no size anywhere", {30, 0, 0, 0}, 0, 0, 0, 0},
      {"a side that becomes 0 as a 16-bit number", {30, 0, 65537, 720}, 0, 0, 0, 0},
      {"a one-pixel side rounds down to 0", {30, 0, 0, 0}, 1, 720, 0, 0},
  };
  for (const Case& c : cases) {
    fvea::MemoryReader output({});
    PumpResult r = RunPump(output, Screen("screen:1", false, c.input_width, c.input_height), c.options);
    if (c.want_width == 0) {
      EXPECT_FALSE(r.seen.header) << c.name;
      EXPECT_EQ(r.err.message(), "不知道擷取來源的解析度，無法送出串流表頭") << c.name;
      continue;
    }
    ASSERT_TRUE(r.seen.header) << c.name;
    EXPECT_EQ(r.seen.header->width, c.want_width) << c.name;
    EXPECT_EQ(r.seen.header->height, c.want_height) << c.name;
    EXPECT_EQ(r.seen.header->version, 4) << c.name;
    EXPECT_EQ(r.seen.header->codec, 1) << c.name;
  }
}

TEST(SourcePumpTest, SoundWithoutPictureEndsThePipeline) {
  const std::string audio_only = "畫面擷取中斷了（只剩聲音），重新啟動擷取（沒有 ffmpeg 的錯誤訊息）";
  const std::string ended = "ffmpeg 結束了（沒有 ffmpeg 的錯誤訊息）";
  struct Case {
    const char* name;
    bool video_at_start;
    std::vector<int> video_at;  // seconds
    int audio_until;            // audio once a second from 1 s to this
    std::string want;
    size_t want_audio;  // audio packets sent, configuration included
  };
  const Case cases[] = {
      {"sound alone for more than 5 s after the start", false, {}, 6, audio_only, 6},
      {"sound alone for exactly 5 s", false, {}, 5, ended, 6},
      {"picture every 2 s keeps it going", true, {0, 2, 4, 6, 8}, 9, ended, 10},
      {"picture that stops", true, {0, 1}, 8, audio_only, 7},
  };
  for (const Case& c : cases) {
    PumpRun run;
    run.timings.picture_loss = 5s;
    TsBuilder ts;
    std::vector<PacedReader::Piece> pieces;
    // The program and a first video unit (parameter sets included) at 0 s.
    Program(ts, c.video_at_start, true);
    pieces.push_back({0s, ts.bytes});
    auto add = [&](Clock::duration at, bool video) {
      ts.bytes.clear();
      if (video) {
        ts.Pes(kVideoPid, 90000, AccessUnit({7, 8, 5}, kSlice));
      } else {
        ts.Pes(kAudioPid, 90000, AudioFrames(1), true, 0xC0);
      }
      pieces.push_back({at, ts.bytes});
    };
    for (int s = 1; s <= std::max(c.audio_until, c.video_at.empty() ? 0 : c.video_at.back()); ++s) {
      for (int v : c.video_at) {
        if (v == s) add(std::chrono::seconds(s), true);
      }
      if (s <= c.audio_until) add(std::chrono::seconds(s), false);
    }
    if (!c.video_at.empty() && c.video_at.front() == 0) {
      // The first picture arrives with the program.
      ts.bytes.clear();
      ts.Pes(kVideoPid, 90000, AccessUnit({7, 8, 5}, kSlice));
      pieces[0].bytes.insert(pieces[0].bytes.end(), ts.bytes.begin(), ts.bytes.end());
    }
    PacedReader output(pieces, run.clock);
    PumpResult r = RunPump(output, kScreen, {30, 0, 0, 0}, run.timings);
    EXPECT_EQ(r.err.message(), c.want) << c.name;
    size_t audio = 0;
    for (const fvea::Packet& p : r.seen.packets) audio += p.IsAudio() ? 1 : 0;
    EXPECT_EQ(audio, c.want_audio) << c.name;
  }
}

TEST(SourcePumpTest, RateCountsPayloadBytesOverTheWindow) {
  PumpRun run;
  TsBuilder ts;
  Program(ts, true, false);
  ts.Pes(kVideoPid, 90000, AccessUnit({7, 8, 5}, 1000));
  std::vector<PacedReader::Piece> pieces{{0s, ts.bytes}};
  ts.bytes.clear();
  ts.Pes(kVideoPid, 93000, AccessUnit({1}, 2000));
  pieces.push_back({500ms, ts.bytes});
  ts.bytes.clear();
  ts.Pes(kVideoPid, 96000, AccessUnit({1}, 3000));
  pieces.push_back({2000ms, ts.bytes});
  PacedReader output(pieces, run.clock);
  PumpResult r = RunPump(output, kScreen, {30, 0, 0, 0}, run.timings);
  ASSERT_EQ(r.seen.packets.size(), 4u);
  size_t payload = 0;
  for (const fvea::Packet& p : r.seen.packets) payload += p.data.size();
  // Everything went out in one window of 2 s; packet headers do not count.
  EXPECT_EQ(r.bitrate, static_cast<int64_t>(payload * 8 / 2));
}

TEST(SourcePumpTest, OutputCutInsideAPacket) {
  TsBuilder ts;
  Program(ts, true, false);
  ts.Pes(kVideoPid, 90000, AccessUnit({7, 8, 5}, kSlice));
  ts.bytes.resize(ts.bytes.size() + 100, 0x47);
  fvea::MemoryReader output(ts.bytes);
  PumpResult r = RunPump(output, kScreen, {30, 0, 0, 0});
  EXPECT_EQ(r.err.message(), "讀 ffmpeg 輸出：tsdemux: 輸入在 TS 封包中間截斷（沒有 ffmpeg 的錯誤訊息）");
  EXPECT_TRUE(Is(r.err, tsdemux::kErrTruncated));
  EXPECT_EQ(r.seen.packets.size(), 2u);  // what came before the cut was sent
}

// An endless stream of large keyframes, made as it is read.
class FloodReader final : public fvea::ByteReader {
 public:
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (pending_.empty()) {
      if (++units_ > 100000) return size_t{0};  // bounded, should the test go wrong
      builder_.bytes.clear();
      if (units_ == 1) Program(builder_, true, false);
      builder_.Pes(kVideoPid, 90000 + units_ * 3000, AccessUnit({7, 8, 5}, 60000));
      pending_ = std::move(builder_.bytes);
      offset_ = 0;
    }
    const size_t n = std::min(out.size(), pending_.size() - offset_);
    std::memcpy(out.data(), pending_.data() + offset_, n);
    offset_ += n;
    if (offset_ == pending_.size()) pending_.clear();
    return n;
  }

 private:
  TsBuilder builder_;
  Bytes pending_;
  size_t offset_ = 0;
  uint64_t units_ = 0;
};

TEST(SourcePumpTest, HubThatStopsReadingEndsThePipeline) {
  IngestStandIn hub(/*read=*/false);
  Result<net::TcpStream> conn = net::TcpStream::Dial(Context::Background(), hub.Address(), 5s);
  ASSERT_OK(conn);
  SourceTimings timings;
  timings.write = 300ms;
  Source source({"ffmpeg", nullptr, hub.Address(), "", "", {}}, timings);
  FloodReader output;
  source.PumpFrom(Context::Background(), std::move(*conn), output, kScreen, {30, 0, 0, 0});
  EXPECT_TRUE(Is(source.Err(), net::kErrTimeout)) << source.Err().message();
  EXPECT_FALSE(source.Running());
}

// Hands out nothing until released, then ends.
class HeldReader final : public fvea::ByteReader {
 public:
  explicit HeldReader(Context release) : release_(std::move(release)) {}
  Result<size_t> Read(std::span<uint8_t>) override {
    release_.Wait();
    return size_t{0};
  }

 private:
  Context release_;
};

TEST(SourcePumpTest, ControlMessagesAreLoggedAndIgnoredWithinABudget) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  log::Configure(log::NodeStyle(), [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  auto count = [&](std::string_view text) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  const std::string idr = "Hub 要求 IDR，但這條管線只能等下一個自然的關鍵影格（最多 1 秒）";
  {
    IngestStandIn hub;
    Result<net::TcpStream> conn = net::TcpStream::Dial(Context::Background(), hub.Address(), 5s);
    ASSERT_OK(conn);
    PumpRun run;  // the clock stands still: everything falls in one window
    auto source = std::make_unique<Source>(SourceSpec{"ffmpeg", nullptr, hub.Address(), "", "", {}}, run.timings);
    CancelSource release;
    HeldReader output(release.context());
    std::thread pump([&] {
      source->PumpFrom(Context::Background(), std::move(*conn), output, kScreen, {30, 0, 0, 0});
    });
    // The pump's thread must be joined: no early return from here.
    EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.header.has_value(); }));
    EXPECT_OK(hub.SendControl(6, 0));
    EXPECT_OK(hub.SendControl(3, 70));
    // A flood of different messages within one window.
    for (uint32_t v = 0; v < 500; ++v) EXPECT_OK(hub.SendControl(4, v));
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return count(idr) == 1 && count("（型別 4 值 7）") == 1; }));
    }
    release.Cancel();
    pump.join();
    source.reset();  // every task of the pipeline has ended
  }
  log::Configure(log::NodeStyle());
  EXPECT_EQ(count("收到控制訊息（型別 3 值 70），這台沒有相機可以調"), 1u);
  // The budget of the window: the two lines above and eight of the flood.
  EXPECT_EQ(count("收到控制訊息（型別 4 "), static_cast<size_t>(kControlLogBudget) - 2);
  EXPECT_EQ(count("收到控制訊息"), static_cast<size_t>(kControlLogBudget) - 1);
}

// ---------------------------------------------------------------------------
// A child that misbehaves

TEST(SourceProcessTest, ChildWritingACutStreamAndAnError) {
  if (!fs::Stat(FakeFfmpeg()).ok()) GTEST_SKIP() << "SKIPPED: no " << FakeFfmpeg();
  lv::testing::TempDir dir;
  TsBuilder ts;
  Program(ts, true, false);
  ts.Pes(kVideoPid, 90000, AccessUnit({7, 8, 5}, kSlice));
  ts.bytes.resize(ts.bytes.size() + 100, 0x47);
  const std::string out = dir.File("cut.ts", std::string(ts.bytes.begin(), ts.bytes.end()));
  IngestStandIn hub;
  FakeCapture cap;
  cap.input_args = {"-fake-out", out, "-fake-err", "  [lavfi] Error while filtering: boom  ",
                    "-fake-err", "",  "-fake-err", "Conversion failed!"};
  Source source({FakeFfmpeg(), &cap, hub.Address(), "", "", {30, 0, 0, 0}});
  ASSERT_OK(source.Start(Context::Background(), {kScreen}));
  ASSERT_TRUE(source.WaitDone(Context::Background()));
  EXPECT_EQ(source.Err().message(),
            "讀 ffmpeg 輸出：tsdemux: 輸入在 TS 封包中間截斷（[lavfi] Error while filtering: boom）");
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
  EXPECT_EQ(hub.Snapshot().packets.size(), 2u);
  source.Stop();
}

// Given a ticket, the pipeline presents it before its stream; without one
// (the tests above) the stream comes first, as to a hub of before.
TEST(SourceProcessTest, PresentsItsTicketBeforeTheStream) {
  if (!fs::Stat(FakeFfmpeg()).ok()) GTEST_SKIP() << "SKIPPED: no " << FakeFfmpeg();
  lv::testing::TempDir dir;
  TsBuilder ts;
  Program(ts, true, false);
  ts.Pes(kVideoPid, 90000, AccessUnit({7, 8, 5}, kSlice));
  const std::string out = dir.File("one.ts", std::string(ts.bytes.begin(), ts.bytes.end()));
  IngestStandIn hub(/*read=*/true, /*ticketed=*/true);
  FakeCapture cap;
  cap.input_args = {"-fake-out", out};
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  Source source({FakeFfmpeg(), &cap, hub.Address(), "", "", {30, 0, 0, 0}, ticket});
  ASSERT_OK(source.Start(Context::Background(), {kScreen}));
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.header.has_value(); }));
  EXPECT_EQ(hub.Snapshot().ticket, ticket);
  source.Stop();
}

TEST(SourceProcessTest, EndlessErrorLineIsCut) {
  if (!fs::Stat(FakeFfmpeg()).ok()) GTEST_SKIP() << "SKIPPED: no " << FakeFfmpeg();
  IngestStandIn hub;
  FakeCapture cap;
  cap.input_args = {"-fake-err", "first", "-fake-flood", "8000000", "-fake-exit", "1"};
  Source source({FakeFfmpeg(), &cap, hub.Address(), "", "", {30, 0, 0, 0}});
  ASSERT_OK(source.Start(Context::Background(), {kScreen}));
  ASSERT_TRUE(source.WaitDone(Context::Background()));
  // Eight megabytes without a line end: the error names the line's start,
  // cut at the limit.
  const std::string want = "ffmpeg 結束了（Error " + std::string(kFfmpegLineLimit - 6, 'x') + "）";
  EXPECT_EQ(source.Err().message(), want);
  source.Stop();
}

// ---------------------------------------------------------------------------
// Debian's FFmpeg with the test pattern

TEST(SourceFfmpegTest, StreamsConfigurationKeyframesAndSoundThenStops) {
  SKIP_WITHOUT_FFMPEG(ffmpeg);
  IngestStandIn hub;
  TestPatternCapture cap(ffmpeg);
  ASSIGN_OR_FAIL(std::vector<Input> inputs, cap.List(Context::Background()));
  // A small picture keeps the encoder ahead of real time on a busy machine,
  // so that the rate measured is the rate asked for.
  constexpr int kBitrate = 1000000;
  Source source({ffmpeg, &cap, hub.Address(), "", "", {30, kBitrate, 640, 360}});
  ASSERT_OK(source.Start(Context::Background(), inputs));
  EXPECT_TRUE(source.Running());
  const int pid = source.FfmpegPid();
  EXPECT_GT(pid, 0);

  // Header, then the video configuration first; a keyframe within 2 s of it;
  // the audio configuration.
  ASSERT_TRUE(hub.WaitFor([](const Seen& s) {
    bool key = false, audio = false;
    for (const fvea::Packet& p : s.packets) {
      key = key || (p.IsVideo() && p.IsKeyframe());
      audio = audio || (p.IsAudio() && p.IsConfig());
    }
    return key && audio;
  }));
  Seen seen = hub.Snapshot();
  ASSERT_TRUE(seen.header);
  EXPECT_EQ(seen.header->width, 640);
  EXPECT_EQ(seen.header->height, 360);
  EXPECT_EQ(seen.header->fps, 30);
  ASSERT_FALSE(seen.packets.empty());
  EXPECT_EQ(seen.packets[0].flags, fvea::kFlagConfig);
  size_t configs = 0;
  for (size_t i = 0; i < seen.packets.size(); ++i) {
    const fvea::Packet& p = seen.packets[i];
    if (p.IsVideo() && p.IsConfig()) ++configs;
    if (p.IsVideo() && p.IsKeyframe()) {
      EXPECT_LE(seen.arrived[i] - seen.arrived[0], 2s);
      break;
    }
  }
  EXPECT_EQ(configs, 1u);
  for (const fvea::Packet& p : seen.packets) {
    if (p.IsAudio() && p.IsConfig()) {
      ASSERT_GE(p.data.size(), 6u);
      EXPECT_EQ(p.data[0] | p.data[1] << 8 | p.data[2] << 16 | p.data[3] << 24, 48000);
      EXPECT_EQ(p.data[4], 2);
      break;
    }
  }

  // The rate, measured over a second or more, is near the requested one
  // (video plus 128 kbit/s of sound); the first window, with the start-up
  // and the first keyframe, is left out.
  ASSERT_TRUE(hub.WaitFor([](const Seen& s) { return s.arrived.back() - s.arrived.front() >= 3s; }, 30s));
  const int64_t rate = source.Bitrate();
  EXPECT_GT(rate, (kBitrate + 128000) / 2) << rate;
  EXPECT_LT(rate, (kBitrate + 128000) * 3 / 2) << rate;

  source.Stop();
  EXPECT_FALSE(source.Running());
  EXPECT_TRUE(source.Err().ok()) << source.Err().message();
  EXPECT_TRUE(ProcessGone(pid)) << "ffmpeg " << pid << " still exists after Stop";
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
  source.Stop();  // again: nothing left to do
}

TEST(SourceFfmpegTest, CancelledTokenKillsFfmpeg) {
  SKIP_WITHOUT_FFMPEG(ffmpeg);
  IngestStandIn hub;
  TestPatternCapture cap(ffmpeg);
  ASSIGN_OR_FAIL(std::vector<Input> inputs, cap.List(Context::Background()));
  CancelSource owner;
  Source source({ffmpeg, &cap, hub.Address(), "", "", {30, 1000000, 640, 360}});
  ASSERT_OK(source.Start(owner.context(), inputs));
  ASSERT_TRUE(hub.WaitFor([](const Seen& s) { return !s.packets.empty(); }));
  const int pid = source.FfmpegPid();
  owner.Cancel();
  EXPECT_TRUE(source.WaitDone(Context::Background()));
  EXPECT_FALSE(source.Running());
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
  source.Stop();
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(SourceFfmpegTest, FfmpegThatExitsAtOnceIsNamed) {
  SKIP_WITHOUT_FFMPEG(ffmpeg);
  IngestStandIn hub;
  PatternWithEncoder cap(ffmpeg, {"-c:v", "no_such_encoder"});
  ASSIGN_OR_FAIL(std::vector<Input> inputs, cap.List(Context::Background()));
  Source source({ffmpeg, &cap, hub.Address(), "", "", {30, 1000000, 0, 0}});
  ASSERT_OK(source.Start(Context::Background(), inputs));
  const int pid = source.FfmpegPid();
  ASSERT_TRUE(source.WaitDone(Context::Background()));
  EXPECT_FALSE(source.Running());
  EXPECT_EQ(source.Err().message(), "ffmpeg 結束了（Unknown encoder 'no_such_encoder'）");
  // Stop on a pipeline whose FFmpeg has already gone.
  source.Stop();
  EXPECT_TRUE(ProcessGone(pid));
  ASSERT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
  EXPECT_TRUE(hub.Snapshot().packets.empty());
}

// ---------------------------------------------------------------------------
// The Windows backend with a Windows FFmpeg (under Wine: the Xvfb screen)

#ifdef _WIN32
TEST(SourceWindowsTest, CapturesTheScreenIntoTheStandIn) {
  const std::optional<std::string> ffmpeg = sys::GetEnv("LV_WIN_FFMPEG");
  if (!ffmpeg || ffmpeg->empty()) {
    GTEST_SKIP() << "SKIPPED: LV_WIN_FFMPEG names no Windows FFmpeg (source_win_ffmpeg.cmake sets it)";
  }
  const Context bg = Context::Background();
  std::unique_ptr<Capture> cap = NewPlatformCapture({*ffmpeg, RunningX64OnARM64()});
  ASSIGN_OR_FAIL(std::vector<Input> inputs, cap->List(bg));
  IngestStandIn hub;
  Source source({*ffmpeg, cap.get(), hub.Address(), "", "", {30, 2000000, 0, 0}});
  ASSERT_OK(source.Start(bg, inputs));
  const bool keyframe = hub.WaitFor(
      [](const Seen& s) {
        for (const fvea::Packet& p : s.packets) {
          if (p.IsVideo() && p.IsKeyframe()) return true;
        }
        return s.ended;
      },
      240s);
  const Seen seen = hub.Snapshot();
  ASSERT_TRUE(keyframe && !seen.ended) << source.Err().message();
  ASSERT_TRUE(seen.header);
  // The screen is grabbed on the CPU here: at most 720p and 15 fps, even.
  EXPECT_GT(seen.header->width, 0);
  EXPECT_LE(seen.header->width, 1280);
  EXPECT_LE(seen.header->height, 720);
  EXPECT_EQ(seen.header->width % 2 + seen.header->height % 2, 0);
  EXPECT_EQ(seen.header->fps, 15);
  ASSERT_FALSE(seen.packets.empty());
  EXPECT_EQ(seen.packets[0].flags, fvea::kFlagConfig);
  const std::vector<std::string> args = source.CommandArgs();
  EXPECT_NE(std::find(args.begin(), args.end(), "gdigrab"), args.end());
  const int pid = source.FfmpegPid();
  ASSERT_NE(pid, 0);
  EXPECT_FALSE(ProcessGone(pid)) << "FFmpeg runs while the screen is sent";
  source.Stop();
  EXPECT_FALSE(source.Running());
  EXPECT_TRUE(ProcessGone(pid)) << "FFmpeg outlived the stop";
  EXPECT_TRUE(source.Err().ok()) << source.Err().message();
  EXPECT_TRUE(hub.WaitFor([](const Seen& s) { return s.ended; }));
}
#endif

}  // namespace
}  // namespace lv::node
