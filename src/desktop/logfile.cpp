#include "desktop/logfile.h"

#include <string>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {

namespace {

// Through the system's standard error handle: a GUI program on Windows has
// no C run-time stream to write to, only the handle it was given.
void WriteStderrLine(std::string_view line) { sys::WriteStderr(line); }

}  // namespace

void UseStderrLog() { log::Configure(log::DesktopStyle(), WriteStderrLine); }

Error OpenDesktopLog(std::string_view data_dir) {
  const std::string file = path::Join({data_dir, kDesktopLogFile});
  // Appending nothing creates the file with owner-only access; each line is
  // then appended whole, so another launcher process (a stop command) can
  // append to the same file without tearing lines.
  if (Error err = fs::AppendFile(file, "", fs::Access::kOwnerOnly)) {
    UseStderrLog();
    return err;
  }
  log::Configure(log::DesktopStyle(), [file](std::string_view line) {
    if (fs::AppendFile(file, line)) sys::WriteStderr(line);
  });
  return Error();
}

void UseFirewallLog() { log::Configure(log::Style{false, ""}, WriteStderrLine); }

void CloseDesktopLog() { UseStderrLog(); }

}  // namespace lv::desktop
