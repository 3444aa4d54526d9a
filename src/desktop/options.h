// The launcher's command line.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace lv::desktop {

struct options {
  std::string dataDir;  // absolute once parsing succeeded (not for firewall runs)
  bool noBrowser = false;
  bool stop = false;
  bool showVer = false;
  bool replace = false;
  std::string rejoin;
  std::string hub;        // effective and normalised after resolveHubSettings
  std::string advertise;  // effective after resolveHubSettings
  bool firewallAdd = false;
  bool firewallRemove = false;
  std::string edition;
};

// Parses the arguments (without the program name). On an error the record
// still holds everything parsed so far, and `stop` is set when the command
// line asked for a stop, so that the caller reports on the stop command's
// error path.
struct ParsedOptions {
  options opts;
  Error err;
};
ParsedOptions parseOptionsFrom(std::span<const std::string> args);

// "Lumenvale" in the user's roaming application-data folder.
Result<std::string> defaultDataDir();

}  // namespace lv::desktop
