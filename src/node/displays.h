// The displays a receiving node can show a broadcast on, as reported to
// the hub: identifiers "display:0", "display:1", ... with the primary
// display first. These are not the capture screens, which are numbered
// from 1 in another order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/msg.h"

namespace lv::node {

inline constexpr auto kDisplayQueryLimit = std::chrono::seconds(15);

// Asks PowerShell for the Windows Forms view of the screens.
Result<std::vector<control::Display>> ListDisplays(const Context& ctx);

// The same query through the given PowerShell executable.
Result<std::vector<control::Display>> ListDisplaysWith(const Context& ctx, const std::string& powershell);

// One display per valid "device|x|y|width|height|primary" line; the
// identifiers and names are left for FinishDisplays.
std::vector<control::Display> ParseWindowsDisplays(std::string_view output);

// Primary first, then left to right, then top to bottom; identifiers and
// names by that position.
void FinishDisplays(std::vector<control::Display>& displays);

}  // namespace lv::node
