#include "node/service.h"

#include "base/format.h"
#include "platform/sys.h"

namespace lv::node {

AutostartOutcome RunAutostart(const std::vector<std::string>& args, const AutostartRequest&) {
  if (args.empty()) return {};
  const std::string& command = args.front();
  if (command != "install" && command != "uninstall" && command != "status") return {};
  // Starting the node instead would surprise whoever asked for a log-on
  // task, so the subcommand is refused plainly until the installer exists.
  sys::WriteStderr(Sprintf("這個版本尚未提供自動啟動安裝（%s）\n", command));
  return {true, 2};
}

}  // namespace lv::node
