// The monitors of this Windows session, in physical pixels.
#pragma once

#include <vector>

#include "base/error.h"
#include "node/winlist.h"

namespace lv::node {

// Makes the process DPI-aware, once, so that monitor rectangles are in
// physical pixels rather than scaled ones.
void EnsureDPIAware();

// Every monitor of the virtual screen, in enumeration order.
Result<std::vector<WinMonitor>> EnumMonitors();

}  // namespace lv::node
