// The command line of lumenvale-hub.
#pragma once

#include <string>
#include <vector>

namespace lv::hub {

// Parses the flags, runs the hub until an interrupt or termination
// request, and returns the exit status (2 for bad flags, 1 when the hub
// cannot start).
int RunHubMain(const std::vector<std::string>& args);

}  // namespace lv::hub
