// The capture contract: what this machine can capture, and the FFmpeg
// argument fragments that capture it.
//
// Everything that depends on the platform's devices sits behind Capture;
// the agent, the source pipeline and the -list listing only see this
// contract, the input model, the default choice and the canonical order.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ticker.h"

namespace lv::proc {
struct Command;
}

namespace lv::node {

using InputKind = std::string;
inline constexpr std::string_view kKindScreen = "screen";
inline constexpr std::string_view kKindCamera = "camera";
inline constexpr std::string_view kKindAudio = "audio";

struct Input {
  std::string id;
  InputKind kind;
  std::string name;
  int width = 0;
  int height = 0;
  bool primary = false;
  bool loopback = false;
  std::string note;
  // The backend's private device string; never leaves the backend's
  // argument builders and is never sent to the hub.
  std::string device;
  friend bool operator==(const Input&, const Input&) = default;
};

// Requested encoding settings; zero or less means "not set".
struct Options {
  int fps = 0;
  int bitrate = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Options&, const Options&) = default;
};

class Capture {
 public:
  virtual ~Capture() = default;
  // Output-side arguments selecting and configuring the encoders.
  virtual Result<std::vector<std::string>> EncoderArgs(const Context& ctx, const Options& options) = 0;
  // Input-side arguments for `video` and, when given, `audio`.
  virtual Result<std::vector<std::string>> InputArgs(const Input& video, const Input* audio,
                                                     const Options& options) = 0;
  // Everything that can be captured now; an error when there is nothing.
  virtual Result<std::vector<Input>> List(const Context& ctx) = 0;
  // Operator notes about the current limits, as of the last List.
  virtual std::vector<std::string> Notes() = 0;
};

// Optional extension: the options really used for a video input.
class EffectiveOptionsCapture {
 public:
  virtual ~EffectiveOptionsCapture() = default;
  virtual Options EffectiveOptions(const Input& video, const Options& options) = 0;
};

// Optional extension: process attributes and standard input for FFmpeg.
// What InputArgs made ready for the command (the system sound's pipe, and
// the capture that feeds it) goes either to the command, by
// PrepareCommand, or, when the command will not be started, away with
// DiscardPrepared, so that the capture ends and lets go of the device.
class CommandPreparingCapture {
 public:
  virtual ~CommandPreparingCapture() = default;
  virtual void PrepareCommand(proc::Command& command, const Input& video) = 0;
  virtual void DiscardPrepared() = 0;
};

struct Defaults {
  std::optional<Input> video;
  std::optional<Input> audio;
};

// A secondary screen before the primary one (in a classroom it is the
// projector), then the first screen, then the first camera; system sound
// before a primary microphone before the first audio input.
Defaults PickDefaults(const std::vector<Input>& inputs);

// Screens, cameras, audio; by ID as bytes within each kind. Stable.
void Sort(std::vector<Input>& inputs);

// Trimmed, with double quotes removed from both ends.
std::string CleanName(std::string_view name);

// Polls the inputs and reports changes of what a person would notice:
// IDs, names, sizes, primary and loopback flags (not notes or devices).
class Watcher {
 public:
  using OnChange = std::function<void(const std::vector<Input>&)>;

  Watcher(Capture* cap, OnChange on_change, Clock::duration interval = std::chrono::seconds(2), LoopClock clock = {})
      : cap_(cap), on_change_(std::move(on_change)), interval_(interval), clock_(std::move(clock)) {}

  // Polls at once and then on every tick of the interval until `ctx` is
  // done; a slow listing does not stretch the period.
  void Run(const Context& ctx);
  // One poll.
  void Refresh(const Context& ctx);
  std::vector<Input> list() const;

 private:
  Capture* cap_;
  OnChange on_change_;
  Clock::duration interval_;
  LoopClock clock_;
  mutable std::shared_mutex mu_;
  std::vector<Input> list_;
};

}  // namespace lv::node
