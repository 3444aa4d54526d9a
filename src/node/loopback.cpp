/*
 * Turns a playback device's packets into 16-bit stereo on a pipe, in step with the clock. Starting
 * a capture makes a pipe and a task on its own thread; the task opens and starts the device,
 * answers with its rate or its error, then pumps until the device or the pipe fails. Each pass of
 * the pump reads what is waiting, converts it, pads or trims it against real time and writes what
 * is left. The read end waits in a single slot, so a start has to come before the attach that
 * hands it to a command.
 */
#include "node/loopback.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>

#include "base/format.h"
#include "base/log.h"

namespace lv::node {

const Error kErrLoopbackStartTimeout = NewError("系統聲音擷取啟動逾時");

namespace {

int16_t FloatSample(const uint8_t* at) {
  float value;
  // Copied out because the packet pointer promises no alignment for a float.
  std::memcpy(&value, at, sizeof value);
  if (std::isnan(value)) return 0;  // survives a clamp, and its cast is undefined
  return static_cast<int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
}

int16_t IntegerSample(const uint8_t* at) { return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8))); }

void AppendSample(std::vector<uint8_t>& out, int16_t sample) {
  const auto bits = static_cast<uint16_t>(sample);
  out.push_back(static_cast<uint8_t>(bits & 0xFF));
  out.push_back(static_cast<uint8_t>(bits >> 8));
}

void AppendSilence(std::vector<uint8_t>& out, uint64_t frames) {
  out.resize(out.size() + frames * kLoopbackFrameBytes, 0);
}

// Frames of audio for a span of time at `rate`, truncated; exact for any
// span, where a product in floating point could land one frame short.
int64_t FramesIn(Clock::duration span, int rate) {
  // Whole seconds and the remainder are scaled apart: 1.5 s at 48000 gives 48000 + 24000 = 72000.
  // The remainder is under a billion and the rate fits 31 bits, so their product fits 64 bits.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
  constexpr int64_t kPerSecond = 1'000'000'000;
  return ns / kPerSecond * rate + ns % kPerSecond * rate / kPerSecond;
}

// A task's one answer: the task never waits for a reader, and a reader
// that gave up leaves the answer to nobody.
template <class T>
class Report {
 public:
  void Put(T value) {
    std::lock_guard lock(mu_);
    // The first answer stands; a later one is ignored.
    if (!value_) value_.emplace(std::move(value));
    ready_.notify_all();
  }
  std::optional<T> WaitFor(Clock::duration limit) {
    std::unique_lock lock(mu_);
    // The predicate also catches an answer put before the wait began. After a timeout the result
    // is empty.
    ready_.wait_for(lock, limit, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace

Result<SampleLayout> ClassifyMixFormat(const MixFormat& format) {
  SampleLayout layout;
  layout.channels = format.channels;
  // Capped first, since a huge rate would turn negative in the cast.
  layout.rate = static_cast<int>(std::min<uint32_t>(format.samples_per_sec, INT32_MAX));
  // The tags alone do not say the sample width: 24-bit PCM and 64-bit
  // floats exist, and would be read as noise.
  const uint16_t tag = format.format_tag;
  // An extensible tag leaves the choice to the width: 32 bits are read as floats, 16 as integers.
  const bool extensible = tag == kWaveFormatExtensible;
  if ((tag == kWaveFormatIEEEFloat || extensible) && format.bits_per_sample == 32) {
    layout.is_float = true;
  } else if ((tag == kWaveFormatPCM || extensible) && format.bits_per_sample == 16) {
    layout.is_float = false;
  } else {
    return Errorf("不支援的混音格式（tag=%d，%d bit）", tag, format.bits_per_sample);
  }
  if (layout.channels <= 0 || layout.rate < kLoopbackLowestRate) {
    return Errorf("混音格式不合理（%d 聲道，%d Hz）", layout.channels, layout.rate);
  }
  return layout;
}

void AppendStereo16(const SampleLayout& layout, const uint8_t* data, uint32_t frames, std::vector<uint8_t>& out) {
  const size_t sample_bytes = layout.is_float ? 4 : 2;
  const size_t frame_bytes = sample_bytes * static_cast<size_t>(layout.channels);
  // With six 16-bit channels a frame is 12 bytes and its right sample is at offset 2; with one
  // channel, offset 0 reads the same sample twice.
  const size_t right_offset = layout.channels > 1 ? sample_bytes : 0;
  out.reserve(out.size() + static_cast<size_t>(frames) * kLoopbackFrameBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const uint8_t* frame = data + i * frame_bytes;
    if (layout.is_float) {
      AppendSample(out, FloatSample(frame));
      AppendSample(out, FloatSample(frame + right_offset));
    } else {
      AppendSample(out, IntegerSample(frame));
      AppendSample(out, IntegerSample(frame + right_offset));
    }
  }
}

// On a failure, packets already converted stay in the buffer, but their count is lost to the
// caller.
Result<uint32_t> ReadLoopback(LoopbackPackets& packets, const SampleLayout& layout, std::vector<uint8_t>& buffer) {
  uint32_t total = 0;
  for (;;) {
    LV_ASSIGN_OR_RETURN(uint32_t waiting, packets.NextPacketSize());
    if (waiting == 0) return total;
    LV_ASSIGN_OR_RETURN(LoopbackPackets::Packet packet, packets.GetBuffer());
    if ((packet.flags & kBufferFlagSilent) != 0 || packet.data == nullptr) {
      AppendSilence(buffer, packet.frames);
    } else {
      AppendStereo16(layout, packet.data, packet.frames, buffer);
    }
    // Released only after the conversion, which still reads the device's memory.
    packets.ReleaseBuffer(packet.frames);
    total += packet.frames;
  }
}

Error PumpLoopback(LoopbackPackets& packets, const SampleLayout& layout, const LoopbackWriter& write,
                   const LoopClock& clock) {
  const Context background = Context::Background();
  const int rate = layout.rate;
  const int64_t lead = int64_t{rate} * 6 / 100;  // 60 ms
  std::vector<uint8_t> buffer;

  // What the device held before anyone listened is stale.
  (void)ReadLoopback(packets, layout, buffer);
  Clock::time_point ref_time = clock.now();
  Clock::time_point last_data = ref_time;
  // Frames written since ref_time; set against the frames real time calls for, it shows how far
  // the output is ahead or behind.
  int64_t written = 0;

  for (;;) {
    buffer.clear();
    Result<uint32_t> read = ReadLoopback(packets, layout, buffer);
    if (!read) {
      log::Printf("系統聲音擷取中斷：%v", read.error());
      return read.error();
    }
    const Clock::time_point now = clock.now();
    const int64_t expected = FramesIn(now - ref_time, rate);
    int64_t frames = *read;
    if (frames == 0) {
      // last_data stays: silence keeps coming while the device is quiet,
      // 60 ms behind real time.
      if (now - last_data > kLoopbackSilenceGap) {
        // At 48000 Hz, 200 ms after the start with nothing written, this is 9600 - 2880 = 6720
        // frames.
        const int64_t missing = expected - lead - written;
        if (missing > 0) {
          // At most one second of silence per pass; later passes fill the rest.
          frames = std::min<int64_t>(missing, rate);
          AppendSilence(buffer, static_cast<uint64_t>(frames));
        }
      }
    } else {
      last_data = now;
      const int64_t ahead = written + frames - expected;
      if (ahead > lead) {
        // Trims to half the lead, so that the next packet does not trip the limit again: 4800
        // frames ahead at 48000 Hz drops 3360 and leaves 1440. What was already written cannot be
        // taken back, so the drop stops at this pass's frames.
        const int64_t drop = std::min(frames, ahead - lead / 2);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(drop * kLoopbackFrameBytes));
        frames -= drop;
      }
    }

    if (frames > 0) {
      const Clock::time_point before = clock.now();
      if (Error err = write(buffer)) return err;  // FFmpeg has gone
      const Clock::time_point after = clock.now();
      if (after - before > kLoopbackStall) {
        // FFmpeg was not reading: what piled up meanwhile is late.
        buffer.clear();
        (void)ReadLoopback(packets, layout, buffer);
        // Counting restarts here; against the old reference the discarded frames would remain a
        // shortfall, to be filled with silence or to let a later burst through.
        ref_time = last_data = clock.now();
        written = 0;
      } else {
        written += frames;
      }
    }
    clock.wait_until(background, clock.now() + kLoopbackPollPause);
  }
}

LoopbackCapturer::LoopbackCapturer(LoopbackPlatform platform) : platform_(std::move(platform)) {}

// The lock is held during the test, so simultaneous callers share one answer. A failure is kept as
// long as a success.
bool LoopbackCapturer::Available() {
  std::lock_guard lock(availability_mu_);
  if (answered_at_ && platform_.clock.now() - *answered_at_ < kLoopbackAnswerLifetime) return answer_;
  // Shared with the task, which may still answer after the wait has given up.
  auto report = std::make_shared<Report<bool>>();
  platform_.on_thread([report, open = platform_.open] {
    Result<std::unique_ptr<LoopbackDevice>> device = open();
    const bool opened = device.ok();
    if (device) device->reset();  // closed on this thread, before the answer
    report->Put(opened);
  });
  answer_ = report->WaitFor(platform_.test_limit).value_or(false);
  answered_at_ = platform_.clock.now();
  return answer_;
}

Result<int> LoopbackCapturer::Start() {
  LV_ASSIGN_OR_RETURN(proc::InputPipe pipe, platform_.new_pipe());
  auto writer = std::make_shared<proc::Pipe>(std::move(pipe.writer));
  auto report = std::make_shared<Report<Result<int>>>();
  // The task holds copies and shared pointers, not this object, so it can outlast the call.
  platform_.on_thread([report, writer, open = platform_.open, clock = platform_.clock] {
    Result<std::unique_ptr<LoopbackDevice>> opened = open();
    std::unique_ptr<LoopbackDevice> device;
    Error err = opened.error();
    if (opened) {
      device = std::move(*opened);
      err = device->Start();
    }
    if (err) {
      device.reset();
      report->Put(err);
      writer->Close();
      return;
    }
    // Answered before pumping, which returns only when the capture ends.
    report->Put(device->layout().rate);
    (void)PumpLoopback(
        device->packets(), device->layout(),
        [&writer](std::span<const uint8_t> data) { return writer->WriteAll(data); }, clock);
    device.reset();
    writer->Close();
  });

  std::optional<Result<int>> started = report->WaitFor(platform_.start_limit);
  if (!started) {
    // A task that starts late then fails at its first write; even a quiet device leads to one,
    // through the silence.
    pipe.reader->Close();
    return kErrLoopbackStartTimeout;
  }
  if (!started->ok()) {
    pipe.reader->Close();
    return started->error();
  }
  // Locked only now, so a slow start does not hold up a caller taking the older end.
  std::lock_guard lock(pending_mu_);
  if (pending_) pending_->Close();
  pending_ = std::move(pipe.reader);
  return **started;
}

std::shared_ptr<proc::OwnedHandle> LoopbackCapturer::TakePending() {
  std::lock_guard lock(pending_mu_);
  return std::exchange(pending_, nullptr);
}

void LoopbackCapturer::AttachPending(proc::Command& command) {
  // Taking empties the slot, so a second command does not get the same end. With nothing pending,
  // the command's input is left as it was.
  if (std::shared_ptr<proc::OwnedHandle> pending = TakePending()) {
    command.stdin_stream = proc::Stdio::Handle(std::move(pending));
  }
}

}  // namespace lv::node
