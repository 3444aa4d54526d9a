// Other platforms have no foreground rules to work around: FFplay's own
// "-alwaysontop" is all there is.
#include "node/placement.h"

namespace lv::node {

void KeepOnTop(int, const Context&, PlacementTimings) {}
void GiveFocus(WindowHandle) {}
void ForceForeground(WindowHandle) {}

}  // namespace lv::node
