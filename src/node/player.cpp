/*
 * Runs a broadcast playback as a loop of connections, each with its own FFplay process. Run calls
 * PlayOnce again and again; PlayOnce dials the hub, reads the stream's configuration, starts
 * FFplay through Playback and then moves packets from the reader through PlaybackFeed into
 * FFplay's input. FFplay's exit closes the connection, so a blocked read wakes up and the recorded
 * exit result decides the error. Leaving PlayOnce destroys the Playback first and the connection
 * after it, since the exit callback still refers to the connection.
 */
#include "node/player.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "control/ticket.h"
#include "fvea/fvea.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "preview/muxer.h"

namespace lv::node {

// Run compares against this one to stop for good; the other errors of a playback lead to a new
// connection.
const Error kErrPlayerWindowClosed = NewError("播放視窗被關閉");
const Error kErrNoAudioForAudioMode = NewError("這條廣播沒有聲音，而這台設定成只出聲音");
const Error kErrNoPicture = NewError("太久沒有收到畫面");

namespace {

constexpr size_t kSocketBuffer = 262144;
constexpr size_t kReaderScratch = 16384;
// How long FFplay may take to end once its input has failed, before it is
// killed.
constexpr auto kExitAfterWriteFailure = std::chrono::seconds(5);
// How long FFplay's last words may take to arrive once it has ended.
constexpr auto kStderrDrain = std::chrono::seconds(1);
// Display corners beyond this are not real screens; held here so that the
// window offset cannot overflow.
constexpr int64_t kMaxCoordinate = int64_t{1} << 30;

// Metadata and link packets carry neither picture nor sound, so both the pre-roll and the feed
// pass over them.
bool NonMedia(uint8_t flags) { return (flags & (fvea::kFlagMeta | fvea::kFlagLink)) != 0; }

// The one packet a playback may start at: a plain video key frame.
bool PlainKeyframe(uint8_t flags) {
  // The key frame flag alone is not enough: a packet that also carries one of these flags is no
  // picture to start from.
  constexpr uint8_t kOthers = fvea::kFlagConfig | fvea::kFlagMeta | fvea::kFlagAudio | fvea::kFlagLink;
  return (flags & fvea::kFlagKeyframe) != 0 && (flags & kOthers) == 0;
}

// Reads from the hub's connection with the deadline renewed before every
// read, so that only a hub that stays silent for the whole limit ends the
// playback.
class DeadlineReader final : public fvea::ByteReader {
 public:
  DeadlineReader(net::TcpStream& conn, Clock::duration limit) : conn_(conn), limit_(limit) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    // An absolute time, so it has to be set again for each read; set once, it would end even a
    // healthy stream when the limit had passed.
    conn_.SetReadDeadline(Clock::now() + limit_);
    return conn_.Read(out);
  }

 private:
  net::TcpStream& conn_;
  const Clock::duration limit_;
};

// FFplay's exit result, delivered once by the task that waits for it and
// looked at, without being taken, by the playback.
class ExitSlot {
 public:
  void Put(Result<int> result) {
    std::lock_guard lock(mu_);
    result_.emplace(std::move(result));
    cv_.notify_all();
  }
  bool Seen() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Result<int> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return result_.has_value(); });
    // Returns a copy and leaves the result in place, because HandleExit and then Finish both wait
    // on the same slot.
    return *result_;
  }
  bool WaitFor(Clock::duration limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return result_.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<int>> result_;
};

// Opens once and stays open. WaitFor does not report whether it ran into its limit: the caller
// goes on either way.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitFor(Clock::duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

Error ExitError(int code) {
  if (code < 0) return NewError("ended by a signal");
  return Errorf("exit status %d", code);
}

}  // namespace

// One FFplay process and the tasks that belong to it. Whatever way the
// playback ends, destroying this ends FFplay and waits for every task.
class Player::Playback {
 public:
  explicit Playback(Player& player) : player_(player) {}
  ~Playback() { Finish(); }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // `exited` runs on the waiting task once FFplay has ended.
  Error Start(const proc::Command& command, bool watch_window, std::function<void()> exited) {
    // On failure `process_` stays null and no task has been started, so Finish has nothing to
    // undo.
    Result<proc::Process> started = proc::Process::Start(command);
    if (!started.ok()) return Errorf("啟動播放器：%w", started.error());
    process_ = std::make_shared<proc::Process>(std::move(started).value());
    // A Stop that read `cmd_` before it was set still ends FFplay.
    kill_on_cancel_ = process_->KillOn(player_.cancel_.context());
    logger_ = std::thread([this] { LogStderr(); });
    if (watch_window) {
      placement_ = std::thread([this, pid = process_->pid()] {
        player_.env_.keep_on_top(pid, placement_stop_.context(), player_.env_.timings.placement);
      });
    }
    // Published before the waiter starts, so that Stop can find the process from here on.
    player_.SetCommand(process_);
    waiter_ = std::thread([this, exited = std::move(exited)] {
      // The result is stored before `exited` runs. The callback makes the pending read fail, and
      // the playback then asks Exited; in the other order it could still see no exit and report a
      // read error instead.
      exit_.Put(process_->Wait());
      exited();
    });
    return {};
  }

  Error Write(std::span<const uint8_t> bytes) { return process_->StdinPipe().WriteAll(bytes); }
  bool Exited() { return exit_.Seen(); }

  // FFplay has ended, or its input has failed and it is ending: the error
  // that ends the playback.
  Error HandleExit() {
    // A failed write usually means that FFplay is already ending, so it gets a few seconds to
    // deliver its real status. Without the kill, the wait below could last forever.
    if (!exit_.WaitFor(kExitAfterWriteFailure)) (void)process_->Kill();
    Result<int> status = exit_.Wait();
    player_.SetCommand(nullptr);
    // Checked before the status, so that a process killed by Stop is reported as a cancellation
    // and not as a crash.
    if (player_.cancel_.context().Done()) return player_.cancel_.context().Err();
    // FFplay's input is closed only in Finish, so a status of 0 at this point is taken as the
    // viewer closing the window.
    if (status.ok() && *status == 0) return kErrPlayerWindowClosed;
    return Errorf("播放器異常結束：%w", status.ok() ? ExitError(*status) : status.error());
  }

  // Ends FFplay from our side: its input closed, killed unless it has
  // already ended, waited for.
  void Finish() {
    // Start failed or Finish has already run; `process_` is reset at the end for this reason.
    if (!process_) return;
    process_->StdinPipe().Close();
    if (!exit_.Seen()) (void)process_->Kill();
    (void)exit_.Wait();
    // Takes the ended process out of Stop's reach before it is released here.
    player_.SetCommand(nullptr);
    // The watchdog runs until this is cancelled, not until FFplay ends, so the cancel must come
    // before the join. In audio mode there is no such thread.
    placement_stop_.Cancel();
    if (placement_.joinable()) placement_.join();
    waiter_.join();
    // Lets the logger read the last messages, but only for a limited time: another process that
    // inherited the pipe could hold it open. Closing our end afterwards is what frees a logger
    // that is still reading, so the join has to come last.
    stderr_done_.WaitFor(kStderrDrain);
    process_->StderrPipe().Close();
    logger_.join();
    kill_on_cancel_.Reset();
    process_.reset();
  }

 private:
  void LogStderr() {
    LogWriter writer("ffplay");
    uint8_t chunk[4096];
    for (;;) {
      Result<size_t> n = process_->StderrPipe().Read(chunk);
      if (!n.ok() || *n == 0) break;
      (void)writer.Write(std::span<const uint8_t>(chunk, *n));
    }
    // Opened on end of file and on a read error alike, so Finish waits its full limit only while
    // the pipe is still open.
    stderr_done_.Open();
  }

  Player& player_;
  // Shared with `cmd_`, so a Stop that has just copied the pointer can still call Kill while this
  // playback lets go of it.
  std::shared_ptr<proc::Process> process_;
  CancelRegistration kill_on_cancel_;
  CancelSource placement_stop_;
  ExitSlot exit_;
  Latch stderr_done_;
  std::thread waiter_;
  std::thread logger_;
  std::thread placement_;
};

Player::Player(const Context& ctx, std::string address, PlayerNotify notify, PlayOptions options, PlayerEnvironment env)
    : addr_(std::move(address)),
      notify_(std::move(notify)),
      opt_(std::move(options)),
      env_(std::move(env)),
      cancel_(ctx) {}

std::unique_ptr<Player> Player::Start(const Context& ctx, std::string address, PlayerNotify notify, PlayOptions options,
                                      PlayerEnvironment env) {
  std::unique_ptr<Player> player(
      new Player(ctx, std::move(address), std::move(notify), std::move(options), std::move(env)));
  // Started only once the object is fully built, since Run uses members that are declared after
  // `task_`.
  player->task_ = std::thread([p = player.get()] { p->Run(); });
  return player;
}

Player::~Player() { Stop(); }

void Player::Stop() {
  // A second caller blocks here until the first has finished, so each caller returns only after
  // the task has ended.
  std::call_once(stopped_, [this] {
    cancel_.Cancel();
    std::shared_ptr<proc::Process> running;
    {
      // Only the pointer is copied under the lock. The kill and the join happen outside it,
      // because the player's task needs `mu_` in SetCommand to finish.
      std::lock_guard lock(mu_);
      running = cmd_;
    }
    if (running) (void)running->Kill();
    if (task_.joinable()) task_.join();
  });
}

void Player::SetCommand(std::shared_ptr<proc::Process> process) {
  std::lock_guard lock(mu_);
  cmd_ = std::move(process);
}

void Player::Run() {
  const Context& ctx = cancel_.context();
  while (!ctx.Done()) {
    Error err = PlayOnce();
    // A cancelled player leaves without a note or a log line, whatever error the playback
    // returned.
    if (ctx.Done()) return;
    if (Is(err, kErrPlayerWindowClosed)) {
      log::Print("播放視窗被現場關閉；這條廣播不再自動跳出");
      notify_(std::string(kPlayerClosedNote), true);
      return;
    }
    log::Printf("播放中斷（%v），2 秒後重連", err);
    notify_(std::string(kPlayerWaitingNote), false);
    // True when the player was cancelled during the delay; otherwise the loop dials again.
    if (env_.clock.wait_until(ctx, env_.clock.now() + env_.timings.reconnect_delay)) return;
  }
}

Error Player::PlayOnce() {
  const Context& ctx = cancel_.context();
  const PlayerTimings& timings = env_.timings;

  LV_ASSIGN_OR_RETURN(net::TcpStream conn, net::TcpStream::Dial(ctx, addr_, timings.dial_limit));
  ScopeGuard close_conn = [&conn] { conn.Close(); };
  CancelRegistration close_on_cancel = conn.CloseOn(ctx);
  if (!opt_.ticket.empty()) {
    // The read limit also bounds this write, so a hub that accepts the connection but takes no
    // data cannot hold the player here.
    conn.SetWriteDeadline(Clock::now() + timings.read_limit);
    if (Error err = conn.WriteAll(control::EncodeTicketPreamble(opt_.ticket))) return Errorf("送出票券：%w", err);
  }
  DeadlineReader source(conn, timings.read_limit);
  // The header and the packets must come through the same buffer: reading the header may already
  // have pulled in the first bytes of the packets.
  fvea::BufferedReader buffered(source, kSocketBuffer);
  Result<fvea::StreamHeader> header = fvea::ReadStreamHeader(buffered);
  if (!header.ok()) return Errorf("讀串流表頭：%w", header.error());
  fvea::Reader reader(buffered, kReaderScratch);

  // Pre-roll: the latest configurations, up to a key frame that follows a
  // video configuration.
  std::vector<uint8_t> video_config, audio_config;
  bool have_video_config = false, have_audio_config = false;
  for (;;) {
    LV_ASSIGN_OR_RETURN(fvea::PacketView p, reader.ReadPacket());
    if (NonMedia(p.flags)) continue;
    if (p.IsConfig() && p.IsAudio()) {
      // Copied, because the packet's data lies in the reader's buffer, which the next read reuses.
      // A later configuration replaces an earlier one.
      audio_config.assign(p.data.begin(), p.data.end());
      have_audio_config = true;
    } else if (p.IsConfig()) {
      video_config.assign(p.data.begin(), p.data.end());
      have_video_config = true;
    } else if (p.IsVideo() && p.IsKeyframe() && have_video_config) {
      // This key frame only ends the pre-roll and is not played; the playback starts from a later
      // one. An audio configuration counts only if it came before it.
      break;
    }
  }

  std::optional<preview::AudioConfig> audio;
  if (have_audio_config && opt_.mode != "video") {
    // A configuration that cannot be parsed is treated as no audio: the picture plays silently,
    // while audio mode ends with the error below.
    if (Result<preview::AudioConfig> parsed = preview::ParseAudioConfig(audio_config); parsed.ok()) audio = *parsed;
  }
  LV_ASSIGN_OR_RETURN(preview::Muxer muxer, preview::NewMuxer(*header, video_config, audio));
  const bool use_audio = muxer.has_audio();
  if (opt_.mode == "audio" && !use_audio) return kErrNoAudioForAudioMode;

  proc::Command command;
  command.program = opt_.ffplay;
  command.args = PlayerArgs(opt_, env_.stats);
  command.env = sys::Environment();
  // Keeps SDL from minimising the full-screen window when it loses focus, which happens each time
  // the watchdog hands the foreground back.
  command.env->push_back("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS=0");
  command.env->push_back("SDL_VIDEO_MAC_FULLSCREEN_SPACES=0");
  command.creation_flags = proc::kCreateNoWindow;
  command.stdin_stream = proc::Stdio::Pipe();
  command.stdout_stream = proc::Stdio::Null();
  command.stderr_stream = proc::Stdio::Pipe();
  // Declared after `conn` so that it is destroyed first: its waiting task calls `conn.Close()` and
  // has to be joined while `conn` still exists.
  Playback ffplay(*this);
  // A read that waits on a quiet hub must not keep a closed window from
  // being noticed: FFplay's end closes the connection, and the failed read
  // then turns into FFplay's exit.
  LV_TRY(ffplay.Start(command, opt_.mode != "audio", [&conn] { conn.Close(); }));

  // The initialisation segment goes out before the discard period, so FFplay can open its input
  // while the first packets are being thrown away.
  if (ffplay.Write(muxer.Init())) return ffplay.HandleExit();
  notify_("", false);

  // Start-up discard: what FFplay would only have to catch up with.
  const Clock::time_point discard_until = env_.clock.now() + timings.startup_discard;
  PlaybackFeed feed(std::move(muxer), use_audio, timings);
  for (;;) {
    Result<fvea::PacketView> p = reader.ReadPacket();
    // A failed read may only be the effect of FFplay's exit having closed the connection, so the
    // exit result takes precedence over the read error.
    if (!p.ok()) return ffplay.Exited() ? ffplay.HandleExit() : p.error();
    if (ffplay.Exited()) return ffplay.HandleExit();
    const Clock::time_point now = env_.clock.now();
    // Packets are still read during the discard, which keeps the connection drained. With the
    // default 900 ms, a key frame at 850 ms is passed over and one at 1100 ms starts the playback.
    if (now < discard_until || !PlainKeyframe(p->flags)) continue;
    feed.Begin(*p, now);
    break;
  }

  for (;;) {
    // Flushing comes first in the loop, so the key frame queued by Begin is written before the
    // next packet is waited for.
    if (std::span<const uint8_t> out = feed.Flush(); !out.empty() && ffplay.Write(out)) return ffplay.HandleExit();
    Result<fvea::PacketView> read = reader.ReadPacket();
    if (!read.ok()) return ffplay.Exited() ? ffplay.HandleExit() : read.error();
    const PlaybackFeed::Outcome outcome = feed.Add(*read, env_.clock.now);
    if (outcome == PlaybackFeed::Outcome::kIgnored) continue;
    if (ffplay.Exited()) return ffplay.HandleExit();
    // Only a queued packet can make the list grow; a dropped one has just emptied it.
    if (outcome == PlaybackFeed::Outcome::kQueued && feed.Overflowing()) return kErrNoPicture;
  }
}

PlaybackFeed::PlaybackFeed(preview::Muxer muxer, bool use_audio, const PlayerTimings& timings)
    : muxer_(std::move(muxer)), use_audio_(use_audio), timings_(timings), gate_(timings.gate) {}

void PlaybackFeed::Begin(const fvea::PacketView& key, Clock::time_point now) {
  // The key frame is queued whatever the gate answers. The call below only lets the gate see this
  // frame's arrival time and timestamp before the ones that follow.
  pending_.Add(key);
  (void)gate_.Admit(now, key.pts, true);
}

PlaybackFeed::Outcome PlaybackFeed::Add(const fvea::PacketView& p, const std::function<Clock::time_point()>& now) {
  if (NonMedia(p.flags) || p.IsConfig() || (p.IsAudio() && !use_audio_)) return Outcome::kIgnored;
  GateDecision decision;
  if (p.IsAudio()) {
    // Audio never moves the gate; it is let through only while video is not being skipped.
    decision.admit = !gate_.Skipping();
  } else {
    decision = gate_.Admit(now(), p.pts, p.IsKeyframe());
  }
  if (!decision.admit) {
    // Sound still waiting for a picture would belong to a frame that is not going to be shown.
    pending_.Clear();
    return Outcome::kDropped;
  }
  if (decision.lag > Clock::duration::zero()) {
    log::Printf("播放落後 %d ms，已跳到最新畫面",
                std::chrono::duration_cast<std::chrono::milliseconds>(decision.lag).count());
    // The gate has jumped ahead with this packet, so whatever was queued before the jump is out of
    // date.
    pending_.Clear();
  }
  pending_.Add(p);
  return Outcome::kQueued;
}

bool PlaybackFeed::Overflowing() const {
  // Both limits are inclusive: with the default of 512 packets, the 513th is the one that exceeds
  // it.
  return pending_.size() > timings_.max_pending || pending_.bytes() > timings_.max_pending_bytes;
}

std::span<const uint8_t> PlaybackFeed::Flush() {
  // Trailing audio stays pending until a video packet follows it. After audio, audio, video, all
  // three go out together.
  if (!pending_.LastIsVideo()) return {};
  out_.clear();
  muxer_.AppendPackets(pending_.Packets(), out_);
  // Safe for the returned span, which refers to `out_` and not to the pending packets.
  pending_.Clear();
  return out_;
}

void PendingList::Add(const fvea::PacketView& p) {
  // Slots left by earlier batches are filled again before the vector grows. After a batch of five,
  // a batch of three overwrites slots 0 to 2, and `count_` keeps the two old ones out of Packets.
  if (count_ == packets_.size()) packets_.emplace_back();
  fvea::Packet& slot = packets_[count_++];
  slot.flags = p.flags;
  slot.pts = p.pts;
  slot.data.assign(p.data.begin(), p.data.end());
  bytes_ += p.data.size();
}

bool PendingList::LastIsVideo() const { return count_ > 0 && packets_[count_ - 1].IsVideo(); }

PlayerEnvironment DefaultPlayerEnvironment() {
  PlayerEnvironment env;
  // Any non-empty value turns the statistics on, even "0".
  env.stats = !sys::GetEnv("LUMENVALE_PLAYER_STATS").value_or("").empty();
  return env;
}

std::unique_ptr<PlayerHandle> StartPlayer(const Context& ctx, std::string address, PlayerNotify notify,
                                          PlayOptions options) {
  return Player::Start(ctx, std::move(address), std::move(notify), std::move(options), DefaultPlayerEnvironment());
}

std::string FindFFplay(std::string_view ffmpeg) {
  const std::string name = "ffplay" + std::string(sys::kExeSuffix);
  if (!ffmpeg.empty()) {
    const std::string beside = path::Join({path::Dir(ffmpeg), name});
    if (Result<fs::FileInfo> info = fs::Stat(beside); info.ok() && !info->is_directory) return beside;
  }
  if (Result<std::string> found = sys::LookPath(name); found.ok()) return *found;
  return "";
}

std::vector<std::string> PlayerArgs(const PlayOptions& options, bool stats) {
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   stats ? "info" : "error",
                                   "-fflags",
                                   "nobuffer",
                                   "-flags",
                                   "low_delay",
                                   "-analyzeduration",
                                   "0",
                                   "-sync",
                                   "ext",
                                   "-framedrop",
                                   "-infbuf",
                                   "-fpsprobesize",
                                   "0",
                                   "-autoexit",
                                   "-window_title",
                                   std::string(kPlayerWindowTitle)};
  if (options.mode == "audio") {
    args.insert(args.end(), {"-vn", "-nodisp"});
  } else {
    if (options.mode == "video") args.push_back("-an");
    args.push_back("-alwaysontop");
    if (options.display) {
      // Inside the display, clear of its edge, so that the window opens
      // on that display.
      const int64_t x = std::clamp(options.display->x, -kMaxCoordinate, kMaxCoordinate) + 8;
      const int64_t y = std::clamp(options.display->y, -kMaxCoordinate, kMaxCoordinate) + 8;
      args.insert(args.end(), {"-left", std::to_string(x), "-top", std::to_string(y)});
    }
    if (options.windowed) {
      args.insert(args.end(), {"-x", "960", "-y", "540"});
    } else {
      args.push_back("-fs");
    }
  }
  if (stats) args.push_back("-stats");
  args.insert(args.end(), {"-f", "mp4", "-i", "pipe:0"});
  return args;
}

Error LogWriter::Write(std::span<const uint8_t> data) {
  std::string text(data.begin(), data.end());
  static constexpr std::string_view kEraseLine = "\x1b[2K";
  // The search resumes at the same index, because erasing moves the rest of the text to that
  // place. Two sequences in a row are therefore both removed.
  for (size_t at = text.find(kEraseLine); at != std::string::npos; at = text.find(kEraseLine, at)) {
    text.erase(at, kEraseLine.size());
  }
  const std::string_view trimmed = TrimSpace(text);
  // A chunk that held only erase sequences and white space writes no log line.
  if (!trimmed.empty()) log::Printf("%s：%s", name_, Printable(trimmed));
  return {};
}

}  // namespace lv::node
