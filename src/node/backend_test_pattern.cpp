// Platforms without a capture backend of their own send FFmpeg's test
// pattern, named as such, so that the node still works end to end.
#include "node/backend.h"
#include "node/test_pattern.h"

namespace lv::node {

std::unique_ptr<Capture> NewPlatformCapture(const BackendSetup& setup) {
  return std::make_unique<TestPatternCapture>(setup.ffmpeg);
}

bool RunningX64OnARM64() { return false; }

}  // namespace lv::node
