/*
 * Builds FFmpeg arguments for a generated picture and tone in place of a real capture. List hands
 * out two inputs, and InputArgs accepts only their device strings, refusing other inputs with an
 * error. InputArgs and EncoderArgs both take the frame rate from their options with the same
 * default of 30, so equal options give equal generating and encoding rates.
 */
#include "node/test_pattern.h"

#include "base/format.h"

namespace lv::node {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Zero and negative values count as unset.
int OrDefault(int value, int fallback) { return value > 0 ? value : fallback; }

}  // namespace

Result<std::vector<Input>> TestPatternCapture::List(const Context&) {
  if (ffmpeg_.empty()) return NewError("node: 找不到 ffmpeg，測試畫面也需要它");
  return std::vector<Input>{
      {"screen:1", std::string(kKindScreen), "測試畫面（不是真的螢幕）", kWidth, kHeight, false, false,
       "FFmpeg 產生的測試圖樣", std::string(kTestPatternScreenDevice)},
      {"audio:1", std::string(kKindAudio), "測試音（440 Hz）", 0, 0, false, false, "FFmpeg 產生的測試音",
       std::string(kTestPatternAudioDevice)},
  };
}

std::vector<std::string> TestPatternCapture::Notes() {
  return {"這個平台沒有螢幕擷取：送出的是 FFmpeg 的測試畫面與測試音"};
}

Result<std::vector<std::string>> TestPatternCapture::InputArgs(const Input& video, const Input* audio,
                                                               const Options& options) {
  if (video.device != kTestPatternScreenDevice) return Errorf("node: %s 不是視訊來源", video.id);
  const int fps = OrDefault(options.fps, 30);
  // -re paces the generated frames at their own rate, like a live screen.
  std::vector<std::string> args{"-re", "-f", "lavfi", "-i",
                                Sprintf("testsrc2=size=%dx%d:rate=%d", kWidth, kHeight, fps)};
  if (audio != nullptr) {
    if (audio->device != kTestPatternAudioDevice) return Errorf("node: %s 不是音訊來源", audio->id);
    // The second -re is needed because FFmpeg applies input options only to the next -i. The tone
    // comes after the picture, which makes it input 1.
    args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  return args;
}

Result<std::vector<std::string>> TestPatternCapture::EncoderArgs(const Context&, const Options& options) {
  const int fps = OrDefault(options.fps, 30);
  const std::string bitrate = std::to_string(OrDefault(options.bitrate, 4000000));
  // The key frame interval is two seconds of frames, so 30 fps gives -g 60.
  std::vector<std::string> args{"-c:v",        "libx264",  "-preset",  "veryfast", "-tune",
                                "zerolatency", "-bf",      "0",        "-g",       std::to_string(2 * fps),
                                "-b:v",        bitrate,    "-maxrate", bitrate,    "-bufsize",
                                bitrate,       "-pix_fmt", "yuv420p",  "-r",       std::to_string(fps)};
  if (options.width > 0 && options.height > 0) {
    // Integer halving rounds down to the even sizes yuv420p needs: 1365x767 becomes 1364x766.
    args.insert(args.end(), {"-s", Sprintf("%dx%d", options.width / 2 * 2, options.height / 2 * 2)});
  }
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"});
  return args;
}

}  // namespace lv::node
