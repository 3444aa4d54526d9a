#include "desktop/environment.h"

#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "desktop/companion.h"
#include "desktop/hubsearch.h"
#include "desktop/probe.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace lv::desktop {

void ShowMessageBox(std::string_view title, std::string_view text);  // message_<platform>.cpp

namespace {

// One for the process, whatever the number of environments: it stands for
// the managed programs, of which there is one set per computer.
std::mutex& ManagedStopMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Until the managed-process control is part of the build, nothing can be
// stopped safely: a missing PID file means there is nothing to stop, and a
// present one is kept as the evidence it is.
Error StopManagedUnavailable(std::string_view data_dir, std::string_view name) {
  const std::string pid_file = path::Join({data_dir, std::string(name) + ".pid"});
  Result<fs::FileInfo> info = fs::Stat(pid_file);
  if (!info.ok() && Is(info.error(), fs::kErrNotExist)) return Error();
  return Errorf("%w；已保留 %s", NotBuiltError(Sprintf("停止受管的 %s", name)), pid_file);
}

}  // namespace

Error NotBuiltError(std::string_view what) { return Errorf("%s：這個版本尚未提供此功能", what); }

LauncherEnvironment DefaultLauncherEnvironment() {
  LauncherEnvironment env;
  env.local_hub_addr = [] { return std::string(kLocalHubAddr); };
  env.with_managed_stop_ownership = [](const std::function<Error()>& op) {
    std::lock_guard lock(ManagedStopMu());
    return op();
  };
  env.stop_managed_one = StopManagedUnavailable;
  env.ensure_hub_with_startup = [](const Context&, const DesktopStartupGate*, std::string_view, std::string_view) {
    return NotBuiltError("啟動本機 Hub");
  };
  env.managed_executable = [](std::string_view name) { return Companion("lumenvale-" + std::string(name)); };
  env.probe_hub = ProbeHubWithContext;
  env.hub_healthy = HubHealthyWithContext;
  env.default_advertise = [] { return discovery::BestIPv4(); };
  env.discover_hubs = [](const Context& ctx, Clock::duration window, int port) {
    return discovery::Find(ctx, window, port);
  };
  env.local_ipv4 = [] { return discovery::LocalIPv4(); };
  env.fallback_hub_addresses = FallbackHubAddresses;
  env.notify = [](std::string_view title, std::string_view text) {
    // The desktop notifications are not part of this build: the log keeps
    // what the user would have been told.
    log::Printf("通知（%s）：%s", title, text);
  };
  env.show_message = ShowMessageBox;
  env.install_firewall_rules = [] { return NotBuiltError("安裝 Windows 防火牆規則"); };
  env.remove_firewall_rules = [] { return NotBuiltError("移除 Windows 防火牆規則"); };
  env.stop_command = [](std::string_view) { return NotBuiltError("停止由桌面程式啟動的 Hub 與 Node"); };
  return env;
}

}  // namespace lv::desktop
