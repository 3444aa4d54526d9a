// What the agent starts and stops for its assignments: the source pipeline
// that sends this computer's screen and sound to the hub, and the player
// that shows a broadcast. The agent only sees these interfaces, so that
// tests can put fakes with controlled timing in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/msg.h"
#include "node/capture.h"

namespace lv::node {

// One run of the sending side. Started once and stopped once; the agent
// makes a new one for every (re)start.
class SourcePipeline {
 public:
  virtual ~SourcePipeline() = default;
  // Resolves the inputs, connects to the ingest port and starts FFmpeg; on
  // success the pipeline pumps in tasks of its own, bound to `ctx`.
  virtual Error Start(const Context& ctx, const std::vector<Input>& inputs) = 0;
  // Ends the pipeline and waits for it. Safe after the pipeline has ended
  // by itself, and more than once.
  virtual void Stop() = 0;
  virtual bool Running() = 0;
  // The first error that ended the pipeline; ok while healthy.
  virtual Error Err() = 0;
  // The last measured rate of payload sent, in bits per second.
  virtual int64_t Bitrate() = 0;
  // Blocks until the pumping task has ended, or `ctx` is done. Returns
  // whether the pumping task has ended.
  virtual bool WaitDone(const Context& ctx) = 0;
};

struct SourceSpec {
  std::string ffmpeg;
  Capture* cap = nullptr;
  // host:port of the hub's ingest port.
  std::string target;
  // Empty: the default input.
  std::string video_id;
  std::string audio_id;
  Options options;
  // Presented on the ingest port before the stream (control/ticket.h);
  // "" sends the stream alone, as to a hub that gives no tickets.
  std::string ticket{};
};

using SourceFactory = std::function<std::unique_ptr<SourcePipeline>(SourceSpec spec)>;

// How a broadcast is played.
struct PlayOptions {
  std::string ffplay;
  // Where the window opens; none in the sound-only mode or when no
  // display is known.
  std::optional<control::Display> display;
  // "audio", "video", or anything else for both.
  std::string mode;
  // A 960×540 window instead of full screen.
  bool windowed = false;
  // Presented on the stream port (control/ticket.h); "" presents nothing,
  // as to a hub that gives no tickets.
  std::string ticket{};
};

// What a player tells the agent: a note for the status (empty when playing
// started), and whether the viewer closed the window.
using PlayerNotify = std::function<void(std::string message, bool closed)>;

// A running player; it reconnects by itself until stopped or until the
// viewer closes its window.
class PlayerHandle {
 public:
  virtual ~PlayerHandle() = default;
  // Ends the player and waits until nothing of it runs.
  virtual void Stop() = 0;
};

using PlayerFactory = std::function<std::unique_ptr<PlayerHandle>(const Context& ctx, std::string address,
                                                                  PlayerNotify notify, PlayOptions options)>;

// Opens a web page in this computer's browser.
using BrowserOpener = std::function<Error(std::string_view url)>;

}  // namespace lv::node
