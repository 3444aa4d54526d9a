// lumenvale-desktop: the tray launcher. One program for five runs, chosen
// from the command line in this order: the version, the installer's
// firewall runs (which touch no data folder), the stop command, and the
// launch, which either hands its wish to the launcher that runs or becomes
// it (desktop/launch.h).
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "desktop/edition.h"
#include "desktop/environment.h"
#include "desktop/launch.h"
#include "desktop/logfile.h"
#include "desktop/options.h"
#include "desktop/stop.h"
#include "platform/fs.h"
#include "platform/sys.h"

namespace lv::desktop {

void AttachParentConsole();  // console_<platform>.cpp

namespace {

int RunFirewall(const LauncherEnvironment& env, const Options& o) {
  UseFirewallLog();
  Error err = o.firewall_add ? env.install_firewall_rules() : env.remove_firewall_rules();
  if (err) {
    log::Printf("Windows 防火牆規則處理失敗：%v", err);
    return 1;
  }
  return 0;
}

// The stop transaction (env.stop_command: register as a stop helper, take
// or hand over the control port, stop hub and node, wait until nothing is
// left); the notification is not waited for.
int RunStop(const LauncherEnvironment& env, const Options& o) {
  if (Error err = env.stop_command(o.data_dir)) return StopCLIError(err);
  env.notify("Lumenvale", "Hub 與 Node 已停止。");
  return 0;
}

int Run(const LauncherEnvironment& env, const std::vector<std::string>& args) {
  UseStderrLog();
  ParsedOptions parsed = ParseOptionsFrom(args);
  const Options& o = parsed.opts;
  if (o.show_ver || o.stop || o.firewall_add || o.firewall_remove) AttachParentConsole();
  if (parsed.err) {
    if (o.stop) return StopCLIError(parsed.err);
    FailStartup(env, parsed.err);
    return 0;
  }
  if (o.show_ver) {
    sys::WriteStdout(Sprintf("Lumenvale Desktop %s (%s/%s)\n", kVersion, sys::OsName(), sys::ArchName()));
    return 0;
  }
  if (o.firewall_add || o.firewall_remove) return RunFirewall(env, o);

  if (Error err = fs::MkdirAll(o.data_dir, 0700)) {
    Error wrapped = Errorf("無法建立 Lumenvale 資料夾：%w", err);
    if (o.stop) return StopCLIError(wrapped);
    FailStartup(env, wrapped);
    return 0;
  }
  // Without the log file the lines go to standard error.
  (void)OpenDesktopLog(o.data_dir);
  log::Printf("Lumenvale Desktop %s 啟動（%s/%s）", kVersion, sys::OsName(), sys::ArchName());

  int status = 0;
  if (o.stop) {
    status = RunStop(env, o);
  } else {
    RunDesktopLaunch(env, o);
  }
  CloseDesktopLog();
  return status;
}

}  // namespace
}  // namespace lv::desktop

int main(int argc, char** argv) {
  return lv::desktop::Run(lv::desktop::DefaultLauncherEnvironment(), lv::sys::CommandLineArgs(argc, argv));
}
