// Where the launcher's log lines go.
#pragma once

#include <string_view>

#include "base/error.h"

namespace lv::desktop {

inline constexpr std::string_view kDesktopLogFile = "desktop.log";

// Sends every log line, with the date and the time to the microsecond, to
// "desktop.log" in the data directory, creating it owner-only when missing.
// When the file cannot be opened the lines go to standard error and the
// error is returned.
Error OpenDesktopLog(std::string_view data_dir);

// The launcher's lines to standard error (before the data directory is
// known, and when its log file cannot be opened).
void UseStderrLog();

// Lines to standard error with the date and the time to the second: the
// form of the firewall runs, which never touch the data directory.
void UseFirewallLog();

// Back to standard error (the launcher's line form); the log file is no
// longer written.
void CloseDesktopLog();

}  // namespace lv::desktop
