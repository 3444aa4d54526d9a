/*
 * Fills the launcher's process-wide function slots with their starting operations. Hub health,
 * discovery, address and program path slots forward to working code, while the local hub start,
 * the firewall runs and the stop command answer with the error built by notBuiltError. Stopping a
 * single program depends on its PID file, and the ownership slot runs whatever it is given under
 * one shared mutex. The slots have no lock of their own.
 */
#include "desktop/ops.h"

#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "desktop/companion.h"
#include "desktop/hubsearch.h"
#include "desktop/probe.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace lv::desktop {

void showMessageBox(std::string_view title, std::string_view text);  // message_<platform>.cpp

namespace {

std::mutex& ManagedStopMu() {
  // Allocated once and never freed, so a stop that still runs while static objects are destroyed
  // at exit finds the mutex intact.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Until the managed-process control is part of the build, nothing can be
// stopped safely: a missing PID file means there is nothing to stop, and a
// present one is kept as the evidence it is.
Error StopManagedUnavailable(std::string_view dataDir, std::string_view name) {
  const std::string pid_file = path::Join({dataDir, std::string(name) + ".pid"});
  Result<fs::FileInfo> info = fs::Stat(pid_file);
  // Only a confirmed absence counts as nothing to stop. Any other Stat failure, such as denied
  // access, ends in the error below just as a present file does.
  if (!info.ok() && Is(info.error(), fs::ErrNotExist)) return Error();
  return Errorf("%w；已保留 %s", notBuiltError(Sprintf("停止受管的 %s", name)), pid_file);
}

}  // namespace

Error notBuiltError(std::string_view what) { return Errorf("%s：這個版本尚未提供此功能", what); }

std::function<std::string()> localHubAddrOp = [] { return std::string(kLocalHubAddr); };

// The mutex is not recursive, so `op` must not enter this slot again on the same thread. The lock
// is held until `op` has returned.
std::function<Error(const std::function<Error()>&)> withManagedStopOwnershipOp = [](const std::function<Error()>& op) {
  std::lock_guard lock(ManagedStopMu());
  return op();
};

std::function<Error(std::string_view, std::string_view)> stopManagedOneOp = StopManagedUnavailable;

std::function<Error(const Context&, const desktopStartupGate*, std::string_view, std::string_view)>
    ensureHubWithStartupOp = [](const Context&, const desktopStartupGate*, std::string_view, std::string_view) {
      return notBuiltError("啟動本機 Hub");
    };

std::function<Result<std::string>(std::string_view)> managedExecutableOp = [](std::string_view name) {
  return companion("lumenvale-" + std::string(name));
};

std::function<bool(const Context&, std::string_view)> hubHealthyOp = hubHealthyWithContext;

std::function<net::IpAddress()> defaultAdvertiseOp = [] { return discovery::BestIPv4(); };

std::function<void(std::string_view, std::string_view)> notifyOp = [](std::string_view title, std::string_view text) {
  // The desktop notifications are not part of this build: the log keeps
  // what the user would have been told.
  log::Printf("通知（%s）：%s", title, text);
};

std::function<void(std::string_view, std::string_view)> showMessageOp = showMessageBox;

std::function<Error()> installFirewallRulesOp = [] { return notBuiltError("安裝 Windows 防火牆規則"); };
std::function<Error()> removeFirewallRulesOp = [] { return notBuiltError("移除 Windows 防火牆規則"); };
std::function<Error(std::string_view)> stopCommandOp = [](std::string_view) {
  return notBuiltError("停止由桌面程式啟動的 Hub 與 Node");
};

std::function<Result<std::vector<discovery::Candidate>>(const Context&, Clock::duration, int)> discoverHubsOp =
    [](const Context& ctx, Clock::duration window, int port) { return discovery::Find(ctx, window, port); };

std::function<std::vector<net::IpAddress>()> localIPv4Op = [] { return discovery::LocalIPv4(); };

// localIPv4Op is looked up at each call, so replacing that slot also changes the addresses guessed
// here.
std::function<std::vector<std::string>(const std::set<std::string>&)> fallbackHubAddressesOp =
    [](const std::set<std::string>& localSet) { return fallbackHubAddresses(localSet, localIPv4Op()); };

}  // namespace lv::desktop
