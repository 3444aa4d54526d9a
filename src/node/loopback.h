// System sound: what the computer itself plays, captured from the default
// playback device, converted to 16-bit stereo PCM and paced into FFmpeg's
// standard input, where the input side reads it as s16le from pipe:0.
//
// This header holds everything that is the same on every platform: the
// sample conversion, the pacing, the availability answer and the one
// pending pipe end, over a capture device that the platform supplies
// (loopback_win32.cpp: WASAPI loopback through COM; loopback_posix.cpp:
// none). Tests drive it with fake devices and a fake clock.
//
// Output on the pipe: interleaved stereo, signed 16-bit little-endian,
// left then right, at the device's mix rate; 4 bytes per frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ticker.h"
#include "platform/process.h"

namespace lv::node {

inline constexpr auto kLoopbackAnswerLifetime = std::chrono::seconds(30);
inline constexpr auto kLoopbackTestLimit = std::chrono::seconds(5);
inline constexpr auto kLoopbackStartLimit = std::chrono::seconds(8);
inline constexpr int64_t kLoopbackBufferDuration = 2'000'000;  // 100-ns units: 200 ms
inline constexpr auto kLoopbackPollPause = std::chrono::milliseconds(5);
inline constexpr auto kLoopbackSilenceGap = std::chrono::milliseconds(150);
inline constexpr auto kLoopbackStall = std::chrono::milliseconds(50);
inline constexpr int kLoopbackLowestRate = 8000;
inline constexpr size_t kLoopbackFrameBytes = 4;

inline constexpr uint16_t kWaveFormatPCM = 1;
inline constexpr uint16_t kWaveFormatIEEEFloat = 3;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// The packet holds silence whatever its data says.
inline constexpr uint32_t kBufferFlagSilent = 2;

extern const Error kErrLoopbackStartTimeout;  // "系統聲音擷取啟動逾時"

// The fields of the system's wave format record that decide the conversion.
struct MixFormat {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint16_t bits_per_sample = 0;
};

// How the device's samples are laid out.
struct SampleLayout {
  int channels = 0;
  int rate = 0;           // Hz
  bool is_float = false;  // 32-bit floats; otherwise 16-bit integers
  friend bool operator==(const SampleLayout&, const SampleLayout&) = default;
};

// The layout of a mix format. Only 32-bit floats and 16-bit integers are
// taken; anything else is refused rather than converted.
Result<SampleLayout> ClassifyMixFormat(const MixFormat& format);

// Appends `frames` frames at `data` as 16-bit stereo: the first channel
// left, the second right (the first again for a mono device), further
// channels dropped; floats clamped to -1..1 and scaled by 32767 toward
// zero.
void AppendStereo16(const SampleLayout& layout, const uint8_t* data, uint32_t frames, std::vector<uint8_t>& out);

// The device's capture client: packets waiting to be read.
class LoopbackPackets {
 public:
  struct Packet {
    const uint8_t* data = nullptr;  // null counts as silence
    uint32_t frames = 0;
    uint32_t flags = 0;
  };
  virtual ~LoopbackPackets() = default;
  // Frames in the next packet; 0 when none is waiting.
  virtual Result<uint32_t> NextPacketSize() = 0;
  // The next packet, valid until ReleaseBuffer.
  virtual Result<Packet> GetBuffer() = 0;
  // A failure here shows in the next GetBuffer.
  virtual void ReleaseBuffer(uint32_t frames) = 0;
};

// Appends every packet waiting, converted, to `buffer`; the frames
// appended.
Result<uint32_t> ReadLoopback(LoopbackPackets& packets, const SampleLayout& layout, std::vector<uint8_t>& buffer);

using LoopbackWriter = std::function<Error(std::span<const uint8_t>)>;

// Writes the device's sound to `write` in step with `clock` until the
// device or the writer fails, and returns that failure. The output is held
// within 60 ms of real time: a burst that would run further ahead loses
// its oldest frames, a device without data for more than 150 ms is
// covered by silence, and a write that blocks for more than 50 ms (FFmpeg
// not reading) throws away what the device gathered meanwhile.
Error PumpLoopback(LoopbackPackets& packets, const SampleLayout& layout, const LoopbackWriter& write,
                   const LoopClock& clock);

// One opened capture of the default playback device. It is started, read
// and destroyed on the thread that opened it (COM binds it there);
// destroying it stops the capture and releases the device.
class LoopbackDevice {
 public:
  virtual ~LoopbackDevice() = default;
  virtual const SampleLayout& layout() const = 0;
  virtual Error Start() = 0;
  virtual LoopbackPackets& packets() = 0;
};

struct LoopbackPlatform {
  // Opens the default playback device for loopback capture.
  std::function<Result<std::unique_ptr<LoopbackDevice>>()> open;
  // Runs a task on a new thread of its own, set up for the device; returns
  // at once.
  std::function<void(std::function<void()>)> on_thread;
  LoopClock clock;
  std::function<Result<proc::InputPipe>()> new_pipe = [] { return proc::NewInputPipe("system sound"); };
  Clock::duration test_limit = kLoopbackTestLimit;
  Clock::duration start_limit = kLoopbackStartLimit;
};

// The process-wide system-sound capture: whether it is available, starting
// one per stream, and the read end of the newest one until FFmpeg takes it.
// Safe for use from several threads; the availability answer and the
// pending end have a lock each, never held together.
class LoopbackCapturer {
 public:
  explicit LoopbackCapturer(LoopbackPlatform platform);

  // Whether the device opens, answered from a test at most every 30 s.
  // Errors are hidden: a test that fails or takes over 5 s means no.
  bool Available();
  // Starts a capture task and returns its sample rate; its pipe's read end
  // is then pending (replacing and closing an older one, whose task ends
  // at its next write). The task lives as long as the read end's last
  // holder keeps reading.
  Result<int> Start();
  // The pending read end, or null; the slot is empty afterwards.
  std::shared_ptr<proc::OwnedHandle> TakePending();
  // Makes the pending read end, if any, `command`'s standard input, which
  // closes this process's copy once the command has started or failed to.
  void AttachPending(proc::Command& command);

 private:
  const LoopbackPlatform platform_;

  std::mutex availability_mu_;
  std::optional<Clock::time_point> answered_at_;
  bool answer_ = false;

  std::mutex pending_mu_;
  std::shared_ptr<proc::OwnedHandle> pending_;
};

// The platform's capture (loopback_win32.cpp, loopback_posix.cpp): the
// hooks the Windows backend installs.
bool LoopbackAvailable();
Result<int> StartLoopbackCapture();
std::shared_ptr<proc::OwnedHandle> TakePendingLoopback();
void AttachPendingLoopback(proc::Command& command);

}  // namespace lv::node
