/*
 * Turns chosen inputs and options into FFmpeg argument lists for Windows. Device strings are
 * parsed by ParseWinDevice, and the resulting grabber selects the input branch; encoder names
 * select extra options and a pixel format from one constant table. The builders do not lower
 * settings for the CPU grabber themselves, so a caller must pass options through
 * WinCompatibilityOptions first and give the same result to both the input and the encoder side.
 * Apart from the loopback callback, which BuildWinInputArgs may call, nothing here starts a
 * capture.
 */
#include "node/winargs.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "node/windevice.h"

namespace lv::node {
namespace {

constexpr int kDefaultFPS = 30;
constexpr int kDefaultBitrate = 4'000'000;
constexpr int kCompatFPS = 15;
constexpr int kCompatBitrate = 3'000'000;
constexpr int kCompatWidth = 1280;
constexpr int kCompatHeight = 720;

struct EncoderEntry {
  std::string_view name;
  std::string_view pixel_format;
  // Inserted unchanged right after the encoder name, as alternating options and values.
  std::vector<std::string_view> extra;
};

// NVENC spells its option "-forced-idr", QSV and AMF "-forced_idr".
const std::vector<EncoderEntry>& EncoderTable() {
  static const std::vector<EncoderEntry> kTable{
      {"h264_nvenc", "yuv420p", {"-rc", "cbr", "-zerolatency", "1", "-forced-idr", "1"}},
      {"h264_qsv", "nv12", {"-async_depth", "1", "-forced_idr", "1"}},
      {"h264_amf", "nv12", {"-usage", "lowlatency", "-rc", "cbr", "-forced_idr", "1"}},
      {"h264_mf", "nv12", {"-rate_control", "cbr", "-scenario", "camera_record"}},
      {"libx264", "yuv420p", {"-preset", "veryfast", "-tune", "zerolatency"}},
  };
  return kTable;
}

// The pointer stays valid because the table is a constant static. Null means an unknown encoder,
// which still gets arguments, but without extras and with yuv420p.
const EncoderEntry* FindEncoder(std::string_view encoder) {
  for (const EncoderEntry& e : EncoderTable()) {
    if (e.name == encoder) return &e;
  }
  return nullptr;
}

// Rounds toward zero, so 1279 gives 1278 and 1 gives 0.
int Even(int n) { return n - n % 2; }

// Both inputs are stamped with this one wall-clock reading, shifted back
// so that the streams start near zero.
std::vector<std::string> WallClockGroup(std::chrono::system_clock::time_point now) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The three-digit padding keeps the fraction right: 12005 ms becomes "-12.005", not "-12.5".
  return {"-use_wallclock_as_timestamps", "1", "-itsoffset", Sprintf("-%d.%03d", ms / 1000, ms % 1000)};
}

void Append(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

Result<std::vector<std::string>> BuildWinInputArgs(const Input* video, const Input* audio, const Options& options,
                                                   std::chrono::system_clock::time_point now,
                                                   const StartLoopback& start_loopback) {
  if (video == nullptr) return Errorf("node: 沒有指定視訊來源");
  LV_ASSIGN_OR_RETURN(const WinDeviceSpec v, ParseWinDevice(video->device));

  std::vector<std::string> args;
  std::vector<std::string> wall_clock;
  if (audio != nullptr) {
    // A parse failure is passed over here because the audio device is parsed again after the video
    // branch, where the error is returned.
    Result<WinDeviceSpec> a = ParseWinDevice(audio->device);
    if (a.ok() && a->grabber == "wasapi") {
      wall_clock = WallClockGroup(now);
      // Without -copyts FFmpeg would move each input's start to zero and lose the real offset
      // between picture and sound. The wall-clock group is added before each -i, since input
      // options reach only the next input.
      args.push_back("-copyts");
      Append(args, wall_clock);
    }
  }

  const int fps = options.fps < 1 ? kDefaultFPS : options.fps;
  if (v.grabber == "dshow" && v.dshow_kind == "video") {
    Append(args, {"-thread_queue_size", "512", "-f", "dshow", "-framerate", Sprintf("%d", fps), "-rtbufsize", "100M"});
    if (v.device_number > 0) Append(args, {"-video_device_number", Sprintf("%d", v.device_number)});
    Append(args, {"-i", "video=" + v.device_name});
  } else if (v.grabber == "ddagrab") {
    Append(args, {"-thread_queue_size", "16", "-f", "lavfi", "-i",
                  Sprintf("ddagrab=output_idx=%d:framerate=%d,hwdownload,format=bgra", v.output_index, fps)});
  } else if (v.grabber == "gdigrab") {
    Append(args, {"-thread_queue_size", "16", "-f", "gdigrab", "-framerate", Sprintf("%d", fps), "-draw_mouse", "1",
                  "-offset_x", Sprintf("%d", v.x), "-offset_y", Sprintf("%d", v.y), "-video_size",
                  Sprintf("%dx%d", v.width, v.height), "-i", "desktop"});
  } else {
    return Errorf("node: %s 不是視訊來源", video->id);
  }

  if (audio == nullptr) return args;
  LV_ASSIGN_OR_RETURN(const WinDeviceSpec a, ParseWinDevice(audio->device));
  if (a.grabber == "wasapi") {
    if (!start_loopback) return Errorf("node: 這個平台不支援擷取系統聲音");
    // Called only once the video source has been accepted, and no later step can fail, so an error
    // return never leaves a started loopback behind. The rate is needed because raw s16le carries
    // no header to tell it.
    Result<int> rate = start_loopback();
    if (!rate) return Errorf("node: 系統聲音擷取起不來：%w", rate.error());
    Append(args, wall_clock);
    Append(args, {"-thread_queue_size", "512", "-probesize", "32", "-analyzeduration", "0", "-fflags", "nobuffer", "-f",
                  "s16le", "-ar", Sprintf("%d", *rate), "-ac", "2", "-i", "pipe:0"});
  } else if (a.grabber == "dshow" && a.dshow_kind == "audio") {
    Append(args, {"-thread_queue_size", "512", "-f", "dshow", "-audio_buffer_size", "50"});
    if (a.device_number > 0) Append(args, {"-audio_device_number", Sprintf("%d", a.device_number)});
    Append(args, {"-i", "audio=" + a.device_name});
  } else {
    return Errorf("node: %s 不是音訊來源", audio->id);
  }
  return args;
}

std::string_view WinEncoderPixelFormat(std::string_view encoder) {
  const EncoderEntry* e = FindEncoder(encoder);
  return e ? e->pixel_format : "yuv420p";
}

std::vector<std::string> BuildWinEncoderArgs(std::string_view encoder, const Options& options) {
  const int fps = options.fps > 0 ? options.fps : kDefaultFPS;
  const int bitrate = options.bitrate > 0 ? options.bitrate : kDefaultBitrate;
  const std::string b = Sprintf("%d", bitrate);
  std::vector<std::string> args{"-c:v", std::string(encoder)};
  if (const EncoderEntry* e = FindEncoder(encoder)) {
    for (std::string_view option : e->extra) args.emplace_back(option);
  }
  // The expression forces a key frame at 0, 1, 2 seconds and so on, by time rather than frame
  // count, so it holds even when frames arrive late. The -g value, 60 at 30 fps, is only the upper
  // bound.
  Append(args, {"-bf", "0", "-g", Sprintf("%d", 2 * fps), "-force_key_frames", "expr:gte(t,n_forced*1)", "-b:v", b,
                "-maxrate", b, "-bufsize", b, "-pix_fmt", std::string(WinEncoderPixelFormat(encoder)), "-r",
                Sprintf("%d", fps)});
  if (options.width <= 0 || options.height <= 0) {
    // With no complete size requested, the source size is kept but trimmed to even numbers:
    // 1367x769 becomes 1366x768.
    Append(args, {"-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2"});
  } else {
    Append(args, {"-s", Sprintf("%dx%d", Even(options.width), Even(options.height))});
  }
  Append(args, {"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"});
  return args;
}

std::vector<std::string> WithoutAudioOptions(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c:a" || a == "-b:a" || a == "-ar" || a == "-ac") {
      ++i;  // and its value
      continue;
    }
    kept.push_back(a);
  }
  return kept;
}

bool WinCompatibilityActive(const Input* video) {
  if (video == nullptr) return false;
  // An unparsable device counts as not capped; BuildWinInputArgs reports that error.
  Result<WinDeviceSpec> spec = ParseWinDevice(video->device);
  return spec.ok() && spec->grabber == "gdigrab";
}

Options WinCompatibilityOptions(const Input* video, const Options& options) {
  if (!WinCompatibilityActive(video)) return options;
  Options out = options;
  // Defaults are filled in before the cap: an unset rate becomes 30 and then 15, while a requested
  // 10 stays 10.
  out.fps = std::min(options.fps > 0 ? options.fps : kDefaultFPS, kCompatFPS);
  out.bitrate = std::min(options.bitrate > 0 ? options.bitrate : kDefaultBitrate, kCompatBitrate);
  int w = video->width, h = video->height;
  // A requested size replaces the source size only when both sides are set.
  if (options.width > 0 && options.height > 0) {
    w = options.width;
    h = options.height;
  }
  if (w > 0 && h > 0 && (w > kCompatWidth || h > kCompatHeight)) {
    // The smaller ratio keeps the shape and fits both limits: 2560x1080 gives min(0.5, 0.667),
    // hence 1280x540. A size that already fits leaves the options' width and height untouched, so
    // unset ones still mean the source size.
    const double s = std::min(static_cast<double>(kCompatWidth) / w, static_cast<double>(kCompatHeight) / h);
    // The floor of 2 matters for extreme shapes: 8x3000 scales by 0.24, and its width of 1.92
    // would otherwise end up as 0.
    auto scaled = [s](int n) { return std::max(Even(static_cast<int>(n * s)), 2); };
    out.width = scaled(w);
    out.height = scaled(h);
  }
  return out;
}

}  // namespace lv::node
