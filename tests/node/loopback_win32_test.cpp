// System sound for real, under Wine: the default playback device of the
// sound server that loopback_wine.sh started (or of none), captured through
// WASAPI loopback by the node's own code and fed to a Windows FFmpeg
// through the backend's hooks.
//
//   LV_LOOPBACK_DEVICE  "none": no playback device; "tone": a device that
//                       plays a 1 kHz sine tone
//   LV_WIN_FFMPEG       the Windows FFmpeg (Windows path)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <iostream>
#include <thread>

#include "node/backend.h"
#include "node/loopback.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;

std::string Mode() { return sys::GetEnv("LV_LOOPBACK_DEVICE").value_or(""); }

// The backend with the Windows FFmpeg, as the node sets it up.
std::unique_ptr<Capture> Backend() {
  BackendSetup setup;
  setup.ffmpeg = sys::GetEnv("LV_WIN_FFMPEG").value_or("");
  return NewPlatformCapture(setup);
}

bool ListsSystemSound(Capture& capture) {
  Result<std::vector<Input>> inputs = capture.List(Context::Background());
  EXPECT_OK(inputs);
  if (!inputs) return false;
  return std::any_of(inputs->begin(), inputs->end(), [](const Input& in) { return in.id == "audio:system"; });
}

// "<step> 失敗（HRESULT 0x<8 upper-case hex digits>）" for a step of
// opening or starting a capture.
bool NamesAFailedStep(const std::string& message) {
  static const char* const kSteps[] = {"建立音訊裝置列舉器", "取得預設播放裝置", "啟用音訊用戶端", "讀取混音格式",
                                       "初始化 loopback",    "取得擷取介面",     "開始擷取"};
  const std::string marker = " 失敗（HRESULT 0x";
  const size_t at = message.find(marker);
  if (at == std::string::npos ||
      std::find(std::begin(kSteps), std::end(kSteps), message.substr(0, at)) == std::end(kSteps)) {
    return false;
  }
  const std::string rest = message.substr(at + marker.size());
  const std::string close = "）";
  if (rest.size() != 8 + close.size() || rest.substr(8) != close) return false;
  return std::all_of(rest.begin(), rest.begin() + 8,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); });
}

TEST(LoopbackWin32Test, WithoutAPlaybackDeviceSystemSoundIsNotOffered) {
  if (Mode() != "none") GTEST_SKIP() << "run by loopback_wine.sh without a sound server";
  EXPECT_FALSE(LoopbackAvailable());
  Result<int> started = StartLoopbackCapture();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(NamesAFailedStep(started.error().message())) << started.error().message();
  std::cout << "start without a device: " << started.error().message() << "\n";
  EXPECT_EQ(TakePendingLoopback(), nullptr);

  std::unique_ptr<Capture> capture = Backend();
  EXPECT_FALSE(ListsSystemSound(*capture));
  // Choosing it anyway fails with the step's text, wrapped.
  const Input screen{"screen:1", "screen", "螢幕 1（主）", 1280, 720, true, false, "", "gdigrab;0;0;1280;720"};
  const Input system{"audio:system", "audio", "系統聲音", 0, 0, false, true, "", "wasapi;loopback"};
  Result<std::vector<std::string>> args = capture->InputArgs(screen, &system, Options{});
  ASSERT_FALSE(args.ok());
  EXPECT_THAT(args.error().message(), ::testing::StartsWith("node: 系統聲音擷取起不來："));
}

// The frequency of a mono 16-bit signal from its upward zero crossings.
double Frequency(const std::vector<int16_t>& samples, int rate) {
  std::vector<size_t> crossings;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push_back(i);
  }
  if (crossings.size() < 2) return 0;
  return static_cast<double>(crossings.size() - 1) * rate / static_cast<double>(crossings.back() - crossings.front());
}

// Decodes one and a half seconds of the 16-bit stereo PCM at `rate` that
// `attach` puts on the Windows FFmpeg's standard input, as mono at 48 kHz.
std::vector<int16_t> DecodeThroughFFmpeg(const std::string& rate, const std::function<void(proc::Command&)>& attach) {
  proc::Command command;
  command.program = sys::GetEnv("LV_WIN_FFMPEG").value_or("");
  command.args = {"-hide_banner", "-loglevel", "error", "-f", "s16le", "-ar", rate, "-ac", "2",     "-i",
                  "pipe:0",       "-t",        "1.5",   "-f", "s16le", "-ac", "1",  "-ar", "48000", "pipe:1"};
  command.hide_window = true;
  command.creation_flags = proc::kCreateNoWindow;
  attach(command);
  EXPECT_EQ(command.stdin_stream.kind, proc::Stdio::Kind::kHandle) << "the pending capture was not attached";
  if (command.stdin_stream.kind != proc::Stdio::Kind::kHandle) return {};
  command.stdout_stream = proc::Stdio::Pipe();
  command.stderr_stream = proc::Stdio::Pipe();
  Result<proc::Process> started = proc::Process::Start(command);
  EXPECT_OK(started);
  if (!started) return {};
  proc::Process& process = *started;
  EXPECT_FALSE(command.stdin_stream.handle->valid()) << "the node kept its copy of the read end";
  CancelSource limit(Context::Background(), 50s);
  CancelRegistration kill = process.KillOn(limit.context());

  std::string errors;
  std::thread drain([&] {
    uint8_t chunk[4096];
    while (true) {
      Result<size_t> n = process.StderrPipe().Read(chunk);
      if (!n.ok() || *n == 0) return;
      errors.append(reinterpret_cast<const char*>(chunk), *n);
    }
  });
  std::vector<uint8_t> pcm;
  uint8_t chunk[65536];
  while (true) {
    Result<size_t> n = process.StdoutPipe().Read(chunk);
    EXPECT_OK(n);
    if (!n.ok() || *n == 0) break;
    pcm.insert(pcm.end(), chunk, chunk + *n);
  }
  drain.join();
  EXPECT_EQ(process.Wait().value_or(-100), 0) << errors;

  std::vector<int16_t> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
  }
  return samples;
}

// The decoded samples carry the 1 kHz tone.
void ExpectTone(const std::vector<int16_t>& samples) {
  ASSERT_GE(samples.size(), 48000u) << "less than a second decoded";
  // Skip the first half second: the tone may start after the capture.
  const std::vector<int16_t> tail(samples.begin() + 24000, samples.end());
  const int16_t peak = *std::max_element(tail.begin(), tail.end());
  const double hz = Frequency(tail, 48000);
  std::cout << "decoded " << samples.size() << " samples, peak " << peak << ", " << hz << " Hz\n";
  EXPECT_GT(peak, 2000) << "no sound came through";
  EXPECT_NEAR(hz, 1000.0, 20.0);
}

const Input kScreen{"screen:1", "screen", "螢幕 1（主）", 1280, 720, true, false, "", "gdigrab;0;0;1280;720"};
const Input kSystemSound{"audio:system", "audio", "系統聲音", 0, 0, false, true, "", "wasapi;loopback"};

// Wine's audio client opens the playback device and takes the loopback
// flag, but has no capture client for a playback device.
constexpr std::string_view kNoLoopbackInWine = "取得擷取介面 失敗（HRESULT 0x88890003）";

TEST(LoopbackWin32Test, PlayedToneReachesFFmpegThroughTheBackend) {
  if (Mode() != "tone") GTEST_SKIP() << "run by loopback_wine.sh with a sound server playing a tone";
  std::unique_ptr<Capture> capture = Backend();
  ASSERT_TRUE(ListsSystemSound(*capture)) << "the sound server's playback device did not open";

  // The backend's own input fragment for system sound starts the capture.
  Result<std::vector<std::string>> args = capture->InputArgs(kScreen, &kSystemSound, Options{});
  if (!args.ok() && args.error().message().ends_with(kNoLoopbackInWine)) {
    EXPECT_EQ(args.error().message(), "node: 系統聲音擷取起不來：" + std::string(kNoLoopbackInWine));
    EXPECT_EQ(TakePendingLoopback(), nullptr);
    GTEST_SKIP() << "this Wine has no loopback capture: " << args.error().message();
  }
  ASSERT_OK(args);
  auto rate_at = std::find(args->begin(), args->end(), "-ar");
  ASSERT_NE(rate_at, args->end());
  std::cout << "capture rate " << *(rate_at + 1) << " Hz\n";
  auto* preparing = dynamic_cast<CommandPreparingCapture*>(capture.get());
  ASSERT_NE(preparing, nullptr);
  ExpectTone(DecodeThroughFFmpeg(*(rate_at + 1),
                                 [&](proc::Command& command) { preparing->PrepareCommand(command, kScreen); }));
}

}  // namespace
}  // namespace lv::node
