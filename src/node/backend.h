// The capture backend of the platform being built.
#pragma once

#include <memory>
#include <string>

#include "node/capture.h"

namespace lv::node {

struct BackendSetup {
  // FFmpeg as already looked up (empty: none was found).
  std::string ffmpeg;
  // An x64 process emulated on an ARM64 machine: capture is slower there.
  bool x64_on_arm64 = false;
};

std::unique_ptr<Capture> NewPlatformCapture(const BackendSetup& setup);

// Whether this is an x64 process emulated on an ARM64 machine.
bool RunningX64OnARM64();

}  // namespace lv::node
