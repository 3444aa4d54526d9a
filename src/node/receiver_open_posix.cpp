// Other platforms: the desktop's opener (xdg-open) finds the browser.
#include <string>

#include "base/format.h"
#include "node/receiver_open.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace lv::node {

Error OpenReceiverUrl(std::string_view url) {
  LV_TRY(CheckReceiverUrl(url));
  Result<std::string> opener = sys::LookPath("xdg-open");
  if (!opener.ok()) return Errorf("開啟瀏覽器：%w", opener.error());
  proc::Command command;
  command.program = *opener;
  command.args = {std::string(url)};
  command.stdout_stream = proc::Stdio::Null();
  command.stderr_stream = proc::Stdio::Null();
  Result<proc::Process> started = proc::Process::Start(command);
  if (!started.ok()) return Errorf("開啟瀏覽器：%w", started.error());
  return {};
}

}  // namespace lv::node
