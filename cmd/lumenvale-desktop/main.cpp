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
// left). Success is said on the console of whoever ran the command and in
// the log: a notification would close with this process at once, and a
// box that waits would hold up an installer's stop, which runs where
// nobody can close it.
int RunStop(const LauncherEnvironment& env, const Options& o) {
  if (Error err = env.stop_command(o.data_dir)) return StopCLIError(err);
  constexpr std::string_view kStopped = "Hub 與 Node 已停止。";
  log::Print(kStopped);
  sys::WriteStdout(std::string(kStopped) + "\n");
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

#ifdef LV_TEST_STOP_BARRIER
namespace lv::desktop {
namespace {
// Only in the tests' copy of this program (tests/desktop), never in what
// ships: concurrent stop commands meet at the barrier that
// LUMENVALE_TEST_STOP_BARRIER names, so that a test can line them up.
void UseTestStopBarrier(LauncherEnvironment& env) {
  DesktopStopSettings settings;
  settings.barrier = sys::GetEnv("LUMENVALE_TEST_STOP_BARRIER").value_or("");
  env.stop_command = [slots = env, settings](std::string_view data_dir) {
    return RunDesktopStopCommand(
        slots, data_dir, [&slots](std::string_view dir) { return StopManagedWith(slots, dir); }, settings);
  };
}
}  // namespace
}  // namespace lv::desktop
#endif

int main(int argc, char** argv) {
  lv::desktop::LauncherEnvironment env = lv::desktop::DefaultLauncherEnvironment();
#ifdef LV_TEST_STOP_BARRIER
  lv::desktop::UseTestStopBarrier(env);
#endif
  return lv::desktop::Run(env, lv::sys::CommandLineArgs(argc, argv));
}
