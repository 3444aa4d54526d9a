// The receiving side of a broadcast: a player that pulls the hub's FVEA
// stream, rewraps it as fragmented MP4 and pipes it into FFplay, full
// screen and on top on the chosen display.
//
// Latency is kept low: each playback starts at a fresh key frame, video
// (and the audio with it) is dropped while the picture lags more than the
// live gate allows, FFplay's own buffering is turned off, and a stalled
// stream or a crashed FFplay tears everything down and reconnects after 2
// seconds. A viewer who closes FFplay's window ends the player for good.
//
// Tasks: one runs the playbacks; per FFplay there is one that waits for
// its exit, one that logs its standard error and the window watchdog. None
// outlives the playback that started it, and Stop returns only when none
// of them runs. `mu_` guards only `cmd_`, the running FFplay, which Stop
// reads from another thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ticker.h"
#include "fvea/byte_io.h"
#include "fvea/fvea.h"
#include "node/live_gate.h"
#include "node/media.h"
#include "node/placement.h"
#include "preview/muxer.h"

namespace lv::proc {
class Process;
}

namespace lv::node {

// The viewer closed FFplay's window (FFplay ended with status 0).
extern const Error kErrPlayerWindowClosed;   // "播放視窗被關閉"
extern const Error kErrNoAudioForAudioMode;  // "這條廣播沒有聲音，而這台設定成只出聲音"
// Only audio arrived for longer than the pending list holds.
extern const Error kErrNoPicture;  // "太久沒有收到畫面"

// What the player tells the agent.
inline constexpr std::string_view kPlayerWaitingNote = "等待來源的畫面（來源開始後會自動接上）";
inline constexpr std::string_view kPlayerClosedNote = "現場已關閉播放畫面（停用再啟用這條廣播可重新開啟）";

// FFplay's window title; the window watchdog and the tests know the
// window by it.
inline constexpr std::string_view kPlayerWindowTitle = "Lumenvale 廣播";

struct PlayerTimings {
  Clock::duration dial_limit = std::chrono::seconds(5);
  // A hub silent this long ends the playback; renewed before every read.
  Clock::duration read_limit = std::chrono::seconds(10);
  // Everything that arrives this soon after FFplay starts is dropped, so
  // that playback begins at a key frame close to live.
  Clock::duration startup_discard = std::chrono::milliseconds(900);
  Clock::duration reconnect_delay = std::chrono::seconds(2);
  LiveGateLimits gate;
  PlacementTimings placement;
  // Packets held while waiting for a video frame to flush them with.
  size_t max_pending = 512;
  // The same bound in payload bytes: audio packets may be large.
  size_t max_pending_bytes = 32 * 1024 * 1024;
};

// What the player asks of the machine; tests substitute parts.
struct PlayerEnvironment {
  PlayerTimings timings;
  // Paces the reconnects, the start-up discard and the live gate. Socket
  // read limits run on the real clock.
  LoopClock clock;
  // The window watchdog for FFplay's process, run on a thread of its own
  // until `stop` is done.
  std::function<void(int pid, const Context& stop, PlacementTimings timings)> keep_on_top = KeepOnTop;
  // Whether FFplay should print its statistics (LUMENVALE_PLAYER_STATS).
  bool stats = false;
};

// The player environment of the shipped program: the tabled timings, the
// real clock, LUMENVALE_PLAYER_STATS read now.
PlayerEnvironment DefaultPlayerEnvironment();

class Player final : public PlayerHandle {
 public:
  // Starts the player's task and returns at once.
  static std::unique_ptr<Player> Start(const Context& ctx, std::string address, PlayerNotify notify,
                                       PlayOptions options, PlayerEnvironment env);
  ~Player() override;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Ends the player: cancels it, kills a running FFplay and waits until
  // every task of the player has ended. Safe more than once; not from
  // within `notify`, which runs on the player's own task.
  void Stop() override;

 private:
  class Playback;
  Player(const Context& ctx, std::string address, PlayerNotify notify, PlayOptions options, PlayerEnvironment env);
  void Run();
  Error PlayOnce();
  void SetCommand(std::shared_ptr<proc::Process> process);

  const std::string addr_;
  const PlayerNotify notify_;
  const PlayOptions opt_;
  const PlayerEnvironment env_;
  CancelSource cancel_;
  std::thread task_;
  std::once_flag stopped_;

  std::mutex mu_;  // guards cmd_
  std::shared_ptr<proc::Process> cmd_;
};

// Packets held until the next video frame, reusing their buffers from one
// batch to the next (payloads are copied: the reader reuses its own).
class PendingList {
 public:
  void Add(const fvea::PacketView& p);
  void Clear() {
    count_ = 0;
    bytes_ = 0;
  }
  size_t size() const { return count_; }
  size_t bytes() const { return bytes_; }
  bool LastIsVideo() const;
  std::span<const fvea::Packet> Packets() const { return {packets_.data(), count_}; }

 private:
  std::vector<fvea::Packet> packets_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// What one playback feeds FFplay, packet by packet once it has begun at a
// key frame: the live gate decides on video (audio follows the gate),
// packets wait until a video frame flushes them as MP4 fragments, so
// that audio travels with the picture. No input or output of its own.
class PlaybackFeed {
 public:
  PlaybackFeed(preview::Muxer muxer, bool use_audio, const PlayerTimings& timings);

  void Begin(const fvea::PacketView& key, Clock::time_point now);

  enum class Outcome {
    kIgnored,  // not media for this playback
    kDropped,  // held back by the gate; whatever was pending is dropped too
    kQueued,
  };
  // `now` is read only for video packets.
  Outcome Add(const fvea::PacketView& packet, const std::function<Clock::time_point()>& now);
  // More pending than a playback may hold while waiting for a picture.
  bool Overflowing() const;
  // The fragments of everything pending when the latest packet is video,
  // else nothing; valid until the next call.
  std::span<const uint8_t> Flush();

 private:
  preview::Muxer muxer_;
  const bool use_audio_;
  const PlayerTimings timings_;
  LiveGate gate_;
  PendingList pending_;
  std::vector<uint8_t> out_;
};

// A PlayerFactory: the player of the shipped program.
std::unique_ptr<PlayerHandle> StartPlayer(const Context& ctx, std::string address, PlayerNotify notify,
                                          PlayOptions options);

// FFplay beside FFmpeg when `ffmpeg` is known and it is there, else on
// the search path; empty when there is none.
std::string FindFFplay(std::string_view ffmpeg);

// FFplay's arguments for a playback.
std::vector<std::string> PlayerArgs(const PlayOptions& options, bool stats);

// FFplay's standard error in the node's log: each chunk without the
// terminal's erase-line sequences, trimmed, as "name：text". Never fails.
class LogWriter final : public fvea::ByteWriter {
 public:
  explicit LogWriter(std::string name) : name_(std::move(name)) {}
  Error Write(std::span<const uint8_t> data) override;

 private:
  const std::string name_;
};

}  // namespace lv::node
