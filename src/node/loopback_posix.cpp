// System sound elsewhere than on Windows: there is no capture, so the
// backend never offers one and a start says so.
#include "node/loopback.h"

namespace lv::node {

bool LoopbackAvailable() { return false; }

Result<int> StartLoopbackCapture() { return NewError("node: 這個平台不支援擷取系統聲音"); }

std::shared_ptr<proc::OwnedHandle> TakePendingLoopback() { return nullptr; }

void AttachPendingLoopback(proc::Command&) {}

}  // namespace lv::node
