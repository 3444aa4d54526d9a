// The node's own share of the sending latency: from the last transport
// packet of a unit, as FFmpeg would write it, to the whole FVEA packet on
// the far side of a loopback TCP connection. The source pipeline's pump
// runs as it does in production (256 KiB reader, demuxer, 32 KiB writer
// flushed per packet, Nagle off as Start sets it) over the
// transport stream named by LV_BENCH_TS, handed to it one unit's packets
// at a time; each iteration is one unit, timed by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "fvea/fvea.h"
#include "node/source.h"
#include "tsdemux/demuxer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lv::Clock;

// One step of the stream: the transport packets that complete one or more
// units, and how many FVEA packets the pump sends for them.
struct Step {
  size_t begin = 0, end = 0;  // byte range in the stream
  int packets = 0;
  bool video = false;  // a video unit completes here
};

struct Fixture {
  Bytes ts;
  std::vector<Step> steps;
  std::string error;
};

// Hands the demuxer one transport packet per read, so that the bytes read
// when a unit comes out are the bytes that completed it.
class PacketReader final : public lv::fvea::ByteReader {
 public:
  explicit PacketReader(const Bytes& ts) : ts_(ts) {}
  lv::Result<size_t> Read(std::span<uint8_t> out) override {
    const size_t n = std::min({out.size(), lv::tsdemux::kPacketSize, ts_.size() - pos_});
    std::memcpy(out.data(), ts_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Pos() const { return pos_; }

 private:
  const Bytes& ts_;
  size_t pos_ = 0;
};

const Fixture& Load() {
  static const Fixture kFixture = [] {
    Fixture f;
    const char* path = std::getenv("LV_BENCH_TS");
    if (!path) {
      f.error = "set LV_BENCH_TS to a transport stream (see BENCHMARKS.md)";
      return f;
    }
    std::ifstream in(path, std::ios::binary);
    f.ts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The pump's own rules, to know how many packets each step makes.
    PacketReader reader(f.ts);
    lv::tsdemux::Demuxer demuxer(reader);
    bool video_config = false, audio_config = false;
    size_t done = 0;
    for (;;) {
      lv::Result<lv::tsdemux::Unit> u = demuxer.ReadUnit();
      if (!u.ok()) break;
      int packets = 0;
      if (u->video) {
        if (!video_config && demuxer.sps() && demuxer.pps()) {
          video_config = true;
          ++packets;
        }
        if (video_config) ++packets;
      } else {
        const auto& c = demuxer.audio_config();
        if (!audio_config && c && !c->asc.empty()) {
          audio_config = true;
          ++packets;
        }
        if (audio_config) ++packets;
      }
      if (reader.Pos() == done && !f.steps.empty()) {
        f.steps.back().packets += packets;  // queued behind the previous unit
        f.steps.back().video = f.steps.back().video || u->video;
        continue;
      }
      f.steps.push_back({done, reader.Pos(), packets, u->video});
      done = reader.Pos();
    }
    if (!video_config) f.error = "no H.264 parameter sets in LV_BENCH_TS";
    return f;
  }();
  return kFixture;
}

// FFmpeg's standard output, written by the benchmark a step at a time.
class Feed final : public lv::fvea::ByteReader {
 public:
  lv::Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || pos_ < data_.size(); });
    if (pos_ == data_.size()) return size_t{0};
    const size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Like a write into the pipe: the bytes are copied.
  void Write(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// The hub's side: counts whole packets as they arrive.
class Hub {
 public:
  class ConnReader final : public lv::fvea::ByteReader {
   public:
    explicit ConnReader(lv::net::TcpStream& conn) : conn_(conn) {}
    lv::Result<size_t> Read(std::span<uint8_t> out) override { return conn_.Read(out); }

   private:
    lv::net::TcpStream& conn_;
  };

  void Serve(lv::net::TcpStream conn) {
    ConnReader in(conn);
    if (!lv::fvea::ReadStreamHeader(in).ok()) return;
    lv::fvea::Reader reader(in);
    while (reader.ReadPacket().ok()) {
      std::lock_guard lock(mu_);
      ++received_;
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool WaitFor(int64_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || received_ >= count; });
    return received_ >= count;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t received_ = 0;
  bool ended_ = false;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BMTsToFveaOnSocket(benchmark::State& state) {
  const Fixture& f = Load();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  lv::log::Configure(lv::log::NodeStyle(), [](std::string_view) {});

  lv::Result<lv::net::TcpListener> listener = lv::net::TcpListener::Listen("127.0.0.1:0");
  if (!listener.ok()) return state.SkipWithError("cannot listen on loopback");
  const std::string address = listener->LocalEndpoint().ToString();
  lv::Result<lv::net::TcpStream> dialed =
      lv::net::TcpStream::Dial(lv::Context::Background(), address, std::chrono::seconds(5));
  lv::Result<lv::net::TcpStream> accepted = listener->Accept();
  if (!dialed.ok() || !accepted.ok()) return state.SkipWithError("cannot connect on loopback");
  (void)dialed->SetNoDelay(true);

  Hub hub;
  std::thread hub_thread([&] { hub.Serve(std::move(*accepted)); });
  Feed feed;
  lv::node::Input screen;
  screen.id = "screen:1";
  screen.width = 1920;
  screen.height = 1080;
  const lv::node::Options options{30, 6000000, 0, 0};
  lv::node::Source source({"", nullptr, address, "", "", options});
  std::thread pump([&] { source.PumpFrom(lv::Context::Background(), std::move(*dialed), feed, screen, options); });

  std::vector<double> all, video;
  size_t step = 0;
  int64_t expected = 0;
  for (auto _ : state) {
    if (step == f.steps.size()) {
      state.SkipWithError("the stream is shorter than the iterations");
      break;
    }
    const Step& s = f.steps[step++];
    expected += s.packets;
    const auto start = Clock::now();
    feed.Write(std::span<const uint8_t>(f.ts).subspan(s.begin, s.end - s.begin));
    if (!hub.WaitFor(expected)) {
      state.SkipWithError(source.Err().message().c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    all.push_back(seconds * 1e6);
    if (s.video) video.push_back(seconds * 1e6);
  }
  feed.Close();
  pump.join();
  hub_thread.join();
  state.counters["median_us"] = Percentile(all, 0.5);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["video_median_us"] = Percentile(video, 0.5);
  state.counters["video_p99_us"] = Percentile(video, 0.99);
  state.counters["video_max_us"] = Percentile(video, 1.0);
}
}  // namespace

// One pass over the fixture: one iteration per step.
int main(int argc, char** argv) {
  const Fixture& f = Load();
  benchmark::RegisterBenchmark("BMTsToFveaOnSocket", BMTsToFveaOnSocket)
      ->UseManualTime()
      ->Iterations(static_cast<benchmark::IterationCount>(std::max<size_t>(f.steps.size(), 1)))
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
