/*
 * Pins the argument lists that turn capture inputs and Options into an ffmpeg command line on
 * Windows. The input tests pass device strings to BuildWinInputArgs and compare whole vectors, so
 * order counts as much as content; system sound also needs a start callback that supplies the
 * sample rate. The encoder tests do the same for the output half. The last group checks how
 * Options are lowered when the screen is grabbed through gdigrab.
 */
#include "node/winargs.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "support/support.h"

namespace lv::node {
namespace {

using Args = std::vector<std::string>;
using std::chrono::system_clock;

// 2026-11-11 03:19:20.045 UTC
const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1794367160045LL));
// kNow negated and written in seconds: 1794367160045 ms becomes 1794367160.045. The two constants
// must change together.
constexpr const char* kOffset = "-1794367160.045";

Input Video(std::string device, std::string id = "screen:1", int w = 0, int h = 0) {
  return Input{id, "screen", "v", w, h, false, false, "", std::move(device)};
}
Input Audio(std::string device, std::string id = "audio:1") {
  return Input{id, "audio", "a", 0, 0, false, false, "", std::move(device)};
}

// Video is a reference, so the missing-video case has to call BuildWinInputArgs directly. A null
// start means system sound can't be captured.
Result<Args> Build(const Input& video, const Input* audio, Options o = {}, StartLoopback start = nullptr) {
  return BuildWinInputArgs(&video, audio, o, kNow, start);
}

// A device number of 0 adds no -video_device_number, while 1 does. A frame rate of 0 or -5 falls
// back to 30. For ddagrab the rate sits inside the lavfi filter string, so there is no separate
// -framerate flag.
TEST(WinInputArgsTest, VideoInputs) {
  struct Case {
    const char* device;
    int fps;
    Args want;
  } cases[] = {
      {"dshow;video;0;HD Webcam",
       25,
       {"-thread_queue_size", "512", "-f", "dshow", "-framerate", "25", "-rtbufsize", "100M", "-i", "video=HD Webcam"}},
      {"dshow;video;1;HD Webcam",
       25,
       {"-thread_queue_size", "512", "-f", "dshow", "-framerate", "25", "-rtbufsize", "100M", "-video_device_number",
        "1", "-i", "video=HD Webcam"}},
      {"ddagrab;1",
       0,
       {"-thread_queue_size", "16", "-f", "lavfi", "-i", "ddagrab=output_idx=1:framerate=30,hwdownload,format=bgra"}},
      {"ddagrab;0",
       -5,
       {"-thread_queue_size", "16", "-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=30,hwdownload,format=bgra"}},
      {"gdigrab;-1920;0;1920;1080",
       15,
       {"-thread_queue_size", "16", "-f", "gdigrab", "-framerate", "15", "-draw_mouse", "1", "-offset_x", "-1920",
        "-offset_y", "0", "-video_size", "1920x1080", "-i", "desktop"}},
  };
  for (const Case& c : cases) {
    Result<Args> args = Build(Video(c.device), nullptr, Options{c.fps, 0, 0, 0});
    ASSERT_OK(args) << c.device;
    EXPECT_EQ(*args, c.want) << c.device;
  }
}

TEST(WinInputArgsTest, AudioInputs) {
  const Input video = Video("ddagrab;0");
  const Args kVideoArgs = *Build(video, nullptr);

  const Input mic = Audio("dshow;audio;2;Microphone (USB)");
  ASSIGN_OR_FAIL(Args with_mic, Build(video, &mic));
  Args want = kVideoArgs;
  want.insert(want.end(), {"-thread_queue_size", "512", "-f", "dshow", "-audio_buffer_size", "50",
                           "-audio_device_number", "2", "-i", "audio=Microphone (USB)"});
  EXPECT_EQ(with_mic, want);
  const Input first = Audio("dshow;audio;0;Mic");
  const Args kFirstArgs = *Build(video, &first);
  EXPECT_EQ(kFirstArgs.back(), "audio=Mic");
  EXPECT_EQ(std::count(kFirstArgs.begin(), kFirstArgs.end(), "-audio_device_number"), 0);

  // System sound: both inputs stamped with one wall clock, kept by -copyts.
  int starts = 0;
  const Input sound = Audio("wasapi;loopback", "audio:system");
  // The callback returns the sample rate: 44100 comes back as the -ar value for pipe:0. The
  // counter catches a builder that starts capture twice.
  Result<Args> with_sound = Build(video, &sound, {}, [&]() -> Result<int> {
    ++starts;
    return 44100;
  });
  ASSERT_OK(with_sound);
  // ffmpeg applies input options only to the next -i, so this group must precede each input, while
  // the global -copyts appears once in front. The negative offset takes the start time off the
  // wall-clock stamps, so both streams begin near zero.
  const Args group{"-use_wallclock_as_timestamps", "1", "-itsoffset", kOffset};
  want = {"-copyts"};
  want.insert(want.end(), group.begin(), group.end());
  want.insert(want.end(), kVideoArgs.begin(), kVideoArgs.end());
  want.insert(want.end(), group.begin(), group.end());
  want.insert(want.end(), {"-thread_queue_size", "512", "-probesize", "32", "-analyzeduration", "0", "-fflags",
                           "nobuffer", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", "pipe:0"});
  EXPECT_EQ(*with_sound, want);
  EXPECT_EQ(starts, 1);
}

TEST(WinInputArgsTest, WallClockOffsetKeepsLeadingZeros) {
  const Input sound = Audio("wasapi;loopback");
  const Input video = Video("ddagrab;0");
  // 1000007 ms is 1000 s and 7 ms. Without padding to three digits the text would read -1000.7,
  // which is off by 693 ms.
  Result<Args> args = BuildWinInputArgs(&video, &sound, {},
                                        system_clock::time_point(std::chrono::milliseconds(1000007)),
                                        [] { return Result<int>(48000); });
  ASSERT_OK(args);
  EXPECT_EQ((*args)[4], "-1000.007");
}

TEST(WinInputArgsTest, Errors) {
  const Input screen = Video("ddagrab;0");
  const Input sound = Audio("wasapi;loopback", "audio:system");
  const Input kCamAsAudio = Audio("dshow;video;0;Cam", "camera:1");
  const Input kBadAudio = Audio("dshow;audio;0", "audio:3");
  const Error refused = NewError("裝置忙碌");
  struct Case {
    Input video;
    const Input* audio;
    StartLoopback start;
    const char* error;
  } cases[] = {
      {Video("dshow;audio;0;Mic", "audio:1"), nullptr, nullptr, "node: audio:1 不是視訊來源"},
      {Video("wasapi;loopback", "audio:system"), nullptr, nullptr, "node: audio:system 不是視訊來源"},
      {Video("dshow;sideways;0;Cam", "camera:1"), nullptr, nullptr, "node: camera:1 不是視訊來源"},
      {Video("gdigrab;0;0;0;0"), nullptr, nullptr, "node: gdigrab 的擷取範圍是空的 \"gdigrab;0;0;0;0\""},
      {Video(""), nullptr, nullptr, "node: 認不得的 Windows 裝置字串 \"\""},
      {screen, &kCamAsAudio, nullptr, "node: camera:1 不是音訊來源"},
      {screen, &kBadAudio, nullptr, "node: dshow 裝置字串欄位數不對 \"dshow;audio;0\""},
      {screen, &sound, nullptr, "node: 這個平台不支援擷取系統聲音"},
      {screen, &sound, [&] { return Result<int>(refused); }, "node: 系統聲音擷取起不來：裝置忙碌"},
  };
  for (const Case& c : cases) {
    Result<Args> args = Build(c.video, c.audio, {}, c.start);
    ASSERT_FALSE(args.ok()) << c.error;
    EXPECT_EQ(args.error().message(), c.error);
  }
  Result<Args> none = BuildWinInputArgs(nullptr, nullptr, {}, kNow, nullptr);
  EXPECT_EQ(none.error().message(), "node: 沒有指定視訊來源");
  // The table compares only message text; here Is must also find the original cause beneath the
  // added prefix, so callers can still tell errors apart.
  Result<Args> wrapped = Build(screen, &sound, {}, [&] { return Result<int>(refused); });
  EXPECT_TRUE(Is(wrapped.error(), refused));
}

TEST(WinEncoderArgsTest, EncoderTable) {
  // Follows from the defaults of 30 fps and 4000000 bit/s: -g is two seconds of frames, 2 * 30 =
  // 60, and maxrate and bufsize equal the bitrate. The expression forces a keyframe once a second.
  const Args tail{"-bf",  "0",       "-g",       "60",      "-force_key_frames", "expr:gte(t,n_forced*1)",
                  "-b:v", "4000000", "-maxrate", "4000000", "-bufsize",          "4000000"};
  // The encoder name decides only the extra flags and the pixel format. The h264_v4l2m2m row
  // covers a name without extra flags, which gets yuv420p.
  struct Case {
    const char* encoder;
    Args extra;
    const char* pix_fmt;
  } cases[] = {
      {"h264_nvenc", {"-rc", "cbr", "-zerolatency", "1", "-forced-idr", "1"}, "yuv420p"},
      {"h264_qsv", {"-async_depth", "1", "-forced_idr", "1"}, "nv12"},
      {"h264_amf", {"-usage", "lowlatency", "-rc", "cbr", "-forced_idr", "1"}, "nv12"},
      {"h264_mf", {"-rate_control", "cbr", "-scenario", "camera_record"}, "nv12"},
      {"libx264", {"-preset", "veryfast", "-tune", "zerolatency"}, "yuv420p"},
      {"h264_v4l2m2m", {}, "yuv420p"},
  };
  for (const Case& c : cases) {
    Args want{"-c:v", c.encoder};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), {"-pix_fmt", c.pix_fmt, "-r", "30", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:a",
                             "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"});
    EXPECT_EQ(BuildWinEncoderArgs(c.encoder, Options{}), want) << c.encoder;
  }
}

TEST(WinEncoderArgsTest, RatesAndSizes) {
  // At 15 fps the two-second -g becomes 30. The odd height 769 is lowered to 768, since yuv420p
  // needs even sides.
  const Args args = BuildWinEncoderArgs("libx264", Options{15, 6000000, 1366, 769});
  // Gives "-" both when the flag is missing and when nothing follows it. The -vf check below
  // relies on this to show that an explicit size replaces the scale filter.
  auto after = [&](const char* flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("-") : *(it + 1);
  };
  EXPECT_EQ(after("-g"), "30");
  EXPECT_EQ(after("-r"), "15");
  EXPECT_EQ(after("-b:v"), "6000000");
  EXPECT_EQ(after("-maxrate"), "6000000");
  EXPECT_EQ(after("-bufsize"), "6000000");
  EXPECT_EQ(after("-s"), "1366x768");
  EXPECT_EQ(after("-vf"), "-");
  // A size with one side unset means the native size, made even.
  const Args native = BuildWinEncoderArgs("libx264", Options{0, 0, 1280, 0});
  EXPECT_NE(std::find(native.begin(), native.end(), "scale=trunc(iw/2)*2:trunc(ih/2)*2"), native.end());
  EXPECT_EQ(std::find(native.begin(), native.end(), "-s"), native.end());
}

// The audio flags are removed together with their values wherever they stand, so -r 30 between two
// audio pairs survives.
TEST(WinEncoderArgsTest, WithoutAudioOptions) {
  EXPECT_EQ(
      WithoutAudioOptions({"-c:v", "libx264", "-c:a", "aac", "-b:a", "128k", "-r", "30", "-ar", "48000", "-ac", "2"}),
      (Args{"-c:v", "libx264", "-r", "30"}));
  // A flag at the very end has no value to skip; it must still vanish without reading past the
  // list.
  EXPECT_EQ(WithoutAudioOptions({"-ac"}), Args{});
}

TEST(WinCompatibilityTest, ActiveOnlyForTheCpuGrabber) {
  const Input gdi = Video("gdigrab;0;0;1920;1080");
  const Input dda = Video("ddagrab;0");
  const Input cam = Video("dshow;video;0;Cam");
  const Input broken = Video("gdigrab;0;0");
  EXPECT_TRUE(WinCompatibilityActive(&gdi));
  EXPECT_FALSE(WinCompatibilityActive(&dda));
  EXPECT_FALSE(WinCompatibilityActive(&cam));
  EXPECT_FALSE(WinCompatibilityActive(&broken));
  EXPECT_FALSE(WinCompatibilityActive(nullptr));
  const Options asked{30, 6000000, 1920, 1080};
  EXPECT_EQ(WinCompatibilityOptions(&dda, asked), asked);
  EXPECT_EQ(WinCompatibilityOptions(nullptr, asked), asked);
}

// Rates are capped at 15 fps and 3000000 bit/s; lower positive requests stay, and zero or negative
// ones become the cap. The size must fit 1280x720 with its shape kept: 1920x1200 scales by
// 720/1200 = 0.6 to 1152x720. Sides round down to even but not below 2: 1366x768 gives a height of
// 719.6, hence 718. With no size asked, a screen that already fits, or whose size is unknown,
// leaves 0x0.
TEST(WinCompatibilityTest, Caps) {
  struct Case {
    int screen_w, screen_h;
    Options asked;
    Options want;
  } cases[] = {
      {1920, 1080, {30, 6000000, 0, 0}, {15, 3000000, 1280, 720}},
      {1920, 1200, {30, 6000000, 0, 0}, {15, 3000000, 1152, 720}},
      {1920, 1080, {30, 6000000, 800, 600}, {15, 3000000, 800, 600}},
      {1280, 720, {0, 0, 0, 0}, {15, 3000000, 0, 0}},
      {1920, 1080, {10, 2000000, 0, 0}, {10, 2000000, 1280, 720}},
      {1920, 1080, {-1, -1, 2560, 0}, {15, 3000000, 1280, 720}},  // one side unset: the screen's size
      {3840, 1080, {0, 0, 0, 0}, {15, 3000000, 1280, 360}},
      {0, 0, {0, 0, 0, 0}, {15, 3000000, 0, 0}},
      {1366, 768, {0, 0, 0, 0}, {15, 3000000, 1280, 718}},
      {100000, 1, {0, 0, 0, 0}, {15, 3000000, 1280, 2}},
  };
  for (const Case& c : cases) {
    // An empty region wouldn't parse and would switch the caps off, so the device string gets at
    // least 1x1. The Input fields keep 0x0 to stand for an unknown screen size.
    const Input screen = Video(Sprintf("gdigrab;0;0;%d;%d", std::max(c.screen_w, 1), std::max(c.screen_h, 1)),
                               "screen:1", c.screen_w, c.screen_h);
    const Options got = WinCompatibilityOptions(&screen, c.asked);
    EXPECT_EQ(got, c.want) << c.screen_w << "x" << c.screen_h << " asked " << c.asked.width << "x" << c.asked.height
                           << " got " << got.width << "x" << got.height;
  }
}

}  // namespace
}  // namespace lv::node
