// The stand-in used while this platform has no capture backend: it says so
// plainly instead of pretending there is nothing to capture.
#include "base/format.h"
#include "node/backend.h"

namespace lv::node {
namespace {

const Error kNoBackend = NewError("這個版本尚未內建擷取功能");

class UnavailableCapture final : public Capture {
 public:
  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override { return kNoBackend; }
  Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
    return kNoBackend;
  }
  Result<std::vector<Input>> List(const Context&) override { return kNoBackend; }
  std::vector<std::string> Notes() override { return {}; }
};

}  // namespace

std::unique_ptr<Capture> NewPlatformCapture(const BackendSetup&) { return std::make_unique<UnavailableCapture>(); }

bool runningX64OnARM64() { return false; }

}  // namespace lv::node
