// Placeholder bodies while the tray actions are built beside the launch;
// replaced by the real ones before this reaches a user.
#include "desktop/tray_actions.h"

namespace lv::desktop {

StopOperations TrayStopOperations(const LauncherEnvironment&) { return {}; }
std::string ConsoleOpenURL(std::string_view console) { return std::string(console); }
void HandleTrayAction(TrayRun&, Action) {}
void RunHubSearch(TrayRun&, const Context&, Clock::duration) {}
void RunFollowedHubWatchdog(TrayRun&, const Context&, std::string, std::string, Clock::duration) {}
TrayRunEnd FinishTrayRun(TrayRun&, const std::function<void()>&, const std::function<void(const Error&)>&) {
  return {};
}
std::vector<std::string> ReplacementArgs(std::string_view, std::string_view) { return {}; }
std::vector<std::string> ReplacementEnvironment(const std::vector<std::string>& environment) { return environment; }
Error StartReplacement(std::string_view, std::string_view) { return NotBuiltError("重新啟動 Lumenvale"); }

}  // namespace lv::desktop
