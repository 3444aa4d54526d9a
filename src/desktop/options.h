// The launcher's command line.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace lv::desktop {

struct Options {
  std::string data_dir;  // absolute once parsing succeeded (not for firewall runs)
  bool no_browser = false;
  bool stop = false;
  bool show_ver = false;
  bool replace = false;
  std::string rejoin;
  std::string hub;        // effective and normalised after ResolveHubSettings
  std::string advertise;  // effective after ResolveHubSettings
  bool firewall_add = false;
  bool firewall_remove = false;
  std::string edition;
};

// Parses the arguments (without the program name). On an error the record
// still holds everything parsed so far, and `stop` is set when the command
// line asked for a stop, so that the caller reports on the stop command's
// error path.
struct ParsedOptions {
  Options opts;
  Error err;
};
ParsedOptions ParseOptionsFrom(std::span<const std::string> args);

// "Lumenvale" in the user's roaming application-data folder.
Result<std::string> DefaultDataDir();

}  // namespace lv::desktop
