// FFmpeg as the source node of the latency benchmark sees it (its
// -ffmpeg): the real FFmpeg (LV_LATENCY_FFMPEG) with the node's own
// arguments, except that the node's generated test picture is replaced by
// a live feed whose every frame carries its capture time (stamp.h).
//
//   - The picture: FFmpeg's own test pattern (testsrc2) at the size the
//     broadcast asks for, rendered ahead by a second FFmpeg, stamped and
//     handed over at its frame time, paced by lv::Clock: the moment of the
//     stamp is the moment of capture. The node's scaling to the broadcast's
//     size (-s) then has nothing to do, as with a screen of that size.
//     LV_LATENCY_PICTURE=noisy adds moving noise (as the media benchmarks'
//     fixtures do), for key frames larger than the pattern's.
//   - The sound (LV_LATENCY_AUDIO): "live" (the default) is a 440 Hz tone
//     handed over every 10 ms on the same clock, read as 16-bit stereo
//     from a FIFO with the input options of the node's system sound on
//     Windows; "none" leaves the sound out, to show what waiting for it
//     costs the picture; "node" keeps the node's own generated tone.
//     FFmpeg holds the picture until the sound has caught up with it; the
//     two live inputs run on one clock, so that this wait is the one two
//     capture devices would cause. The node's generated tone starts on
//     FFmpeg's own clock instead, at a moment this program cannot see, so
//     the wait would change from run to run.
//   - The output: the transport stream is passed to the node as it comes,
//     and the end of every video PES is noted on the way (ts_watch.h).
//
// Records, in LV_LATENCY_DIR, named with this process's id:
//   source-args.<pid>.txt  the node's arguments and the ones FFmpeg got
//   capture.<pid>.log      "frame capture_us handed_us" per frame
//   encoder.<pid>.log      "pts90 first_us last_us bytes bounded" per frame
//
// Any other use (no test pattern among the arguments) runs the real FFmpeg
// with the arguments as they are. POSIX only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "record.h"
#include "stamp.h"
#include "ts_watch.h"

namespace lv::latency {
namespace {

using namespace std::chrono_literals;

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// A system-sound device's period: what each hand-over of sound holds.
constexpr int kAudioChunkFrames = kSampleRate / 100;
constexpr double kToneHz = 440;
constexpr size_t kRelayBuffer = 256 * 1024;
// How long FFmpeg may take to open the sound's FIFO.
constexpr auto kFifoOpenLimit = 20s;

enum class AudioFeed { kLive, kNone, kNode };

Result<AudioFeed> AudioFeedFromEnv() {
  const std::string value = sys::GetEnv("LV_LATENCY_AUDIO").value_or("");
  if (value.empty() || value == "live") return AudioFeed::kLive;
  if (value == "none") return AudioFeed::kNone;
  if (value == "node") return AudioFeed::kNode;
  return Errorf("latency: LV_LATENCY_AUDIO=%s is none of live, none, node", value);
}

// What the encoding FFmpeg is given, and the picture it is fed.
struct Plan {
  std::vector<std::string> args;
  int width = 0;
  int height = 0;
  int fps = 0;
  bool live_audio = false;
  std::string scene;  // the picture source's filter
};

// The index of the "-i" whose value starts with `prefix`, if any.
std::optional<size_t> InputIndex(const std::vector<std::string>& args, std::string_view prefix) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i" && args[i + 1].starts_with(prefix)) return i;
  }
  return std::nullopt;
}

// Where the input at `i` begins: its "-f lavfi" and "-re" go with it.
size_t GroupStart(const std::vector<std::string>& args, size_t i) {
  size_t start = i;
  if (start >= 2 && args[start - 2] == "-f" && args[start - 1] == "lavfi") start -= 2;
  if (start >= 1 && args[start - 1] == "-re") start -= 1;
  return start;
}

// Replaces the input at `i` (with its group) by `input`.
void ReplaceInput(std::vector<std::string>& args, size_t i, const std::vector<std::string>& input) {
  const size_t start = GroupStart(args, i);
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(start), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(start), input.begin(), input.end());
}

// The plan for the node's source arguments; nullopt when they hold no
// test pattern (another use of FFmpeg, left alone).
std::optional<Plan> PlanEncoder(std::vector<std::string> args, AudioFeed feed, const std::string& fifo) {
  const std::optional<size_t> video = InputIndex(args, "testsrc2=");
  if (!video) return std::nullopt;
  Plan plan;
  if (std::sscanf(args[*video + 1].c_str(), "testsrc2=size=%dx%d:rate=%d", &plan.width, &plan.height, &plan.fps) != 3) {
    plan.width = 1280, plan.height = 720, plan.fps = 30;
  }
  for (size_t i = *video + 2; i + 1 < args.size(); ++i) {
    if (args[i] == "-s") std::sscanf(args[i + 1].c_str(), "%dx%d", &plan.width, &plan.height);
    if (args[i] == "-r") plan.fps = std::atoi(args[i + 1].c_str());
  }
  if (plan.fps <= 0) plan.fps = 30;
  plan.scene = Sprintf("testsrc2=size=%dx%d:rate=%d", plan.width, plan.height, plan.fps);
  if (sys::GetEnv("LV_LATENCY_PICTURE").value_or("") == "noisy") plan.scene += ",noise=alls=12:allf=t";
  ReplaceInput(args, *video,
               {"-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", Sprintf("%dx%d", plan.width, plan.height),
                "-framerate", std::to_string(plan.fps), "-i", "pipe:0"});
  if (const std::optional<size_t> audio = InputIndex(args, "sine="); audio && feed != AudioFeed::kNode) {
    if (feed == AudioFeed::kLive) {
      ReplaceInput(args, *audio,
                   {"-probesize", "32", "-analyzeduration", "0", "-fflags", "nobuffer", "-f", "s16le", "-ar",
                    std::to_string(kSampleRate), "-ac", std::to_string(kChannels), "-i", fifo});
      plan.live_audio = true;
    } else {
      ReplaceInput(args, *audio, {});
    }
  }
  plan.args = std::move(args);
  return plan;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += (out.empty() ? "" : " ") + arg;
  return out;
}

Error ReadFull(proc::Pipe& pipe, std::span<uint8_t> out) {
  while (!out.empty()) {
    LV_ASSIGN_OR_RETURN(size_t n, pipe.Read(out));
    if (n == 0) return NewError("latency: the picture source ended");
    out = out.subspan(n);
  }
  return {};
}

Error WriteFd(int fd, std::span<const uint8_t> data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys::LastError("write", std::string(what));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// The moment of the first frame, on which picture and sound both run. It
// is set once the first picture is at hand: frames due before then would
// reach FFmpeg in a burst and queue there, which no capture device does.
class StartLine {
 public:
  void Set(Clock::time_point start) {
    std::lock_guard lock(mu_);
    start_ = start;
    cv_.notify_all();
  }
  // nullopt when `stop` came first.
  std::optional<Clock::time_point> Wait(const std::atomic<bool>& stop) {
    std::unique_lock lock(mu_);
    while (!start_ && !stop) cv_.wait_for(lock, 10ms);
    return start_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> start_;
};

Clock::time_point FrameTime(Clock::time_point start, int64_t n, int fps) {
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(n * 1'000'000'000 / fps));
}

// Frames from the picture source, each stamped at its frame time and
// handed to the encoder; until either end fails.
Error FeedPicture(const Plan& plan, StartLine& start_line, proc::Pipe& scene, proc::Pipe& encoder, RecordFile& record) {
  const size_t luma = static_cast<size_t>(plan.width) * plan.height;
  std::vector<uint8_t> frame(luma * 3 / 2);
  const Picture picture{frame.data(), frame.data() + luma, frame.data() + luma * 5 / 4, plan.width, plan.height};
  LV_TRY(ReadFull(scene, frame));
  const Clock::time_point start = Clock::now();
  start_line.Set(start);
  for (int64_t n = 0;; ++n) {
    if (n > 0) LV_TRY(ReadFull(scene, frame));
    std::this_thread::sleep_until(FrameTime(start, n, plan.fps));
    const int64_t captured = NowMicros();
    DrawStamp(picture, Stamp{static_cast<uint64_t>(captured), static_cast<uint8_t>(n)});
    LV_TRY(encoder.WriteAll(frame));
    LV_TRY(record.Line(Sprintf("%d %d %d", n, captured, NowMicros())));
  }
}

// The FIFO opened for writing once FFmpeg has opened it for reading.
Result<int> OpenFifo(const std::string& path, const std::atomic<bool>& stop) {
  const Clock::time_point limit = Clock::now() + kFifoOpenLimit;
  while (!stop && Clock::now() < limit) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return sys::LastError("open", path);
    std::this_thread::sleep_for(2ms);
  }
  return Errorf("latency: FFmpeg did not open %s", path);
}

// The tone, one device period at a time at the end of the period it
// holds (a device hands sound over once it has been played).
Error FeedSound(const std::string& fifo, StartLine& start_line, const std::atomic<bool>& stop) {
  LV_ASSIGN_OR_RETURN(const int fd, OpenFifo(fifo, stop));
  ScopeGuard close_fd = [fd] { ::close(fd); };
  const std::optional<Clock::time_point> start = start_line.Wait(stop);
  if (!start) return {};
  std::vector<int16_t> chunk(static_cast<size_t>(kAudioChunkFrames) * kChannels);
  int64_t sample = 0;
  for (int64_t k = 1; !stop; ++k) {
    std::this_thread::sleep_until(*start + std::chrono::microseconds(k * 1'000'000 * kAudioChunkFrames / kSampleRate));
    for (int i = 0; i < kAudioChunkFrames; ++i, ++sample) {
      const double t = static_cast<double>(sample) / kSampleRate;
      const auto level = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * kToneHz * t));
      chunk[2 * i] = chunk[2 * i + 1] = level;
    }
    LV_TRY(
        WriteFd(fd, std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size() * sizeof(int16_t)), fifo));
  }
  return {};
}

// FFmpeg's output to the node as it comes, the end of each video PES noted.
Error Relay(proc::Pipe& output, RecordFile& record) {
  Error record_err;
  VideoPesWatch watch([&](const PesTimes& t) {
    if (Error err = record.Line(Sprintf("%d %d %d %d %d", t.pts90, t.first_us, t.last_us, t.bytes, t.bounded ? 1 : 0));
        err && !record_err) {
      record_err = err;
    }
  });
  std::vector<uint8_t> buf(kRelayBuffer);
  for (;;) {
    LV_ASSIGN_OR_RETURN(size_t n, output.Read(buf));
    if (n == 0) return record_err;
    const int64_t now = NowMicros();
    const std::span<const uint8_t> chunk(buf.data(), n);
    LV_TRY(WriteFd(STDOUT_FILENO, chunk, "standard output"));
    watch.Feed(chunk, now);
  }
}

Result<proc::Process> StartFfmpeg(const std::string& ffmpeg, std::vector<std::string> args, bool input) {
  proc::Command command;
  command.program = ffmpeg;
  command.args = std::move(args);
  command.stdin_stream = input ? proc::Stdio::Pipe() : proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::Pipe();
  command.stderr_stream = proc::Stdio::Inherit();
  return proc::Process::Start(command);
}

constexpr std::string_view kProgram = "latency_ffmpeg";

// Errors of the helper threads, which end only their own part.
void Report(const Error& err) { (void)ExitStatus(kProgram, err); }

Result<int> RunSource(const std::string& ffmpeg, const std::vector<std::string>& node_args, const Plan& plan,
                      const std::string& dir, const std::string& fifo) {
  const int pid = static_cast<int>(::getpid());
  LV_TRY(fs::WriteFile(Sprintf("%s/source-args.%d.txt", dir, pid),
                       Sprintf("node: %s\nencoder: %s\n", Joined(node_args), Joined(plan.args))));
  LV_ASSIGN_OR_RETURN(RecordFile captures, RecordFile::Create(Sprintf("%s/capture.%d.log", dir, pid)));
  LV_ASSIGN_OR_RETURN(RecordFile frames, RecordFile::Create(Sprintf("%s/encoder.%d.log", dir, pid)));
  if (plan.live_audio && ::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return sys::LastError("mkfifo", fifo);

  LV_ASSIGN_OR_RETURN(proc::Process scene,
                      StartFfmpeg(ffmpeg,
                                  {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", plan.scene,
                                   "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"},
                                  false));
  ScopeGuard stop_scene = [&scene] {
    (void)scene.Kill();
    (void)scene.Wait();
  };
  LV_ASSIGN_OR_RETURN(proc::Process encoder, StartFfmpeg(ffmpeg, plan.args, true));

  StartLine start_line;
  std::atomic<bool> stop = false;
  std::thread picture([&] {
    Report(FeedPicture(plan, start_line, scene.StdoutPipe(), encoder.StdinPipe(), captures));
    encoder.StdinPipe().Close();
  });
  std::thread sound([&] {
    if (plan.live_audio) Report(FeedSound(fifo, start_line, stop));
  });
  // The node gone (or a failed record) ends the encoder, and with it the rest.
  Error relayed = Relay(encoder.StdoutPipe(), frames);
  (void)encoder.Kill();
  Result<int> status = encoder.Wait();
  stop = true;
  scene.StdoutPipe().Close();
  encoder.StdinPipe().Close();
  picture.join();
  sound.join();
  Report(relayed);
  return status;
}

int Main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = sys::CommandLineArgs(argc, argv);
  const std::optional<std::string> ffmpeg = sys::GetEnv("LV_LATENCY_FFMPEG");
  if (!ffmpeg || ffmpeg->empty()) return ExitStatus(kProgram, NewError("LV_LATENCY_FFMPEG names no FFmpeg to run"));
  Result<AudioFeed> feed = AudioFeedFromEnv();
  Result<std::string> dir = RecordDir();
  const std::string fifo = dir.ok() ? Sprintf("%s/audio.%d.fifo", *dir, static_cast<int>(::getpid())) : "";
  const std::optional<Plan> plan = PlanEncoder(args, feed.value_or(AudioFeed::kLive), fifo);
  if (!plan) {
    std::vector<char*> argv_real{const_cast<char*>(ffmpeg->c_str())};
    for (int i = 1; i < argc; ++i) argv_real.push_back(argv[i]);
    argv_real.push_back(nullptr);
    ::execv(ffmpeg->c_str(), argv_real.data());
    return ExitStatus(kProgram, sys::LastError("execv", *ffmpeg));
  }
  for (const Error& err : {feed.error(), dir.error()}) {
    if (err) return ExitStatus(kProgram, err);
  }
  Result<int> status = RunSource(*ffmpeg, args, *plan, *dir, fifo);
  if (!status.ok()) return ExitStatus(kProgram, status.error());
  return *status < 0 ? 1 : *status;
}

}  // namespace
}  // namespace lv::latency

int main(int argc, char** argv) { return lv::latency::Main(argc, argv); }
