// The player's per-packet path over the transport stream named by
// LV_BENCH_TS: an FVEA packet read from the connection's buffer, through
// the live gate and the pending list, muxed and written into a real pipe
// whose reader (cat into /dev/null) stands for FFplay. Each iteration is
// one packet; the figures that matter are the latencies of the packets
// whose arrival sends a fragment (video frames), reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "fvea/fvea.h"
#include "node/player.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "preview/muxer.h"
#include "tsdemux/demuxer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Times how long a packet takes from the receive buffer into a player's input pipe. Load builds
// the FVEA stream once, Pass opens it and consumes everything up to the first usable key frame,
// and the benchmark then feeds the remaining packets one by one. When a pass runs out, a new one
// is opened outside the timed section. Only packets that caused output enter the latency figures.
struct Fixture {
  Bytes fvea;  // the stream as the hub sends it
  std::string error;
};

const Fixture& Load() {
  static const Fixture kFixture = [] {
    Fixture f;
    const char* path = std::getenv("LV_BENCH_TS");
    if (!path) {
      f.error = "set LV_BENCH_TS to a transport stream (scripts/bench-media makes one)";
      return f;
    }
    std::ifstream in(path, std::ios::binary);
    // Needed only while demuxing; the fixture keeps just the packets written from it.
    const Bytes ts{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    lv::fvea::MemoryReader reader(ts);
    lv::tsdemux::Demuxer demuxer(reader);
    lv::fvea::VectorWriter w(f.fvea);
    (void)lv::fvea::WriteStreamHeader(w, lv::fvea::StreamHeader{4, 1, 1920, 1080, 30});
    bool video_config = false, audio_config = false;
    for (;;) {
      lv::Result<lv::tsdemux::Unit> u = demuxer.ReadUnit();
      if (!u.ok()) break;
      if (u->video && !video_config && demuxer.sps() && demuxer.pps()) {
        (void)lv::fvea::WritePacket(w, 0x01, u->pts, lv::fvea::VideoConfigPayload(*demuxer.sps(), *demuxer.pps()));
        video_config = true;
      }
      if (!u->video && !audio_config && demuxer.audio_config()) {
        const auto& c = *demuxer.audio_config();
        (void)lv::fvea::WritePacket(w, 0x09, u->pts, lv::fvea::AudioConfigPayload(c.sample_rate, c.channels, c.asc));
        audio_config = true;
      }
      // Media is held back until its own configuration has been written, so a reader always meets
      // the configuration first.
      if (u->video ? !video_config : !audio_config) continue;
      (void)lv::fvea::WritePacket(w, u->video ? (u->key ? 0x02 : 0x00) : 0x08, u->pts, u->data);
    }
    if (!video_config) f.error = "no H.264 parameter sets in LV_BENCH_TS";
    return f;
  }();
  return kFixture;
}

// One pass over the stream, as one playback reads it after its pre-roll.
struct Pass {
  // Members are built in the order declared, so source exists before buffered takes it, and
  // buffered before reader does. Keep this order.
  lv::fvea::MemoryReader source;
  lv::fvea::BufferedReader buffered;
  lv::fvea::Reader reader;
  // Empty until Begin succeeds, because the muxer it needs can be made only from configurations
  // found in the stream.
  std::optional<lv::node::PlaybackFeed> feed;

  explicit Pass(const Bytes& stream) : source(stream), buffered(source, 262144), reader(buffered, 16384) {}

  // Returns an empty string on success, else the error's text. A stream with no usable key frame
  // ends with the error of the read that finds no more packets.
  std::string Begin() {
    lv::Result<lv::fvea::StreamHeader> header = lv::fvea::ReadStreamHeader(buffered);
    if (!header.ok()) return header.error().message();
    Bytes video_config, audio_config;
    for (;;) {
      lv::Result<lv::fvea::PacketView> p = reader.ReadPacket();
      if (!p.ok()) return p.error().message();
      if (p->IsConfig()) (p->IsAudio() ? audio_config : video_config).assign(p->data.begin(), p->data.end());
      // A key frame counts only once the video configuration is in hand; earlier media packets are
      // passed over.
      if (p->IsVideo() && p->IsKeyframe() && !p->IsConfig() && !video_config.empty()) {
        std::optional<lv::preview::AudioConfig> audio;
        // A missing or unreadable audio configuration is no failure: the pass goes on with video
        // alone.
        if (auto parsed = lv::preview::ParseAudioConfig(audio_config); parsed.ok()) audio = *parsed;
        lv::Result<lv::preview::Muxer> muxer = lv::preview::NewMuxer(*header, video_config, audio);
        if (!muxer.ok()) return muxer.error().message();
        feed.emplace(std::move(muxer).value(), audio.has_value(), lv::node::PlayerTimings{});
        feed->Begin(*p, lv::Clock::now());
        return "";
      }
    }
  }
};

void BMPacketToFFplayInput(benchmark::State& state) {
  const Fixture& f = Load();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  lv::Result<std::string> cat = lv::sys::LookPath("cat");
  if (!cat.ok()) return state.SkipWithError("no cat to read the pipe");
  lv::proc::Command command;
  command.program = *cat;
  command.stdin_stream = lv::proc::Stdio::Pipe();
  command.stdout_stream = lv::proc::Stdio::Null();
  lv::Result<lv::proc::Process> sink = lv::proc::Process::Start(command);
  if (!sink.ok()) return state.SkipWithError(sink.error().message().c_str());
  lv::proc::Pipe& input = sink->StdinPipe();

  // Made once, ahead of the loop, so that building the function object costs the timed part
  // nothing.
  const std::function<lv::Clock::time_point()> now = [] { return lv::Clock::now(); };
  std::unique_ptr<Pass> pass;
  std::vector<double> sent_us;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (!pass) {
      pass = std::make_unique<Pass>(f.fvea);
      // Opening the pass and handling its first key frame happen before start is taken, so neither
      // shows in the figures.
      if (std::string err = pass->Begin(); !err.empty()) return state.SkipWithError(err.c_str());
    }
    const lv::Clock::time_point start = lv::Clock::now();
    lv::Result<lv::fvea::PacketView> p = pass->reader.ReadPacket();
    if (!p.ok()) {
      // The pass is used up. This iteration reports zero time, as manual timing expects a value
      // from each one, and the next opens a fresh pass.
      pass.reset();
      state.SetIterationTime(0);
      continue;
    }
    (void)pass->feed->Add(*p, now);
    const std::span<const uint8_t> out = pass->feed->Flush();
    // An empty flush means the packet sent nothing, so the pipe is left alone.
    if (!out.empty() && input.WriteAll(out)) return state.SkipWithError("the pipe's reader went away");
    const double seconds = std::chrono::duration<double>(lv::Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (!out.empty()) {
      // Stored after the clock was read, so growth of the vector is not measured.
      sent_us.push_back(seconds * 1e6);
      bytes += static_cast<int64_t>(out.size());
    }
  }
  // Closing comes before waiting: cat exits at the end of its input and would otherwise keep Wait
  // blocked.
  input.Close();
  (void)sink->Wait();
  // Without a sample the indexing below would reach into an empty vector.
  if (sent_us.empty()) return;
  std::sort(sent_us.begin(), sent_us.end());
  state.counters["fragments"] = static_cast<double>(sent_us.size());
  state.counters["median_us"] = sent_us[sent_us.size() / 2];
  // With 200 samples this takes index 198; the division keeps the index below the size for any
  // count.
  state.counters["p99_us"] = sent_us[sent_us.size() * 99 / 100];
  state.counters["max_us"] = sent_us.back();
  state.SetBytesProcessed(bytes);
}
// The count is fixed at 20000 packets, including the zero-time iterations that end a pass.
BENCHMARK(BMPacketToFFplayInput)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
