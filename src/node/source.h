// The node's sending side: one run of FFmpeg capturing and encoding this
// computer's screen and sound, its MPEG-TS output turned into an FVEA
// stream and pushed to the hub's ingest port.
//
// A Source is started once and stopped once; the agent makes a new one for
// every (re)start and decides about restarts. Every end of a pipeline, by
// itself or by Stop, closes the ingest connection and kills FFmpeg.
//
// Tasks of a running pipeline: the pump (the only writer of the
// connection), the control reader (its only reader) and the error-output
// reader (the only reader of FFmpeg's standard error). `mu_` guards the
// fields and is held only for field access, never across I/O, a process
// start or a wait; the ring log has its own lock, taken after `mu_` or
// alone. The Source never calls back into its owner, so the agent may ask
// Running, Err and Bitrate while it holds its own lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fvea/byte_io.h"
#include "node/capture.h"
#include "node/media.h"
#include "node/repeat_log.h"
#include "platform/net.h"
#include "platform/process.h"

namespace lv::node {

// How many of FFmpeg's last error-output lines are kept for diagnosis.
inline constexpr size_t kFfmpegLogLines = 40;
// A longer error-output line is cut here (the rest of it is dropped), so
// that a child writing without line ends cannot grow the log.
inline constexpr size_t kFfmpegLineLimit = 4096;

// A hub that floods control messages must not flood the log: at most this
// many lines per window (runs of one line are summarised besides).
inline constexpr int kControlLogBudget = 10;
inline constexpr auto kControlLogWindow = std::chrono::seconds(10);

inline constexpr size_t kIngestWriterSize = 32 * 1024;
inline constexpr size_t kFfmpegReaderSize = 256 * 1024;

// The text of Last when nothing was written.
inline constexpr std::string_view kNoFfmpegError = "沒有 ffmpeg 的錯誤訊息";

// The last lines of FFmpeg's error output.
class RingLog {
 public:
  explicit RingLog(size_t max = kFfmpegLogLines) : max_(max) {}

  // Keeps `line`, dropping the oldest beyond the limit.
  void Add(std::string line);
  // The most telling line: the newest that mentions an error or a
  // permission, unless all such lines are failures to open the output
  // (which follow from an input failure and say less), in which case the
  // newest of those; else the newest line; else kNoFfmpegError.
  std::string Last() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // oldest first
  size_t max_;
};

// The text to show the operator for a pipeline's error: advice for the
// capture failures that have a known cause, followed by the original text
// in full-width parentheses; other texts unchanged.
std::string ExplainCaptureError(std::string_view text);

// The time limits of a pipeline; tests shorten them.
struct SourceTimings {
  Clock::duration dial = std::chrono::seconds(5);
  // A hub that takes no bytes for this long ends the pipeline.
  Clock::duration write = std::chrono::seconds(10);
  // Sound without a picture for this long ends the pipeline, so that the
  // agent restarts a capture whose picture has died.
  Clock::duration picture_loss = std::chrono::seconds(5);
  Clock::duration stop_wait = std::chrono::seconds(3);
  // When FFmpeg's output ends, how long its last error lines are waited
  // for, so that the error names why it stopped.
  Clock::duration last_words = std::chrono::seconds(1);
  // The clock of the picture-loss rule and the rate measurement.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class Source final : public SourcePipeline {
 public:
  explicit Source(SourceSpec spec, SourceTimings timings = {});
  // Stops the pipeline and waits for all of its tasks.
  ~Source() override;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Error Start(const Context& ctx, const std::vector<Input>& inputs) override;
  void Stop() override;
  bool Running() override;
  Error Err() override;
  int64_t Bitrate() override;
  bool WaitDone(const Context& ctx) override;

  // The FFmpeg command line of the last Start that got as far as building
  // it (empty before).
  std::vector<std::string> CommandArgs();
  // FFmpeg's process id while the pipeline owns it, else 0.
  int FfmpegPid();

  // Runs the pump alone on the calling thread, reading `output` as if it
  // were FFmpeg's and sending into `conn` (with the control reader beside
  // it), until the output ends or fails or `ctx` is done; then returns
  // with the connection closed. For tests and the benchmark, which drive
  // the pipeline's own path without a child process. Not with Start.
  void PumpFrom(const Context& ctx, net::TcpStream conn, fvea::ByteReader& output, const Input& video,
                const Options& options);

 private:
  struct Chosen {
    Input video;
    std::optional<Input> audio;
  };

  Result<Chosen> Resolve(const std::vector<Input>& inputs) const;
  void Pump(const Context& ctx, fvea::ByteReader& output, const Input& video, const Options& options);
  class Writer;
  Error Send(Writer& writer, uint8_t flags, uint64_t pts, std::span<const uint8_t> payload);
  void DrainControl(std::shared_ptr<net::TcpStream> conn);
  void DrainStderr();
  void Fail(Error err);
  void Finish();
  void RaiseDone();
  // Waits a little for the error-output reader to end.
  void AwaitLastWords();

  const SourceSpec spec_;
  const SourceTimings timings_;
  RingLog stderr_log_;
  RepeatLog ffmpeg_log_;
  RepeatLog control_log_;

  std::mutex mu_;  // guards everything down to the threads
  bool started_ = false;
  std::vector<std::string> command_args_;
  std::shared_ptr<proc::Process> process_;
  std::shared_ptr<net::TcpStream> conn_;
  std::shared_ptr<CancelSource> cancel_;
  bool running_ = false;
  Error err_;
  int64_t out_bytes_ = 0;
  Clock::time_point rate_at_{};
  int64_t rate_ = 0;
  bool pumping_ = false;  // a pump was started, so `done` will be raised

  // Set by Start before the tasks begin and kept until they are joined.
  proc::Pipe stdout_;
  proc::Pipe stderr_;
  CancelRegistration kill_on_cancel_;
  CancelRegistration close_on_cancel_;

  std::mutex done_mu_;  // guards the two flags; never taken with mu_
  std::condition_variable done_cv_;
  bool done_ = false;
  bool stderr_ended_ = false;

  std::thread pump_thread_;
  std::thread control_thread_;
  std::thread stderr_thread_;
};

// The factory the agent is given.
std::unique_ptr<SourcePipeline> NewSource(SourceSpec spec);

}  // namespace lv::node
