// What the launcher learns about a hub, and which hub it settled on.
#pragma once

#include <string>

namespace lv::desktop {

// The hub's self-description at "/api/info"; other keys are ignored.
struct HubInfo {
  std::string version;
  std::string hub_name;
  std::string hub_addr;
  std::string hub_os;
  std::string hub_arch;
};

// The outcome of the hub choice.
struct HubChoice {
  std::string addr;     // host:port; empty while searching
  std::string console;  // "http://" + Addr + "/"; empty while searching
  bool local = false;   // the hub this launcher runs at 127.0.0.1:39100
  bool searching = false;
};

}  // namespace lv::desktop
