// The hub's fan-out on loopback: one 1080p30 6 Mbit/s source (sizes of a
// real stream: a 2-second keyframe-group, 128 kbit/s of audio) pushed in
// real time into a media plane that runs alone in a child process, and
// fanned out to N receivers in this process.
//
// Measured per N: the hub process's CPU time as a share of one core, the
// delay of each video packet from the source's write to a receiver's read
// (both processes read the same monotonic clock; the packet carries its
// send time as PTS), the same delay for keyframes alone (1 in 60 video
// packets: enough to make the 99th percentile on their own), and the
// hub's resident memory per receiver (against the same stream with no
// receiver). Last, what a flood of idle connections to both ports costs
// the hub in memory while a source streams.
//
//   hub_fanout_bench [seconds] [receivers...]     (default 10 s, 40 and 200)
//
// POSIX only (fork, /proc).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ticket.h"
#include "fvea/fvea.h"
#include "hub/media.h"
#include "platform/net.h"

namespace {

using namespace std::chrono_literals;
using lv::Clock;

constexpr int kFps = 30;
constexpr int kGroup = 2 * kFps;
constexpr size_t kKeyframeBytes = 120 * 1000;
// 6 Mbit/s in all: the keyframe's share spread over the group.
constexpr size_t kFrameBytes = (6000000 / 8 - kKeyframeBytes * kFps / kGroup) / kFps;
constexpr size_t kAudioBytes = 340;  // 128 kbit/s in 1024-sample frames at 48 kHz
constexpr double kAudioPerSecond = 48000.0 / 1024;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

class SocketWriter final : public lv::fvea::ByteWriter {
 public:
  explicit SocketWriter(lv::net::TcpStream& s) : s_(s) {}
  lv::Error Write(std::span<const uint8_t> data) override { return s_.WriteAll(data); }

 private:
  lv::net::TcpStream& s_;
};

class SocketReader final : public lv::fvea::ByteReader {
 public:
  explicit SocketReader(lv::net::TcpStream& s) : s_(s) {}
  lv::Result<size_t> Read(std::span<uint8_t> out) override { return s_.Read(out); }

 private:
  lv::net::TcpStream& s_;
};

// What the bench presents on the ingest and stream ports.
const std::string kSourceTicket = "bench-source-ticket-0000";
const std::string kReceiverTicket = "bench-receiver-ticket-00";

void Present(lv::net::TcpStream& stream, const std::string& ticket) {
  if (stream.WriteAll(lv::control::EncodeTicketPreamble(ticket))) std::abort();
}

// The child: a plane with one route; writes its ports to `report` and
// runs until `stop` reaches its end.
[[noreturn]] void RunHub(int report, int stop) {
  lv::hub::MediaOptions options;
  options.ports = {42200, 42399};
  options.bind_host = "127.0.0.1";
  options.max_receivers = 1024;
  options.max_receivers_per_address = 1024;
  options.max_receivers_per_ticket = 1024;
  options.max_unticketed = 1024;
  options.max_unticketed_per_address = 1024;
  auto plane = lv::hub::NewMediaPlane(options);
  if (!plane.ok()) _exit(1);
  auto ports = (*plane)->Open("bench", {});
  if (!ports.ok()) _exit(1);
  (*plane)->AllowSource("bench", "127.0.0.1", kSourceTicket);
  (*plane)->SetReceiverTickets("bench", {kReceiverTicket});
  const uint16_t both[2] = {ports->ingest, ports->stream};
  if (write(report, both, sizeof both) != sizeof both) _exit(1);
  char c;
  while (read(stop, &c, 1) > 0) {
  }
  plane->reset();
  _exit(0);
}

struct Hub {
  pid_t pid = -1;
  int stop = -1;
  uint16_t ingest = 0, stream = 0;
};

Hub StartHub() {
  int report[2], stop[2];
  if (pipe(report) != 0 || pipe(stop) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    close(stop[1]);
    RunHub(report[1], stop[0]);
  }
  close(report[1]);
  close(stop[0]);
  uint16_t both[2];
  if (read(report[0], both, sizeof both) != sizeof both) std::abort();
  close(report[0]);
  return Hub{pid, stop[1], both[0], both[1]};
}

void StopHub(Hub& hub) {
  close(hub.stop);
  int status = 0;
  waitpid(hub.pid, &status, 0);
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command name, which is in parentheses.
  std::string rest = line.substr(line.rfind(')') + 2);
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < rest.size()) {
    size_t end = rest.find(' ', at);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Pushes the stream in real time until `until`.
void Push(lv::net::TcpStream& s, Clock::time_point until, uint64_t& frame) {
  SocketWriter out(s);
  std::vector<uint8_t> payload(kKeyframeBytes, 0x5A);
  payload[0] = payload[1] = payload[2] = 0;
  payload[3] = 1;
  const std::vector<uint8_t> audio(kAudioBytes, 0x21);
  const Clock::time_point start = Clock::now();
  const uint64_t first = frame;
  double audio_due = 0;
  while (Clock::now() < until) {
    const Clock::time_point due = start + std::chrono::microseconds((frame - first) * 1000000 / kFps);
    std::this_thread::sleep_until(due);
    const bool key = frame % kGroup == 0;
    payload[4] = key ? 0x65 : 0x41;
    const size_t size = key ? kKeyframeBytes : kFrameBytes;
    if (lv::fvea::WritePacket(out, key ? lv::fvea::kFlagKeyframe : 0, NowMicros(),
                              std::span<const uint8_t>(payload).first(size))) {
      std::abort();
    }
    for (audio_due += kAudioPerSecond / kFps; audio_due >= 1; audio_due -= 1) {
      if (lv::fvea::WritePacket(out, lv::fvea::kFlagAudio, NowMicros(), audio)) std::abort();
    }
    ++frame;
  }
}

// The stream header and configuration packets of a 1080p30 source.
void WriteHeader(lv::net::TcpStream& s) {
  SocketWriter out(s);
  lv::fvea::StreamHeader header;
  header.width = 1920;
  header.height = 1080;
  header.fps = kFps;
  const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78};
  const std::vector<uint8_t> pps = {0x68, 0xeb, 0xe3, 0xcb};
  const std::vector<uint8_t> asc = {0x11, 0x90};
  if (lv::fvea::WriteStreamHeader(out, header) ||
      lv::fvea::WritePacket(out, lv::fvea::kFlagConfig, 0, lv::fvea::VideoConfigPayload(sps, pps)) ||
      lv::fvea::WritePacket(out, lv::fvea::kFlagConfig | lv::fvea::kFlagAudio, 0,
                            lv::fvea::AudioConfigPayload(48000, 2, asc))) {
    std::abort();
  }
}

struct Figures {
  double cpu_share = 0;
  int64_t median_us = 0, p99_us = 0;
  int64_t key_median_us = 0, key_p99_us = 0;
  double bytes_per_receiver = 0;
  size_t frames = 0;
};

Figures Run(int receivers, int seconds) {
  Hub hub = StartHub();
  auto source = lv::net::TcpStream::Dial(lv::Context::Background(), "127.0.0.1:" + std::to_string(hub.ingest), 5s);
  if (!source.ok()) std::abort();
  // As the node's source does: its writes are whole packets already.
  (void)source->SetNoDelay(true);
  Present(*source, kSourceTicket);
  WriteHeader(*source);
  // Keyframe requests from the hub are read and dropped.
  std::thread drain([&] {
    std::array<uint8_t, 64> buffer;
    while (true) {
      auto n = source->Read(buffer);
      if (!n.ok() || *n == 0) return;
    }
  });
  uint64_t frame = 0;
  // The stream alone, to weigh the receivers against.
  Push(*source, Clock::now() + 2s, frame);
  const size_t rss_alone = ResidentBytes(hub.pid);

  std::atomic<bool> measuring{false}, stop{false};
  std::mutex mu;
  std::vector<int64_t> delays, key_delays;
  std::vector<std::thread> readers;
  std::vector<lv::net::TcpStream> streams;
  for (int i = 0; i < receivers; ++i) {
    auto s = lv::net::TcpStream::Dial(lv::Context::Background(), "127.0.0.1:" + std::to_string(hub.stream), 5s);
    if (!s.ok()) std::abort();
    Present(*s, kReceiverTicket);
    streams.push_back(std::move(s).value());
  }
  for (int i = 0; i < receivers; ++i) {
    readers.emplace_back([&, i] {
      SocketReader socket(streams[i]);
      lv::fvea::BufferedReader in(socket, 256 * 1024);
      if (!lv::fvea::ReadStreamHeader(in).ok()) return;
      lv::fvea::Reader reader(in);
      std::vector<int64_t> mine, mine_key;
      while (!stop) {
        auto p = reader.ReadPacket();
        if (!p.ok()) break;
        if (measuring && p->IsVideo() && !p->IsConfig()) {
          const int64_t delay = NowMicros() - static_cast<int64_t>(p->pts);
          mine.push_back(delay);
          if (p->IsKeyframe()) mine_key.push_back(delay);
        }
      }
      std::lock_guard lock(mu);
      delays.insert(delays.end(), mine.begin(), mine.end());
      key_delays.insert(key_delays.end(), mine_key.begin(), mine_key.end());
    });
  }
  // Everyone settles on a keyframe, then the measured span.
  Push(*source, Clock::now() + 3s, frame);
  measuring = true;
  const double cpu_before = CpuSeconds(hub.pid);
  const Clock::time_point begin = Clock::now();
  const uint64_t first_measured = frame;
  Push(*source, begin + std::chrono::seconds(seconds), frame);
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = CpuSeconds(hub.pid) - cpu_before;
  const size_t rss = ResidentBytes(hub.pid);
  measuring = false;
  stop = true;
  for (auto& s : streams) s.Close();
  for (auto& t : readers) t.join();
  source->Close();
  drain.join();
  StopHub(hub);

  Figures f;
  f.cpu_share = cpu / wall;
  std::sort(delays.begin(), delays.end());
  if (!delays.empty()) {
    f.median_us = delays[delays.size() / 2];
    f.p99_us = delays[delays.size() * 99 / 100];
  }
  std::sort(key_delays.begin(), key_delays.end());
  if (!key_delays.empty()) {
    f.key_median_us = key_delays[key_delays.size() / 2];
    f.key_p99_us = key_delays[key_delays.size() * 99 / 100];
  }
  f.bytes_per_receiver = (static_cast<double>(rss) - static_cast<double>(rss_alone)) / receivers;
  f.frames = frame - first_measured;
  return f;
}

// The hub's resident memory before and after `count` connections to each
// of its ports that never send or read, with a source streaming throughout.
std::pair<size_t, size_t> IdleFlood(int count) {
  Hub hub = StartHub();
  auto source = lv::net::TcpStream::Dial(lv::Context::Background(), "127.0.0.1:" + std::to_string(hub.ingest), 5s);
  if (!source.ok()) std::abort();
  uint64_t frame = 0;
  Present(*source, kSourceTicket);
  WriteHeader(*source);
  Push(*source, Clock::now() + 1s, frame);
  const size_t before = ResidentBytes(hub.pid);
  std::vector<lv::net::TcpStream> idle;
  for (int i = 0; i < count; ++i) {
    for (uint16_t port : {hub.ingest, hub.stream}) {
      auto s = lv::net::TcpStream::Dial(lv::Context::Background(), "127.0.0.1:" + std::to_string(port), 5s);
      if (s.ok()) idle.push_back(std::move(s).value());
    }
  }
  Push(*source, Clock::now() + 2s, frame);
  const size_t after = ResidentBytes(hub.pid);
  idle.clear();
  source->Close();
  StopHub(hub);
  return {before, after};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {40, 200};
  std::printf("hub fan-out: 1080p30 6 Mbit/s (frames %zu B, keyframes %zu B every %d), %d s per run\n", kFrameBytes,
              kKeyframeBytes, kGroup, seconds);
  std::printf("%10s %12s %14s %14s %18s %14s %14s\n", "receivers", "hub CPU", "delay median", "delay p99",
              "memory/receiver", "key median", "key p99");
  for (int n : counts) {
    const Figures f = Run(n, seconds);
    std::printf("%10d %11.1f%% %11.2f ms %11.2f ms %14.0f KiB %11.2f ms %11.2f ms\n", n, 100 * f.cpu_share,
                f.median_us / 1000.0, f.p99_us / 1000.0, f.bytes_per_receiver / 1024, f.key_median_us / 1000.0,
                f.key_p99_us / 1000.0);
    std::fflush(stdout);
  }
  const auto [before, after] = IdleFlood(1000);
  std::printf("1000 idle connections to each port: hub memory %zu -> %zu KiB\n", before >> 10, after >> 10);
  return 0;
}
