// System sound without a sound card: the conversion and the pacing over a
// fake capture client and a fake clock, and the capturer's start, pending
// read end and availability answer over fake devices with real pipes.
#include "node/loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <numbers>
#include <thread>

#include "base/log.h"
#include "support/fake_clock.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lv::node {
namespace {

using namespace std::chrono_literals;

// ----- Fakes -----------------------------------------------------------------

struct FakePacket {
  std::vector<uint8_t> data;
  // Stated apart from `data`, so that a packet can claim frames it has no samples for: the "no
  // data" case sets 2 frames with empty data.
  uint32_t frames = 0;
  uint32_t flags = 0;
  bool null_data = false;
};

std::vector<uint8_t> FloatBytes(std::initializer_list<float> samples) {
  std::vector<uint8_t> out(samples.size() * 4);
  std::memcpy(out.data(), samples.begin(), out.size());
  return out;
}

// Low byte first, the order Samples() reads back: -5 is 0xFFFB and becomes FB FF. The step through
// uint16_t keeps the shift free of the sign.
std::vector<uint8_t> Int16Bytes(std::initializer_list<int16_t> samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

// A capture client whose packets come from `supply`, asked once per read
// (a read ends at the first "no packet waiting"): round 0 is the backlog
// that the pump throws away. An error from `supply` fails that read.
class FakePackets : public LoopbackPackets {
 public:
  using Supply = std::function<Result<std::vector<FakePacket>>(int round)>;
  explicit FakePackets(Supply supply) : supply_(std::move(supply)) {}

  // The first call of a round asks `supply`, and later ones look at the front of the queue until
  // it is empty. With two packets that makes one call of `supply` and three answers: the first
  // packet's frames, the second's, then 0, after which the next call opens a new round.
  Result<uint32_t> NextPacketSize() override {
    if (!round_started_) {
      round_started_ = true;
      Result<std::vector<FakePacket>> packets = supply_(round_);
      if (!packets) {
        EndRound();
        return packets.error();
      }
      queue_.assign(packets->begin(), packets->end());
    }
    if (queue_.empty()) {
      EndRound();
      return uint32_t{0};
    }
    return queue_.front().frames;
  }
  Result<Packet> GetBuffer() override {
    if (queue_.empty()) return NewError("取得緩衝 失敗（HRESULT 0x88890001）");
    const FakePacket& p = queue_.front();
    // The pointer goes into the queue's front packet and is good only until ReleaseBuffer() pops
    // it; the samples have to be taken before that.
    return Packet{p.null_data ? nullptr : p.data.data(), p.frames, p.flags};
  }
  // Pops the whole front packet whatever `frames` says; the number is only recorded, for a test to
  // compare. The queue must not be empty.
  void ReleaseBuffer(uint32_t frames) override {
    released.push_back(frames);
    queue_.pop_front();
  }

  std::vector<uint32_t> released;

 private:
  void EndRound() {
    ++round_;
    round_started_ = false;
  }
  Supply supply_;
  int round_ = 0;
  bool round_started_ = false;
  std::deque<FakePacket> queue_;
};

// Collects the log lines while it lives. The sink holds `this`, so the destructor has to set the
// log up anew before the lines and their mutex go.
class LogCapture {
 public:
  LogCapture() {
    log::Configure(log::NodeStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::Configure(log::NodeStyle()); }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr SampleLayout kFloatStereo48k{2, 48000, true};
constexpr SampleLayout kInt16Stereo48k{2, 48000, false};

// ----- Mix format ------------------------------------------------------------

struct MixFormatCase {
  const char* what;
  MixFormat format;
  std::optional<SampleLayout> layout;
  const char* error;
};

// The formats are tag, channels, rate and bits per sample. An extensible format is told apart by
// its bits alone, 32 as float and 16 as integer, as the case carries nothing else about its
// samples. The rate limit is met from both sides: 8000 Hz is taken and 7999 Hz refused.
TEST(LoopbackFormatTest, TakesFloatsAndSixteenBitIntegersOnly) {
  const MixFormatCase cases[] = {
      {"float", {kWaveFormatIEEEFloat, 2, 48000, 32}, SampleLayout{2, 48000, true}, ""},
      {"extensible float", {kWaveFormatExtensible, 6, 44100, 32}, SampleLayout{6, 44100, true}, ""},
      {"extensible 16-bit", {kWaveFormatExtensible, 2, 48000, 16}, SampleLayout{2, 48000, false}, ""},
      {"16-bit PCM", {kWaveFormatPCM, 1, 8000, 16}, SampleLayout{1, 8000, false}, ""},
      {"24-bit PCM", {kWaveFormatPCM, 2, 48000, 24}, std::nullopt, "不支援的混音格式（tag=1，24 bit）"},
      {"24-bit extensible",
       {kWaveFormatExtensible, 2, 48000, 24},
       std::nullopt,
       "不支援的混音格式（tag=65534，24 bit）"},
      {"64-bit float", {kWaveFormatIEEEFloat, 2, 48000, 64}, std::nullopt, "不支援的混音格式（tag=3，64 bit）"},
      {"a-law", {6, 1, 8000, 8}, std::nullopt, "不支援的混音格式（tag=6，8 bit）"},
      {"no channels", {kWaveFormatIEEEFloat, 0, 48000, 32}, std::nullopt, "混音格式不合理（0 聲道，48000 Hz）"},
      {"too slow", {kWaveFormatPCM, 2, 7999, 16}, std::nullopt, "混音格式不合理（2 聲道，7999 Hz）"},
  };
  for (const MixFormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SampleLayout> layout = ClassifyMixFormat(c.format);
    if (c.layout) {
      ASSERT_OK(layout);
      EXPECT_EQ(*layout, *c.layout);
    } else {
      ASSERT_FALSE(layout.ok());
      EXPECT_EQ(layout.error().message(), c.error);
    }
  }
}

// ----- Conversion ------------------------------------------------------------

struct ConversionCase {
  const char* what;
  SampleLayout layout;
  FakePacket packet;
  std::vector<int16_t> stereo;
};

// Floats are clamped to the range -1 to 1, multiplied by 32767 and cut toward zero: -0.25 gives
// -8191.75 and so -8191, and -1.5 ends at -32767. Sixteen-bit samples skip that step, which is why
// -32768 survives only there.
TEST(LoopbackReadTest, ConvertsEveryLayoutToSixteenBitStereo) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<ConversionCase> cases = {
      {"float clamped and truncated toward zero", kFloatStereo48k, {FloatBytes({1.5f, -0.25f}), 1}, {32767, -8191}},
      {"float extremes", kFloatStereo48k, {FloatBytes({-1.5f, 0.5f, -1.0f, 1.0f}), 2}, {-32767, 16383, -32767, 32767}},
      {"float NaN is silence", kFloatStereo48k, {FloatBytes({nan, 0.0f}), 1}, {0, 0}},
      {"mono 16-bit doubled", {1, 48000, false}, {Int16Bytes({1234, -5}), 2}, {1234, 1234, -5, -5}},
      {"mono float doubled", {1, 44100, true}, {FloatBytes({0.5f}), 1}, {16383, 16383}},
      {"six channels keep the first two",
       {6, 48000, true},
       {FloatBytes({0.5f, -0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.25f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f}), 2},
       {16383, -16383, 8191, 32767}},
      {"16-bit stereo copied", kInt16Stereo48k, {Int16Bytes({-32768, 32767, 7, -7}), 2}, {-32768, 32767, 7, -7}},
      {"silent flag wins over the data", kFloatStereo48k, {FloatBytes({0.5f, 0.5f}), 1, kBufferFlagSilent}, {0, 0}},
      {"no data is silence", kFloatStereo48k, {{}, 2, 0, true}, {0, 0, 0, 0}},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakePackets packets([&](int) -> Result<std::vector<FakePacket>> { return std::vector<FakePacket>{c.packet}; });
    std::vector<uint8_t> buffer;
    ASSIGN_OR_FAIL(uint32_t frames, ReadLoopback(packets, c.layout, buffer));
    EXPECT_EQ(frames, c.packet.frames);
    EXPECT_EQ(Samples(buffer), c.stereo);
  }
}

// The buffer begins with a frame of its own, 9 and 9, so a read that cleared it or wrote from the
// front would show. Each packet has to be released with its own frame count, 1 and then 2, not
// with the sum.
TEST(LoopbackReadTest, AppendsEveryWaitingPacketAndStopsAtAFailure) {
  FakePackets packets([](int round) -> Result<std::vector<FakePacket>> {
    if (round == 1) return NewError("查詢封包 失敗（HRESULT 0x88890004）");
    return std::vector<FakePacket>{{Int16Bytes({1, 2}), 1}, {Int16Bytes({3, 4, 5, 6}), 2}};
  });
  std::vector<uint8_t> buffer = Int16Bytes({9, 9});
  ASSIGN_OR_FAIL(uint32_t frames, ReadLoopback(packets, kInt16Stereo48k, buffer));
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(Samples(buffer), (std::vector<int16_t>{9, 9, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(packets.released, (std::vector<uint32_t>{1, 2}));

  Result<uint32_t> failed = ReadLoopback(packets, kInt16Stereo48k, buffer);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "查詢封包 失敗（HRESULT 0x88890004）");
}

// ----- Pacing ----------------------------------------------------------------

// One write of the pump: when, and the samples.
struct Write {
  Clock::duration at;
  std::vector<int16_t> samples;
};

// Frames numbered from 0: left is the low half of the number, right the
// high half, so that every frame says which one it is.
FakePacket Numbered(uint32_t first, uint32_t frames) {
  FakePacket packet;
  packet.frames = frames;
  // Little-endian 16-bit stereo, 4 bytes a frame. Frame 70000 is 0x11170, so its left sample is
  // 0x1170 and its right one 1.
  for (uint32_t n = first; n < first + frames; ++n) {
    for (uint16_t half : {static_cast<uint16_t>(n & 0xFFFF), static_cast<uint16_t>(n >> 16)}) {
      packet.data.push_back(static_cast<uint8_t>(half & 0xFF));
      packet.data.push_back(static_cast<uint8_t>(half >> 8));
    }
  }
  return packet;
}

// Undoes Numbered(). Each half goes through uint16_t first, since a left sample above 0x7FFF is
// negative as int16_t and would spread its sign over the upper half.
uint32_t FrameNumber(const std::vector<int16_t>& samples, size_t frame) {
  return static_cast<uint16_t>(samples[2 * frame]) |
         (static_cast<uint32_t>(static_cast<uint16_t>(samples[2 * frame + 1])) << 16);
}

// Multiplies before dividing, so only the fraction of a frame is lost: 60 ms is 60000 us, and
// times 48 over 1000 that is 2880 frames.
int64_t FramesAt48k(Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 48 / 1000;
}

// Drives PumpLoopback() and keeps each write with its time. The supply, the writer and the pump
// share one fake clock, so times and frame counts can be compared exactly.
class PumpFixture : public ::testing::Test {
 protected:
  // Runs the pump until the device fails at `end` (fake time since the
  // start); `stall_on` makes that write (counted from 1) take 100 ms.
  Error Run(const FakePackets::Supply& supply, Clock::duration end, int stall_on = 0) {
    FakePackets packets([&](int round) -> Result<std::vector<FakePacket>> {
      // The pump runs until something fails, so a failing device is what ends most runs here; the
      // time is checked once per read, before the supply is asked.
      if (clock_.Elapsed() >= end) return NewError("查詢封包 失敗（HRESULT 0x88890004）");
      return supply(round);
    });
    int count = 0;
    const LoopbackWriter write = [&](std::span<const uint8_t> data) -> Error {
      writes_.push_back({clock_.Elapsed(), Samples(std::vector<uint8_t>(data.begin(), data.end()))});
      // The time passes inside the write, as it would with a reader that has stopped reading, and
      // the pump finds it gone when the write returns.
      if (++count == stall_on) clock_.Advance(100ms);
      return write_error_;
    };
    return PumpLoopback(packets, kInt16Stereo48k, write, clock_.Loop());
  }

  int64_t WrittenFrames() const {
    int64_t frames = 0;
    for (const Write& w : writes_) frames += static_cast<int64_t>(w.samples.size() / 2);
    return frames;
  }

  FakeClock clock_;
  std::vector<Write> writes_;
  Error write_error_;
};

TEST_F(PumpFixture, QuietDeviceGetsSilenceSixtyMillisecondsBehind) {
  LogCapture log;
  Error ended = Run([](int) -> Result<std::vector<FakePacket>> { return std::vector<FakePacket>{}; }, 1s);
  EXPECT_EQ(ended.message(), "查詢封包 失敗（HRESULT 0x88890004）");
  EXPECT_EQ(log.Count("系統聲音擷取中斷：查詢封包 失敗（HRESULT 0x88890004）"), 1u);

  ASSERT_FALSE(writes_.empty());
  // Nothing while the gap is 150 ms or less; then the whole way to 60 ms
  // behind at once, and real time from there on.
  EXPECT_GT(writes_.front().at, 150ms);
  // 2880 frames are the 60 ms left as a gap. A first write at 160 ms, say, would have to hold 7680
  // - 2880 = 4800 frames.
  EXPECT_EQ(static_cast<int64_t>(writes_.front().samples.size() / 2), FramesAt48k(writes_.front().at) - 2880);
  EXPECT_EQ(WrittenFrames(), FramesAt48k(writes_.back().at) - 2880);
  for (size_t i = 1; i < writes_.size(); ++i) {
    EXPECT_EQ(static_cast<int64_t>(writes_[i].samples.size() / 2), FramesAt48k(writes_[i].at - writes_[i - 1].at));
  }
  for (const Write& w : writes_) {
    for (int16_t s : w.samples) ASSERT_EQ(s, 0);
  }
}

TEST_F(PumpFixture, BurstLosesItsOldestFramesToEndHalfALeadAhead) {
  // A 100 ms burst the moment the pump starts listening; the backlog before
  // it is thrown away.
  Error ended = Run(
      [](int round) -> Result<std::vector<FakePacket>> {
        if (round == 0) return std::vector<FakePacket>{Numbered(900000, 480)};
        if (round == 1) return std::vector<FakePacket>{Numbered(0, 4800)};
        return std::vector<FakePacket>{};
      },
      100ms);
  EXPECT_TRUE(ended);
  // At the end of the run, 100 ms, the 30 ms written are only 70 ms behind, less than the 150 ms
  // at which silence is filled in; so there is no second write.
  ASSERT_EQ(writes_.size(), 1u);
  const Write& burst = writes_.front();
  EXPECT_EQ(burst.at, 0ms);
  ASSERT_EQ(burst.samples.size() / 2, 1440u) << "30 ms ahead of real time";
  // Of 4800 frames the newest 1440 stay, so 4800 - 1440 = 3360 go and the first one left is number
  // 3360.
  EXPECT_EQ(FrameNumber(burst.samples, 0), 3360u);
  EXPECT_EQ(FrameNumber(burst.samples, 1439), 4799u);
}

TEST_F(PumpFixture, SteadyDevicePassesThroughAndAStallDropsWhatPiledUp) {
  // A device that delivers in real time: every read gets the frames of the
  // time since the one before.
  uint32_t produced = 0;
  const FakePackets::Supply steady = [&](int) -> Result<std::vector<FakePacket>> {
    // `due` counts from the start rather than from the last read, so fractions of a frame are not
    // lost between reads.
    const auto due = static_cast<uint32_t>(FramesAt48k(clock_.Elapsed()));
    if (due == produced) return std::vector<FakePacket>{};
    FakePacket packet = Numbered(produced, due - produced);
    produced = due;
    return std::vector<FakePacket>{packet};
  };
  constexpr int kStalledWrite = 20;
  EXPECT_TRUE(Run(steady, 500ms, kStalledWrite));

  // Before and after the stall every frame arrives in order; the 100 ms the
  // stalled write took are gone.
  std::vector<uint32_t> numbers;
  std::vector<size_t> write_starts;
  for (const Write& w : writes_) {
    write_starts.push_back(numbers.size());
    for (size_t f = 0; f < w.samples.size() / 2; ++f) numbers.push_back(FrameNumber(w.samples, f));
  }
  ASSERT_GT(writes_.size(), static_cast<size_t>(kStalledWrite) + 5);
  // `stall_on` counts from 1 and this index from 0, so entry 20 is the 21st write, the first one
  // after the stalled one.
  const size_t after_stall = write_starts[kStalledWrite];
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (i == after_stall) {
      // One step to the next frame plus the 100 ms dropped, 100 x 48 = 4800 frames.
      EXPECT_EQ(numbers[i] - numbers[i - 1], 1u + 4800u) << "what piled up during the stall was not dropped";
    } else {
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "frame " << i;
    }
  }
}

// Unlike a failing device, a write that fails ends the pump at once with the writer's own error
// and without a log line; it is how a capture ends when its reader goes away.
TEST_F(PumpFixture, FailedWriteEndsThePumpQuietly) {
  LogCapture log;
  write_error_ = NewError("WriteFile: the pipe is being closed");
  Error ended = Run(
      [](int round) -> Result<std::vector<FakePacket>> {
        return std::vector<FakePacket>{Numbered(static_cast<uint32_t>(round) * 240, 240)};
      },
      1s);
  EXPECT_TRUE(Is(ended, write_error_));
  EXPECT_EQ(writes_.size(), 1u);
  EXPECT_EQ(log.Count("系統聲音擷取中斷"), 0u);
}

// ----- The capturer ----------------------------------------------------------

// What the fake devices of one test went through; shared with the capture
// tasks, which may outlive a failed wait.
struct DeviceLog {
  std::mutex mu;
  std::condition_variable changed;
  int opened = 0;
  int closed = 0;
  int tasks_running = 0;
  bool release_open = false;  // a blocked open goes on

  void Note(int DeviceLog::*count) {
    std::lock_guard lock(mu);
    ++(this->*count);
    changed.notify_all();
  }
  // Runs `done` with `mu` held, so it can read the fields but must not lock or call Note().
  // Returns false when the limit passes first.
  bool WaitFor(const std::function<bool()>& done, Clock::duration limit = 20s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  }
};

// A device that delivers a 1 kHz tone at 48 kHz float stereo in real time.
class FakeDevice : public LoopbackDevice {
 public:
  // Creation counts as opened and destruction as closed, so equal counts mean that the capturer
  // has let go of each device.
  FakeDevice(std::shared_ptr<DeviceLog> log, Error start_error)
      : log_(std::move(log)), start_error_(std::move(start_error)), packets_([this](int) { return Tone(); }) {
    log_->Note(&DeviceLog::opened);
  }
  ~FakeDevice() override { log_->Note(&DeviceLog::closed); }
  const SampleLayout& layout() const override { return layout_; }
  Error Start() override {
    started_ = Clock::now();
    return start_error_;
  }
  LoopbackPackets& packets() override { return packets_; }

 private:
  // Delivers the frames due since Start() less those already delivered, so the timing does not
  // drift. The phase comes from the running frame number, 48 frames to a period, and goes on
  // smoothly from packet to packet. Half scale gives a peak of 16383 after conversion.
  Result<std::vector<FakePacket>> Tone() {
    const auto due = static_cast<uint64_t>(FramesAt48k(Clock::now() - started_));
    if (due <= produced_) return std::vector<FakePacket>{};
    FakePacket packet;
    packet.frames = static_cast<uint32_t>(due - produced_);
    for (; produced_ < due; ++produced_) {
      const float s =
          0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(produced_) / 48000));
      for (int channel = 0; channel < 2; ++channel) {
        const size_t at = packet.data.size();
        packet.data.resize(at + 4);
        std::memcpy(packet.data.data() + at, &s, 4);
      }
    }
    return std::vector<FakePacket>{packet};
  }

  std::shared_ptr<DeviceLog> log_;
  Error start_error_;
  SampleLayout layout_ = kFloatStereo48k;
  FakePackets packets_;
  Clock::time_point started_;
  uint64_t produced_ = 0;
};

class CapturerFixture : public ::testing::Test {
 protected:
  ~CapturerFixture() override {
    // Every task must be done before the fakes go.
    {
      // Lets a blocked open go on first; otherwise the wait below would run out. Open calls read
      // the fixture through `this`, so it must outlive them.
      std::lock_guard lock(log_->mu);
      log_->release_open = true;
    }
    log_->changed.notify_all();
    EXPECT_TRUE(log_->WaitFor([this] { return log_->tasks_running == 0; })) << "a capture task did not end";
  }

  // The availability answer is timed by the fake clock; a capture's
  // pacing by the real one, which the fake device also follows.
  LoopbackPlatform Platform(bool fake_clock = false) {
    LoopbackPlatform platform;
    // Reads `block_open_` and the two errors through `this` at the time of the call, so a test can
    // change them between opens. The log is held by its own reference.
    platform.open = [log = log_, this]() -> Result<std::unique_ptr<LoopbackDevice>> {
      // The wait gives up after 60 s, far beyond the 300 ms limits below, so to the capturer the
      // open hangs.
      if (block_open_) log->WaitFor([&] { return log->release_open; }, 60s);
      if (open_error_) return open_error_;
      return std::unique_ptr<LoopbackDevice>(std::make_unique<FakeDevice>(log, start_error_));
    };
    platform.on_thread = [log = log_](std::function<void()> task) {
      // Counted before the thread exists; counted inside it, a wait for zero could succeed while a
      // task was still about to begin.
      log->Note(&DeviceLog::tasks_running);
      std::thread([log, task = std::move(task)] {
        task();
        std::lock_guard lock(log->mu);
        --log->tasks_running;
        log->changed.notify_all();
      }).detach();
    };
    if (fake_clock) platform.clock = clock_.Loop();
    platform.test_limit = 300ms;
    platform.start_limit = 300ms;
    return platform;
  }

  bool ClosedAll() {
    return log_->WaitFor([this] { return log_->closed == log_->opened; });
  }

  std::shared_ptr<DeviceLog> log_ = std::make_shared<DeviceLog>();
  FakeClock clock_;
  Error open_error_;
  Error start_error_;
  bool block_open_ = false;
};

// Reads `size` bytes from a pending read end (here, where no child takes it).
std::vector<uint8_t> ReadExactly(proc::OwnedHandle& end, size_t size) {
  std::vector<uint8_t> out(size);
  size_t got = 0;
  // A pipe gives what it has at the moment, so one read may bring less than was asked for.
  while (got < size) {
#ifdef _WIN32
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(end.native()), out.data() + got, static_cast<DWORD>(size - got), &n,
                  nullptr) ||
        n == 0) {
      break;
    }
#else
    const ssize_t n = ::read(static_cast<int>(end.native()), out.data() + got, size - got);
    if (n <= 0) break;
#endif
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST_F(CapturerFixture, StartLeavesAReadEndThatCarriesTheSound) {
  LoopbackCapturer capturer(Platform());
  ASSIGN_OR_FAIL(int rate, capturer.Start());
  EXPECT_EQ(rate, 48000);
  std::shared_ptr<proc::OwnedHandle> pending = capturer.TakePending();
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(capturer.TakePending(), nullptr) << "the slot is emptied by taking";

  // A quarter of a second of the 1 kHz tone, converted: 16-bit stereo,
  // both channels alike, crossing zero upward once per millisecond.
  const std::vector<int16_t> samples = Samples(ReadExactly(*pending, 48000 / 4 * 4));
  ASSERT_EQ(samples.size(), 48000u / 4 * 2);
  int crossings = 0;
  int16_t peak = 0;
  for (size_t f = 1; f < samples.size() / 2; ++f) {
    ASSERT_EQ(samples[2 * f], samples[2 * f + 1]);
    crossings += samples[2 * (f - 1)] < 0 && samples[2 * f] >= 0;
    peak = std::max(peak, samples[2 * f]);
  }
  // 250 ms hold 250 periods; the margin covers where in a period the reading begins and ends.
  EXPECT_NEAR(crossings, 250, 3);
  EXPECT_NEAR(peak, 16383, 20);

  // The reader going away ends the task, which releases the device.
  pending->Close();
  EXPECT_TRUE(ClosedAll());
}

TEST_F(CapturerFixture, NewerStartClosesTheOlderPendingEnd) {
  LoopbackCapturer capturer(Platform());
  ASSERT_OK(capturer.Start());
  // Takes the place of the first capture, whose read end is closed; nobody took it, so nothing
  // else keeps it open.
  ASSERT_OK(capturer.Start());
  // The first task ends at its next write; only the second device is open.
  EXPECT_TRUE(log_->WaitFor([this] { return log_->opened == 2 && log_->closed == 1; }));

  proc::Command command;
  capturer.AttachPending(command);
  EXPECT_EQ(command.stdin_stream.kind, proc::Stdio::Kind::kHandle);
  ASSERT_NE(command.stdin_stream.handle, nullptr);
  EXPECT_TRUE(command.stdin_stream.handle->valid());
  proc::Command later;
  capturer.AttachPending(later);
  EXPECT_EQ(later.stdin_stream.kind, proc::Stdio::Kind::kNull) << "nothing pending: the input stays as it was";

  command.stdin_stream.handle->Close();
  EXPECT_TRUE(ClosedAll());
}

TEST_F(CapturerFixture, FailuresToOpenOrStartAreReturnedAndLeaveNothingPending) {
  open_error_ = NewError("取得預設播放裝置 失敗（HRESULT 0x80070490）");
  LoopbackCapturer opening(Platform());
  Result<int> failed = opening.Start();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), open_error_));
  EXPECT_EQ(opening.TakePending(), nullptr);

  // An empty error lets the open succeed, so the failure moves on to Start() and a device exists
  // that has to be released.
  open_error_ = Error();
  start_error_ = NewError("初始化 loopback 失敗（HRESULT 0x88890008）");
  LoopbackCapturer starting(Platform());
  failed = starting.Start();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), start_error_));
  EXPECT_EQ(starting.TakePending(), nullptr);
  EXPECT_TRUE(ClosedAll()) << "the device that failed to start was not released";
}

TEST_F(CapturerFixture, StartThatDoesNotAnswerInTimeFails) {
  block_open_ = true;
  LoopbackCapturer capturer(Platform());
  Result<int> late = capturer.Start();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), kErrLoopbackStartTimeout));
  EXPECT_EQ(late.error().message(), "系統聲音擷取啟動逾時");
  EXPECT_EQ(capturer.TakePending(), nullptr);

  // The late task finds its read end closed at the first write and
  // releases the device.
  {
    // Set under the lock, so that the waiting open cannot miss it between its check and its sleep.
    std::lock_guard lock(log_->mu);
    log_->release_open = true;
  }
  log_->changed.notify_all();
  // The open still succeeds after the caller has given up: one device is made, and it has to be
  // closed again.
  EXPECT_TRUE(log_->WaitFor([this] { return log_->opened == 1 && log_->closed == 1 && log_->tasks_running == 0; }));
}

TEST_F(CapturerFixture, AvailabilityIsTestedAtMostEveryThirtySeconds) {
  LoopbackCapturer capturer(Platform(true));
  EXPECT_TRUE(capturer.Available());
  // Time since the last test: 29 s here, then 31 s, which tests again. That answer holds at 10 s
  // more and is dropped at 31 s more, 62 s from the start.
  clock_.Advance(29s);
  EXPECT_TRUE(capturer.Available());
  EXPECT_TRUE(log_->WaitFor([this] { return log_->closed == 1; }));
  EXPECT_EQ(log_->opened, 1) << "a second test within 30 s";

  // The next test finds the device gone, and the answer changes with it.
  open_error_ = NewError("取得預設播放裝置 失敗（HRESULT 0x80070490）");
  clock_.Advance(2s);
  EXPECT_FALSE(capturer.Available());
  open_error_ = Error();
  clock_.Advance(10s);
  EXPECT_FALSE(capturer.Available()) << "the answer is kept for 30 s";
  clock_.Advance(21s);
  EXPECT_TRUE(capturer.Available());
  // Two, not three: the test in between failed to open, and no device was made to be counted.
  EXPECT_TRUE(log_->WaitFor([this] { return log_->opened == 2 && log_->closed == 2; }));
}

TEST_F(CapturerFixture, AvailabilityTestThatHangsCountsAsNo) {
  // The open blocks past the 300 ms test limit, and no answer counts as no. The fixture's
  // destructor then lets the task end.
  block_open_ = true;
  LoopbackCapturer capturer(Platform(true));
  EXPECT_FALSE(capturer.Available());
}

}  // namespace
}  // namespace lv::node
