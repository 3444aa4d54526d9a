// The node program: flags, one-shot requests, configuration, and the run
// until the process is asked to stop.
#pragma once

#include <string>
#include <vector>

namespace lv::node {

// Runs the node with the process arguments (without the program name) and
// returns the exit status.
int RunNodeMain(const std::vector<std::string>& args);

}  // namespace lv::node
