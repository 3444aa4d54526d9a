// A capture backend that captures nothing real: FFmpeg's own test pattern
// (testsrc2) as a screen and a sine tone as sound. It lets the node run end
// to end on machines without a screen-capture backend, and it says so in
// every name and note.
#pragma once

#include <memory>
#include <string>

#include "node/capture.h"

namespace lv::node {

inline constexpr std::string_view kTestPatternScreenDevice = "lavfi:testsrc2";
inline constexpr std::string_view kTestPatternAudioDevice = "lavfi:sine";

class TestPatternCapture final : public Capture {
 public:
  explicit TestPatternCapture(std::string ffmpeg) : ffmpeg_(std::move(ffmpeg)) {}

  Result<std::vector<std::string>> EncoderArgs(const Context& ctx, const Options& options) override;
  Result<std::vector<std::string>> InputArgs(const Input& video, const Input* audio, const Options& options) override;
  Result<std::vector<Input>> List(const Context& ctx) override;
  std::vector<std::string> Notes() override;

 private:
  std::string ffmpeg_;
};

}  // namespace lv::node
