// The launcher while its tray runs and right after it: what the tray's
// commands and the control port's commands do, the client's two background
// tasks (the hub search while no hub was found, the watchdog that follows an
// automatically found hub to a new address), and the end of the tray run,
// which may start a fresh copy of the launcher (a replacement) that runs the
// whole start-up again with the new hub.
//
// Every change of hub goes the same way: the restart is committed through
// the action gate (so that a stop always wins), the tray is asked to quit,
// and FinishTrayRun saves the hub, stops hub and node and starts the
// replacement.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ticker.h"
#include "desktop/action.h"
#include "desktop/coordination.h"
#include "desktop/edition.h"
#include "desktop/environment.h"
#include "desktop/hubinfo.h"
#include "desktop/options.h"

namespace lv::desktop {

// What the start-up settled, for the actions, the tasks and the end of the
// tray run. Everything referred to must outlive them.
struct TrayRun {
  DesktopCoordination& coordination;
  const LauncherEnvironment& env;
  Options options;  // completed by ResolveHubSettings
  HubChoice choice;
  // Asks the tray to close (Tray::RequestQuit).
  std::function<void()> request_quit;
  // Done when the launcher ends: what an action waits for (the hub
  // prompt) ends with it.
  Context quit = Context::Background();
};

// The stop marker and the managed programs as the launcher's environment
// reaches them, for the action gate and the tray's stop. `env` must outlive
// the operations.
StopOperations TrayStopOperations(const LauncherEnvironment& env);

// The console address the launcher opens: `console` as it is in the
// controller edition; in the client edition, when not empty, without its
// trailing "/" and with "/local.html".
std::string ConsoleOpenURL(std::string_view console);

// The action handler: open, switch hub, resume search, stop, reload. Runs on
// the thread that delivers the action and reports its failures itself.
void HandleTrayAction(TrayRun& run, Action action);

// The client's hub search while the start-up found none: every `interval`
// on the schedule of `clock` (however long a search takes) until `quit` is
// done, a remote search; once it finds a hub, a restart
// with automatic search is committed and the task ends. Blocks.
inline constexpr Clock::duration kHubSearchInterval = std::chrono::seconds(5);
void RunHubSearch(TrayRun& run, const Context& quit, Clock::duration interval = kHubSearchInterval,
                  const LoopClock& clock = {});

// The watchdog of a remote hub found automatically: every `interval` on the
// schedule of `clock` until `quit` is done, probes `addr`; from the third failure in a row on it
// searches, and rejoins a hub found elsewhere only when it answers under
// `expected_name` (never when that is empty). Blocks.
inline constexpr Clock::duration kWatchdogInterval = std::chrono::seconds(10);
void RunFollowedHubWatchdog(TrayRun& run, const Context& quit, std::string addr, std::string expected_name,
                            Clock::duration interval = kWatchdogInterval, const LoopClock& clock = {});

// What the end of the tray run leaves to the launcher's way out.
struct TrayRunEnd {
  // The launcher's PID file was released here (the replacement's start).
  bool pid_released = false;
};

// The end of the tray run, after the tray closed without an error: nothing
// unless a restart was committed and no stop came; otherwise saves the hub
// setting, stops hub and node, waits for a local hub to go down, checks the
// stop marker once more, releases the PID file, calls `close_control` (so
// that the replacement can take the control port) and starts the
// replacement. `fail` reports a failure the way a start-up failure is
// reported.
TrayRunEnd FinishTrayRun(TrayRun& run, const std::function<void()>& close_control,
                         const std::function<void(const Error&)>& fail);

// The arguments of a replacement: "-data-dir" <dir> "-no-browser"
// "-replace", "-rejoin" <addr> when `rejoin` is not empty, and "-edition"
// <edition> when the edition in force is not the build's default.
std::vector<std::string> ReplacementArgs(std::string_view data_dir, std::string_view rejoin,
                                         std::string_view edition = kDefaultEdition);
// `environment` ("NAME=value" entries) without the ones named exactly
// LUMENVALE_HUB, so that the replacement takes its hub from desktop.json.
std::vector<std::string> ReplacementEnvironment(const std::vector<std::string>& environment);
// Starts the replacement from this program's own executable, in its folder,
// detached and without a window; does not wait for it.
Error StartReplacement(std::string_view data_dir, std::string_view rejoin);
// The same from `executable`, with `environment` ("NAME=value" entries,
// LUMENVALE_HUB left out here) as the replacement's environment.
Error StartReplacementFrom(std::string_view executable, const std::vector<std::string>& environment,
                           std::string_view data_dir, std::string_view rejoin);

}  // namespace lv::desktop
