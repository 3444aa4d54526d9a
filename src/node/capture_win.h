// The Windows capture backend: screens through the monitor enumeration,
// cameras and microphones through FFmpeg's DirectShow listing, system
// sound through the node's own loopback capture; FFmpeg arguments for
// them; and what this machine can do, probed once or at a measured rate.
//
// The system's facilities come in through WinPlatform, so that the whole
// backend runs against recorded FFmpeg outputs in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/capture.h"
#include "node/winargs.h"
#include "node/winlist.h"
#include "node/winprobe.h"

namespace lv::node {

inline constexpr auto kCapabilityListingLimit = std::chrono::seconds(10);
inline constexpr auto kDDAgrabTestLimit = std::chrono::seconds(15);
inline constexpr auto kTestEncodeLimit = std::chrono::seconds(20);
inline constexpr auto kDDAgrabReprobe = std::chrono::seconds(60);
inline constexpr auto kDDAgrabReprobeEmulated = std::chrono::seconds(300);
inline constexpr auto kDeviceListLifetime = std::chrono::seconds(30);

// H.264 encoders in order of preference; the first that passes a test
// encode is used.
inline constexpr std::string_view kEncoderPreference[] = {"h264_nvenc", "h264_qsv", "h264_amf", "h264_mf"};
inline constexpr std::string_view kFallbackEncoder = "h264_mf";
inline constexpr std::string_view kSoftwareEncoder = "libx264";

// The facts of the last List that the notes explain.
struct WinNotesInput {
  bool ffmpeg_found = false;
  bool ddagrab = false;
  bool has_loopback = false;
  std::string encoder;
  std::string list_err;
  bool x64_on_arm64 = false;
  friend bool operator==(const WinNotesInput&, const WinNotesInput&) = default;
};

// The operator notes for `facts`, with `encoder` the encoder chosen so
// far ("" before the first stream).
std::vector<std::string> WinNotes(const WinNotesInput& facts, std::string_view encoder);

struct WinPlatform {
  // FFmpeg as already looked up; `ffmpeg_looked` false lets the backend
  // look on its own (once) through `look_ffmpeg`.
  std::string ffmpeg;
  bool ffmpeg_looked = false;
  std::function<std::string()> look_ffmpeg;
  bool x64_on_arm64 = false;
  std::function<Result<std::vector<WinMonitor>>()> enum_monitors;
  std::shared_ptr<ProbeRunner> runner;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // System sound; each may be empty where the platform has none.
  std::function<bool()> loopback_available;
  StartLoopback start_loopback;
  // Makes a capture started by start_loopback the command's standard input
  // and forgets it; does nothing when none is pending.
  std::function<void(proc::Command&)> attach_pending_loopback;
  // Closes the read end of a capture started by start_loopback that no
  // command took, which ends that capture.
  std::function<void()> discard_pending_loopback;
};

// Whether IsWow64Process2's machines describe x86-64 code emulated on an
// ARM64 Windows.
bool EmulatedX64OnARM64(uint16_t process_machine, uint16_t native_machine);

// Looks "ffmpeg" up on the search path, then beside the running program.
std::string LookFFmpegBesideNode();

class WinCapture final : public Capture, public EffectiveOptionsCapture, public CommandPreparingCapture {
 public:
  explicit WinCapture(WinPlatform platform);

  Result<std::vector<std::string>> EncoderArgs(const Context& ctx, const Options& options) override;
  Result<std::vector<std::string>> InputArgs(const Input& video, const Input* audio, const Options& options) override;
  Result<std::vector<Input>> List(const Context& ctx) override;
  std::vector<std::string> Notes() override;
  Options EffectiveOptions(const Input& video, const Options& options) override;
  void PrepareCommand(proc::Command& command, const Input& video) override;
  void DiscardPrepared() override;

  // The steps of the operations above, each usable alone.
  std::string FfmpegPath();
  bool DdagrabUsable(const Context& ctx, const std::string& ffmpeg);
  std::string PickEncoder(const Context& ctx, const Options& options);
  bool EncodeOneFrame(const Context& ctx, const std::string& ffmpeg, std::string_view encoder, const Options& options);
  struct DeviceListing {
    std::vector<Input> inputs;
    std::string err;  // empty when the listing was complete
  };
  DeviceListing ListDevices(const Context& ctx, const std::string& ffmpeg);

 private:
  ProbeOutput Run(const Context& ctx, Clock::duration limit, const std::string& ffmpeg,
                  const std::vector<std::string>& args);

  WinPlatform platform_;

  // Serialises DirectShow listings; always taken before mu_, and the only
  // lock held while FFmpeg runs.
  std::mutex device_run_;

  // Guards everything below; never held while a child process runs.
  std::mutex mu_;
  std::string ffmpeg_;
  bool ffmpeg_looked_ = false;
  bool dda_ok_ = false;
  std::optional<Clock::time_point> dda_probed_;
  std::string encoder_;
  WinNotesInput last_notes_;
  struct {
    std::vector<Input> inputs;
    std::optional<Clock::time_point> at;
    std::string err;
  } devices_;
};

}  // namespace lv::node
