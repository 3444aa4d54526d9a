// FFmpeg command-line fragments of the Windows capture backend: how to open
// the chosen inputs, how to encode them, and the lower settings that the
// CPU screen grabber can sustain.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "node/capture.h"

namespace lv::node {

// Starts the node's own system-sound capture and returns the sample rate
// of the 16-bit stereo PCM it will deliver on FFmpeg's standard input.
using StartLoopback = std::function<Result<int>()>;

// Input-side arguments for `video` and, when not null, `audio`. `now` is
// the wall clock that stamps both inputs when system sound is captured;
// `start_loopback` is null where the platform cannot capture system sound.
Result<std::vector<std::string>> BuildWinInputArgs(const Input* video, const Input* audio, const Options& options,
                                                   std::chrono::system_clock::time_point now,
                                                   const StartLoopback& start_loopback);

// The pixel format an encoder is given ("yuv420p" for one not in the table).
std::string_view WinEncoderPixelFormat(std::string_view encoder);

// Output-side arguments: H.264 with `encoder`, a two-second GOP, a key
// frame at least every second, constant bit rate, even sizes; AAC audio.
std::vector<std::string> BuildWinEncoderArgs(std::string_view encoder, const Options& options);

// `args` without the audio encoder options ("-c:a", "-b:a", "-ar", "-ac"
// and their values).
std::vector<std::string> WithoutAudioOptions(const std::vector<std::string>& args);

// Whether `video` is grabbed by the CPU path, whose settings are capped.
bool WinCompatibilityActive(const Input* video);

// The options that will really be used for `video`: at most 15 fps,
// 3 Mbit/s and 1280x720 on the CPU path, unchanged otherwise.
Options WinCompatibilityOptions(const Input* video, const Options& options);

}  // namespace lv::node
