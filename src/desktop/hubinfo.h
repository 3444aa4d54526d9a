// What the launcher learns about a hub, and which hub it settled on.
#pragma once

#include <string>

namespace lv::desktop {

// The hub's self-description at "/api/info"; other keys are ignored.
struct hubInfo {
  std::string Version;
  std::string HubName;
  std::string HubAddr;
  std::string HubOS;
  std::string HubArch;
};

// The outcome of the hub choice.
struct hubChoice {
  std::string Addr;     // host:port; empty while searching
  std::string Console;  // "http://" + Addr + "/"; empty while searching
  bool Local = false;   // the hub this launcher runs at 127.0.0.1:39100
  bool Searching = false;
};

}  // namespace lv::desktop
