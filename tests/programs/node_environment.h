// The environment the program tests give a node they will kill.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sys.h"

namespace lv {

// On Windows the node lists its displays through PowerShell at start. Under
// Wine, a PowerShell whose parent is killed while it starts never ends, and
// it keeps the test runner's output pipes open (Wine hands a child the Unix
// descriptors of its parent), so the runner would wait for ever. The tests
// kill the node, so they keep PowerShell off its search path; the display
// enumeration has tests of its own.
inline std::optional<std::vector<std::string>> NodeEnvironment() {
#ifdef _WIN32
  std::vector<std::string> env;
  for (std::string& entry : sys::Environment()) {
    if (entry.size() >= 5 && (entry.compare(0, 5, "PATH=") == 0 || entry.compare(0, 5, "Path=") == 0)) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("PATH=C:\\windows\\system32;C:\\windows");
  return env;
#else
  return std::nullopt;
#endif
}

}  // namespace lv
