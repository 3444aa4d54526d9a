#include "node/source.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "control/ticket.h"
#include "fvea/fvea.h"
#include "tsdemux/demuxer.h"

namespace lv::node {

namespace {

// What Start puts after the capture backend's fragments: AAC at 128 kbit/s
// and 48 kHz, MPEG-TS on standard output, every packet flushed at once,
// without mux delay, with the PES length of video packets filled in (so
// that the demuxer hands a picture on as soon as its last byte arrives).
const std::vector<std::string> kOutputArgs = {
    "-c:a", "aac",       "-b:a", "128k",        "-ar", "48000",          "-f", "mpegts", "-omit_video_pes_length",
    "0",    "-muxdelay", "0",    "-muxpreload", "0",   "-flush_packets", "1",  "pipe:1"};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool MentionsError(std::string_view line) { return Contains(line, "rror") || Contains(line, "ermission"); }

// Worth a line in the node's own log, not only in the ring.
bool WorthLogging(std::string_view line) {
  return MentionsError(line) || Contains(line, "not found") || Contains(line, "Invalid");
}

uint16_t EvenSide(int side) { return static_cast<uint16_t>(static_cast<uint16_t>(side) & 0xFFFE); }

}  // namespace

// The connection behind a write buffer that the pump flushes after every
// packet. Writes larger than the buffer go straight through.
class Source::Writer final : public fvea::ByteWriter {
 public:
  explicit Writer(net::TcpStream& conn) : conn_(conn), buf_(new uint8_t[kIngestWriterSize]) {}

  Error Write(std::span<const uint8_t> data) override {
    if (data.size() > kIngestWriterSize - used_) LV_TRY(Flush());
    if (data.size() >= kIngestWriterSize) return conn_.WriteAll(data);
    std::memcpy(buf_.get() + used_, data.data(), data.size());
    used_ += data.size();
    return {};
  }

  Error Flush() {
    if (used_ == 0) return {};
    const size_t n = used_;
    used_ = 0;
    return conn_.WriteAll(std::span<const uint8_t>(buf_.get(), n));
  }

  net::TcpStream& conn() { return conn_; }

 private:
  net::TcpStream& conn_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
};

void RingLog::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > max_) lines_.pop_front();
}

std::string RingLog::Last() const {
  std::lock_guard lock(mu_);
  const std::string* output_failure = nullptr;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!MentionsError(*it)) continue;
    if (!Contains(*it, "Error opening output file")) return *it;
    if (output_failure == nullptr) output_failure = &*it;
  }
  if (output_failure != nullptr) return *output_failure;
  if (!lines_.empty()) return lines_.back();
  return std::string(kNoFfmpegError);
}

std::string ExplainCaptureError(std::string_view text) {
  const std::string lower = ToLowerAscii(text);
  std::string_view advice;
  if (Contains(lower, "failed to capture image") || (Contains(lower, "ddagrab") && Contains(lower, "error 5"))) {
    advice =
        "這台 Windows 目前沒有可擷取的桌面（尚未登入、畫面已鎖定或遠端連線已中斷）。請在這台電腦登入並解鎖，"
        "程式會自動重試";
  } else if (Contains(lower, "not authorized") || Contains(lower, "operation not permitted") ||
             Contains(lower, "screen recording")) {
    advice =
        "macOS 尚未允許 Lumenvale 錄製螢幕。請到「系統設定 → 隱私權與安全性 → 螢幕與系統音訊錄製」勾選 Lumenvale "
        "後重新開啟";
  } else if (Contains(lower, "no such file or directory") && Contains(lower, "ffmpeg")) {
    advice = "找不到 ffmpeg，請重新安裝 Lumenvale";
  }
  if (advice.empty()) return std::string(text);
  return std::string(advice) + "（" + std::string(text) + "）";
}

Source::Source(SourceSpec spec, SourceTimings timings)
    : spec_(std::move(spec)), timings_(std::move(timings)), ffmpeg_log_(timings_.now), control_log_(timings_.now) {}

Source::~Source() {
  Stop();
  // Whatever still holds FFmpeg's pipes (a grandchild, say), the readers
  // end here.
  stdout_.Close();
  stderr_.Close();
  for (std::thread* t : {&pump_thread_, &control_thread_, &stderr_thread_}) {
    if (t->joinable()) t->join();
  }
}

Result<Source::Chosen> Source::Resolve(const std::vector<Input>& inputs) const {
  auto find = [&inputs](const std::string& id) -> std::optional<Input> {
    for (const Input& in : inputs) {
      if (in.id == id) return in;
    }
    return std::nullopt;
  };
  std::optional<Input> video, audio;
  if (!spec_.video_id.empty()) {
    video = find(spec_.video_id);
    if (!video) return Errorf("指定的視訊輸入 %s 現在不存在（投影還沒開始？）", spec_.video_id);
  }
  if (!spec_.audio_id.empty()) {
    audio = find(spec_.audio_id);
    if (!audio) return Errorf("指定的音訊輸入 %s 現在不存在", spec_.audio_id);
  }
  if (!video || !audio) {
    Defaults defaults = PickDefaults(inputs);
    if (!video) video = std::move(defaults.video);
    if (!audio && spec_.audio_id.empty()) audio = std::move(defaults.audio);
  }
  if (!video) return NewError("這台機器沒有任何可以擷取的畫面來源");
  return Chosen{std::move(*video), std::move(audio)};
}

Error Source::Start(const Context& ctx, const std::vector<Input>& inputs) {
  {
    std::lock_guard lock(mu_);
    if (started_) return NewError("node: 供流管線只能啟動一次");
    started_ = true;
  }
  if (spec_.cap == nullptr) return NewError("node: 沒有擷取後端");
  LV_ASSIGN_OR_RETURN(Chosen chosen, Resolve(inputs));
  Options options = spec_.options;
  if (auto* effective = dynamic_cast<EffectiveOptionsCapture*>(spec_.cap)) {
    options = effective->EffectiveOptions(chosen.video, options);
  }
  const Input* audio = chosen.audio ? &*chosen.audio : nullptr;
  LV_ASSIGN_OR_RETURN(std::vector<std::string> input_args, spec_.cap->InputArgs(chosen.video, audio, options));
  // Until FFmpeg's command takes it, what the inputs made ready (the system
  // sound's capture) is released on every way out.
  auto* preparing = dynamic_cast<CommandPreparingCapture*>(spec_.cap);
  ScopeGuard discard_prepared = [preparing] {
    if (preparing) preparing->DiscardPrepared();
  };
  LV_ASSIGN_OR_RETURN(std::vector<std::string> encoder_args, spec_.cap->EncoderArgs(ctx, options));

  proc::Command command;
  command.program = spec_.ffmpeg;
  command.args = {"-hide_banner", "-loglevel", "warning", "-nostdin"};
  command.args.insert(command.args.end(), input_args.begin(), input_args.end());
  command.args.insert(command.args.end(), encoder_args.begin(), encoder_args.end());
  command.args.insert(command.args.end(), kOutputArgs.begin(), kOutputArgs.end());
  {
    std::lock_guard lock(mu_);
    command_args_ = command.args;
  }

  auto pipeline = std::make_shared<CancelSource>(ctx);
  ScopeGuard cancel_on_failure = [&pipeline] { pipeline->Cancel(); };
  Result<net::TcpStream> dialed = net::TcpStream::Dial(pipeline->context(), spec_.target, timings_.dial);
  if (!dialed) return Errorf("連不上 Hub 的接入埠 %s：%w", spec_.target, dialed.error());
  auto conn = std::make_shared<net::TcpStream>(std::move(*dialed));
  ScopeGuard close_on_failure = [&conn] { conn->Close(); };
  // Every packet leaves at once; Nagle's delay would hold small audio
  // packets back behind unacknowledged video.
  if (Error err = conn->SetNoDelay(true)) log::Printf("ingest: %v", err);
  if (!spec_.ticket.empty()) {
    conn->SetWriteDeadline(Clock::now() + timings_.write);
    if (Error err = conn->WriteAll(control::EncodeTicketPreamble(spec_.ticket))) {
      return Errorf("送不出票券給 Hub 的接入埠 %s：%w", spec_.target, err);
    }
  }

  if (preparing) preparing->PrepareCommand(command, chosen.video);
  discard_prepared.Dismiss();  // the command closes what it took, started or not
  command.stdout_stream = proc::Stdio::Pipe();
  command.stderr_stream = proc::Stdio::Pipe();
  Result<proc::Process> started = proc::Process::Start(command);
  if (!started) return Errorf("ffmpeg 起不來：%w", started.error());
  auto process = std::make_shared<proc::Process>(std::move(*started));
  // From here a cancelled pipeline token kills FFmpeg and ends a write
  // blocked on a hub that does not read.
  kill_on_cancel_ = process->KillOn(pipeline->context());
  close_on_cancel_ = conn->CloseOn(pipeline->context());
  stdout_ = std::move(process->StdoutPipe());
  stderr_ = std::move(process->StderrPipe());
  cancel_on_failure.Dismiss();
  close_on_failure.Dismiss();

  stderr_thread_ = std::thread([this] { DrainStderr(); });
  {
    std::lock_guard lock(mu_);
    process_ = process;
    conn_ = conn;
    cancel_ = pipeline;
    running_ = true;
    err_ = Error();
    rate_at_ = timings_.now();
    pumping_ = true;
  }

  const std::string video_name = chosen.video.name.empty() ? "（無）" : Printable(chosen.video.name);
  const std::string what = audio ? video_name + " + " + Printable(audio->name) : video_name + "（無聲）";
  std::string tail;
  for (size_t i = command.args.size() - 6; i < command.args.size(); ++i) {
    if (!tail.empty()) tail += ' ';
    tail += command.args[i];
  }
  log::Printf("開始供流：%s → %s（%s）", what, Printable(spec_.target), tail);

  pump_thread_ = std::thread([this, ctx = pipeline->context(), video = chosen.video, options] {
    fvea::ByteReaderOf output(stdout_);  // FFmpeg's standard output
    Pump(ctx, output, video, options);
  });
  control_thread_ = std::thread([this, conn] { DrainControl(conn); });
  return {};
}

void Source::PumpFrom(const Context& ctx, net::TcpStream conn, fvea::ByteReader& output, const Input& video,
                      const Options& options) {
  auto shared = std::make_shared<net::TcpStream>(std::move(conn));
  CancelRegistration close_on_cancel = shared->CloseOn(ctx);
  {
    std::lock_guard lock(mu_);
    started_ = true;
    conn_ = shared;
    running_ = true;
    err_ = Error();
    rate_at_ = timings_.now();
    pumping_ = true;
  }
  control_thread_ = std::thread([this, shared] { DrainControl(shared); });
  Pump(ctx, output, video, options);
}

void Source::Pump(const Context& ctx, fvea::ByteReader& output, const Input& video, const Options& options) {
  ScopeGuard end = [this] {
    Finish();
    RaiseDone();
  };
  std::shared_ptr<net::TcpStream> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return;  // stopped before the pump began
  Writer writer(*conn);

  // The header states the picture that will come: the requested size when
  // one is set, else the input's own, each side even as H.264 needs.
  fvea::StreamHeader header;
  header.width = options.width > 0 ? EvenSide(options.width) : EvenSide(video.width);
  header.height = options.width > 0 ? EvenSide(options.height) : EvenSide(video.height);
  header.fps = static_cast<uint8_t>(options.fps);
  if (header.width == 0 || header.height == 0) {
    Fail(NewError("不知道擷取來源的解析度，無法送出串流表頭"));
    return;
  }
  conn->SetWriteDeadline(Clock::now() + timings_.write);
  Error err = fvea::WriteStreamHeader(writer, header);
  if (!err) err = writer.Flush();
  if (err) {
    if (!ctx.Done()) Fail(err);
    return;
  }

  fvea::BufferedReader reader(output, kFfmpegReaderSize);
  tsdemux::Demuxer demuxer(reader);
  Clock::time_point last_video = timings_.now();
  bool video_config_sent = false;
  bool audio_config_sent = false;
  while (!ctx.Done()) {
    Result<tsdemux::Unit> unit = demuxer.ReadUnit();
    if (!unit) {
      // A stopped pipeline's output ends too; that is no failure.
      if (ctx.Done()) return;
      AwaitLastWords();
      if (Is(unit.error(), kErrEndOfStream)) {
        Fail(Errorf("ffmpeg 結束了（%s）", stderr_log_.Last()));
      } else {
        Fail(Errorf("讀 ffmpeg 輸出：%w（%s）", unit.error(), stderr_log_.Last()));
      }
      return;
    }
    if (unit->video) {
      last_video = timings_.now();
      if (!video_config_sent) {
        // Without parameter sets nobody could decode what comes before
        // them: units ahead of the first SPS and PPS are dropped.
        if (!demuxer.sps() || !demuxer.pps()) continue;
        err = Send(writer, fvea::kFlagConfig, unit->pts, fvea::VideoConfigPayload(*demuxer.sps(), *demuxer.pps()));
        if (err) break;
        video_config_sent = true;
      }
      err = Send(writer, unit->key ? fvea::kFlagKeyframe : 0, unit->pts, unit->data);
    } else {
      if (timings_.now() - last_video > timings_.picture_loss) {
        Fail(Errorf("畫面擷取中斷了（只剩聲音），重新啟動擷取（%s）", stderr_log_.Last()));
        return;
      }
      if (!audio_config_sent) {
        const std::optional<tsdemux::AudioConfig>& config = demuxer.audio_config();
        if (!config || config->asc.empty()) continue;
        err = Send(writer, fvea::kFlagConfig | fvea::kFlagAudio, unit->pts,
                   fvea::AudioConfigPayload(static_cast<uint32_t>(config->sample_rate),
                                            static_cast<uint8_t>(config->channels), config->asc));
        if (err) break;
        audio_config_sent = true;
      }
      err = Send(writer, fvea::kFlagAudio, unit->pts, unit->data);
    }
    if (err) break;
  }
  if (err && !ctx.Done()) Fail(err);
}

Error Source::Send(Writer& writer, uint8_t flags, uint64_t pts, std::span<const uint8_t> payload) {
  writer.conn().SetWriteDeadline(Clock::now() + timings_.write);
  LV_TRY(fvea::WritePacket(writer, flags, pts, payload));
  LV_TRY(writer.Flush());
  const Clock::time_point now = timings_.now();
  std::lock_guard lock(mu_);
  out_bytes_ += static_cast<int64_t>(payload.size());
  const Clock::duration elapsed = now - rate_at_;
  if (elapsed >= std::chrono::seconds(1)) {
    rate_ = static_cast<int64_t>(static_cast<double>(out_bytes_) * 8 / std::chrono::duration<double>(elapsed).count());
    out_bytes_ = 0;
    rate_at_ = now;
  }
  return {};
}

void Source::DrainControl(std::shared_ptr<net::TcpStream> conn) {
  fvea::ByteReaderOf reader(*conn);  // the hub's control messages
  Clock::time_point window = timings_.now();
  int logged = 0;
  for (;;) {
    Result<fvea::ControlMessage> msg = fvea::ReadControl(reader);
    if (!msg) break;
    const Clock::time_point now = timings_.now();
    if (now - window >= kControlLogWindow) {
      window = now;
      logged = 0;
    }
    if (logged >= kControlLogBudget) continue;
    ++logged;
    if (msg->type == fvea::kControlRequestIdr) {
      // FFmpeg cannot be asked for one; the encoder arguments force a key
      // frame at least once a second anyway.
      control_log_.Print(Sprintf("Hub 要求 IDR，但這條管線只能等下一個自然的關鍵影格（最多 %d 秒）", 1));
    } else {
      control_log_.Print(
          Sprintf("收到控制訊息（型別 %d 值 %d），這台沒有相機可以調", int{msg->type}, uint64_t{msg->value}));
    }
  }
  control_log_.Flush();
}

void Source::DrainStderr() {
  auto take = [this](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    if (WorthLogging(line)) ffmpeg_log_.Print(Sprintf("ffmpeg: %s", Printable(line)));
    stderr_log_.Add(std::string(line));
  };
  std::string line;
  bool cut = false;  // the current line passed the limit; drop the rest of it
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = stderr_.Read(buf);
    if (!n || *n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (c == '\n') {
        take(line);
        line.clear();
        cut = false;
      } else if (!cut) {
        line.push_back(c);
        if (line.size() >= kFfmpegLineLimit) {
          take(line);
          line.clear();
          cut = true;
        }
      }
    }
  }
  take(line);
  ffmpeg_log_.Flush();
  std::lock_guard lock(done_mu_);
  stderr_ended_ = true;
  done_cv_.notify_all();
}

void Source::AwaitLastWords() {
  std::unique_lock lock(done_mu_);
  if (!stderr_thread_.joinable()) return;
  done_cv_.wait_for(lock, timings_.last_words, [this] { return stderr_ended_; });
}

void Source::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
  }
  log::Printf("供流結束：%s", Printable(err.message()));
}

void Source::Finish() {
  std::shared_ptr<net::TcpStream> conn;
  std::shared_ptr<CancelSource> cancel;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    conn = std::move(conn_);
    cancel = std::move(cancel_);
  }
  if (conn) conn->Close();
  if (cancel) cancel->Cancel();
}

void Source::RaiseDone() {
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void Source::Stop() {
  std::shared_ptr<CancelSource> cancel;
  std::shared_ptr<net::TcpStream> conn;
  std::shared_ptr<proc::Process> process;
  bool pumping;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    conn = std::move(conn_);
    process = std::move(process_);
    pumping = pumping_;
  }
  if (cancel) cancel->Cancel();
  if (conn) conn->Close();
  // Also collects an FFmpeg that ended by itself.
  if (process) {
    if (Error err = process->Kill()) log::Printf("ffmpeg: %v", err);
    if (Result<int> waited = process->Wait(); !waited) log::Printf("ffmpeg: %v", waited.error());
  }
  if (!pumping) return;
  std::unique_lock lock(done_mu_);
  done_cv_.wait_for(lock, timings_.stop_wait, [this] { return done_; });
}

bool Source::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

Error Source::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

int64_t Source::Bitrate() {
  std::lock_guard lock(mu_);
  return rate_;
}

bool Source::WaitDone(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!pumping_) return true;
  }
  CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard lock(done_mu_);
    done_cv_.notify_all();
  });
  std::unique_lock lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_ || ctx.Done(); });
  return done_;
}

std::vector<std::string> Source::CommandArgs() {
  std::lock_guard lock(mu_);
  return command_args_;
}

int Source::FfmpegPid() {
  std::lock_guard lock(mu_);
  return process_ ? process_->pid() : 0;
}

std::unique_ptr<SourcePipeline> NewSource(SourceSpec spec) { return std::make_unique<Source>(std::move(spec)); }

}  // namespace lv::node
