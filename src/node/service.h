// The autostart installer's entry: the "install", "uninstall" and "status"
// subcommands.
#pragma once

#include <string>
#include <vector>

namespace lv::node {

struct AutostartRequest {
  std::string task_name;
  std::string display_name;
  std::string kind;
  std::string executable;  // empty: the running program
  std::string work_dir;
  std::vector<std::string> args;
};

struct AutostartOutcome {
  bool handled = false;
  int exit_code = 0;
};

// Handles the subcommand among `args`, if any; other arguments are left
// for the node to ignore.
AutostartOutcome RunAutostart(const std::vector<std::string>& args, const AutostartRequest& request);

}  // namespace lv::node
