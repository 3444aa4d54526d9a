// Demuxer, FVEA writer and reader, and muxer throughput on one core, over
// the transport stream named by LV_BENCH_TS (held in memory, so the
// figures are the code's own, without pipes or disks).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "fvea/fvea.h"
#include "preview/muxer.h"
#include "tsdemux/demuxer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Measures the media code one stage at a time, on input that is prepared once and kept in memory.
// Load reads the transport stream, demuxes it into packets and serialises those, so each benchmark
// starts from the form its stage takes in: raw bytes, packets or a finished FVEA stream. The
// benchmarks only read this shared fixture. Preparation errors are carried in its error field,
// which each benchmark checks before its loop.
struct Fixture {
  Bytes ts;
  std::vector<lv::fvea::Packet> packets;  // as a source sends them, configurations first
  Bytes fvea;                             // those packets as a stream
  // Media bytes of the kept units, without configurations; BMMux reports its throughput against
  // this.
  size_t payload_bytes = 0;
  std::string error;
};

const Fixture& Load() {
  // A function-local static is built on the first call alone, so later benchmarks reuse the same
  // data without demuxing again.
  static const Fixture kFixture = [] {
    Fixture f;
    const char* path = std::getenv("LV_BENCH_TS");
    if (!path) {
      f.error = "set LV_BENCH_TS to a transport stream (scripts/bench-media makes one)";
      return f;
    }
    std::ifstream in(path, std::ios::binary);
    f.ts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    lv::fvea::MemoryReader reader(f.ts);
    lv::tsdemux::Demuxer demuxer(reader);
    bool video_config = false, audio_config = false;
    for (;;) {
      lv::Result<lv::tsdemux::Unit> u = demuxer.ReadUnit();
      // The end of the stream and a demuxing error both stop here, and the units gathered so far
      // are kept.
      if (!u.ok()) break;
      // The parameter sets are known only once the demuxer has met them, so the configuration is
      // placed just ahead of the unit that came out with them.
      if (u->video && !video_config && demuxer.sps() && demuxer.pps()) {
        f.packets.push_back({0x01, u->pts, lv::fvea::VideoConfigPayload(*demuxer.sps(), *demuxer.pps())});
        video_config = true;
      }
      if (!u->video && !audio_config && demuxer.audio_config()) {
        const auto& c = *demuxer.audio_config();
        f.packets.push_back({0x09, u->pts, lv::fvea::AudioConfigPayload(c.sample_rate, c.channels, c.asc)});
        audio_config = true;
      }
      // Units that come before their own kind's configuration are dropped, so no media packet
      // precedes the one that describes it.
      if (u->video ? !video_config : !audio_config) continue;
      // The size must be taken before the next statement moves the data away.
      f.payload_bytes += u->data.size();
      f.packets.push_back({static_cast<uint8_t>(u->video ? (u->key ? 0x02 : 0x00) : 0x08), u->pts, std::move(u->data)});
    }
    // A file that could not be opened also ends here, as it yields no bytes and so no parameter
    // sets.
    if (!video_config) f.error = "no H.264 parameter sets in LV_BENCH_TS";
    lv::fvea::VectorWriter w(f.fvea);
    (void)lv::fvea::WriteStreamHeader(w, lv::fvea::StreamHeader{4, 1, 1920, 1080, 30});
    for (const auto& p : f.packets) (void)lv::fvea::WritePacket(w, p.flags, p.pts, p.data);
    return f;
  }();
  return kFixture;
}

void BMDemux(benchmark::State& state) {
  const Fixture& f = Load();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    lv::fvea::MemoryReader in(f.ts);
    lv::tsdemux::Demuxer demuxer(in);
    size_t units = 0;
    while (demuxer.ReadUnit().ok()) ++units;
    benchmark::DoNotOptimize(units);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.ts.size()));
}
BENCHMARK(BMDemux)->Unit(benchmark::kMillisecond);

void BMFveaWrite(benchmark::State& state) {
  const Fixture& f = Load();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  Bytes out;
  // Reserved for the whole stream, so the loop times the writing and not the vector's growth;
  // clear() keeps the capacity.
  out.reserve(f.fvea.size());
  for (auto _ : state) {
    out.clear();
    lv::fvea::VectorWriter w(out);
    for (const auto& p : f.packets) (void)lv::fvea::WritePacket(w, p.flags, p.pts, p.data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fvea.size()));
}
BENCHMARK(BMFveaWrite)->Unit(benchmark::kMillisecond);

void BMFveaRead(benchmark::State& state) {
  const Fixture& f = Load();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    lv::fvea::MemoryReader in(f.fvea);
    lv::fvea::BufferedReader buffered(in, 256 * 1024);
    (void)lv::fvea::ReadStreamHeader(buffered);
    // Packets start right behind the stream header, so that has to be consumed from the same
    // buffer first.
    lv::fvea::Reader reader(buffered);
    size_t bytes = 0;
    for (;;) {
      lv::Result<lv::fvea::PacketView> p = reader.ReadPacket();
      if (!p.ok()) break;
      bytes += p->data.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.fvea.size()));
}
BENCHMARK(BMFveaRead)->Unit(benchmark::kMillisecond);

// One batch per video frame, as the player flushes.
void BMMux(benchmark::State& state) {
  const Fixture& f = Load();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::optional<lv::preview::AudioConfig> audio;
  Bytes video_config;
  for (const auto& p : f.packets) {
    // The configurations are collected before timing starts; making the muxer from them is part of
    // each iteration.
    if (p.flags == 0x01) video_config = p.data;
    if (p.flags == 0x09) audio = *lv::preview::ParseAudioConfig(p.data);
  }
  for (auto _ : state) {
    lv::Result<lv::preview::Muxer> muxer =
        lv::preview::NewMuxer(lv::fvea::StreamHeader{4, 1, 1920, 1080, 30}, video_config, audio);
    size_t out = muxer->Init().size();
    size_t start = 0;
    for (size_t i = 0; i < f.packets.size(); ++i) {
      if (!f.packets[i].IsVideo() || f.packets[i].IsConfig()) continue;
      // The batch runs from just after the previous video frame through this one. With frames at
      // indexes 2 and 5, the second batch is 3 to 5 and takes in the audio between them.
      out += muxer->Packets(std::span<const lv::fvea::Packet>(f.packets).subspan(start, i + 1 - start)).size();
      start = i + 1;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload_bytes));
}
BENCHMARK(BMMux)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
