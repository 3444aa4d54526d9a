/*
 * Fills the launcher's table of operations with the real ones and returns it by value. The order
 * of assignment matters: the plain slots come first, and later slots capture a copy of the table
 * as filled so far and reach the operations they need through it. Control of single managed
 * programs is built this way first, then the hub's start-up, then the stop command. Replacing a
 * slot in the returned table therefore does not change what these composed operations call.
 */
#include "desktop/environment.h"

#include <mutex>

#include "base/format.h"
#include "desktop/companion.h"
#include "desktop/console.h"
#include "desktop/control.h"
#include "desktop/coordination.h"
#include "desktop/firewall.h"
#include "desktop/hubsearch.h"
#include "desktop/managed.h"
#include "desktop/orchestrate.h"
#include "desktop/probe.h"
#include "desktop/stop.h"
#include "desktop/tray_actions.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {

namespace {

// One for the process, whatever the number of environments: it stands for
// the managed programs, of which there is one set per computer.
std::mutex& ManagedStopMu() {
  // Created on first use and never deleted, so it stays valid for a stop that runs while the
  // process exits.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

}  // namespace

Error NotBuiltError(std::string_view what) { return Errorf("%s：這個版本尚未提供此功能", what); }

LauncherEnvironment DefaultLauncherEnvironment() {
  LauncherEnvironment env;
  env.local_hub_addr = [] { return std::string(kLocalHubAddr); };
  env.with_managed_stop_ownership = [](const std::function<Error()>& op) {
    // The mutex is not recursive and stays held until `op` returns, so `op` must not enter this
    // operation again on the same thread.
    std::lock_guard lock(ManagedStopMu());
    return op();
  };
  env.write_pid_file = [](std::string_view path, std::string_view content) {
    return fs::WriteFile(path, content, fs::Access::kOwnerOnly);
  };
  env.stop_pid = [](Pid pid, std::string_view executable) { return StopPID(RealProcessSystem(), pid, executable); };
  env.managed_pid_matches = [](Pid pid, std::string_view executable) {
    return ManagedPIDMatches(RealProcessSystem(), pid, executable);
  };
  env.managed_executable_pids = [](const std::vector<std::string>& executables, Pid exclude) {
    return ManagedExecutablePIDs(RealProcessSystem(), executables, exclude);
  };
  env.managed_child_executable_pids = [](Pid parent, std::string_view executable) {
    return ManagedChildExecutablePIDs(RealProcessSystem(), parent, executable);
  };
  env.send_desktop_command_with_ownership = SendDesktopCommandWithOwnershipAt;
  env.listen_tcp = [](std::string_view addr) { return net::TcpListener::Listen(addr); };
  env.managed_executable = [](std::string_view name) { return Companion("lumenvale-" + std::string(name)); };
  env.run_startup_step = [](const DesktopStartupGate* gate, const std::function<Error()>& step) {
    return gate != nullptr ? gate->Run(step) : step();
  };
  env.host_name = [] {
    Result<std::string> name = sys::HostName();
    // A failed lookup turns into an empty name here, so the caller sees no error.
    return name.ok() ? *name : std::string();
  };
  env.probe_hub = ProbeHubWithContext;
  env.hub_healthy = HubHealthyWithContext;
  env.node_is_online = NodeIsOnlineWithContext;
  env.default_advertise = [] { return discovery::BestIPv4(); };
  env.discover_hubs = [](const Context& ctx, Clock::duration window, int port) {
    return discovery::Find(ctx, window, port);
  };
  env.local_ipv4 = [] { return discovery::LocalIPv4(); };
  env.fallback_hub_addresses = FallbackHubAddresses;
  env.notify = Notify;
  env.show_message = ShowMessage;
  env.open_console = [](std::string_view url) { return OpenConsole(url); };
  env.open_browser = [](std::string_view url) { return OpenBrowser(url); };
  env.prompt_hub = [](const Context& ctx, std::string_view current) { return PromptHub(ctx, current); };
  env.find_ffmpeg = FindFFmpeg;
  env.local_address = discovery::LocalAddress;
  env.local_computer_name = discovery::LocalComputerName;
  env.start_replacement = StartReplacement;
  env.install_firewall_rules = InstallFirewallRules;
  env.remove_firewall_rules = [] { return RemoveFirewallRulesWith(RunFirewallCommand); };
  // Starting and stopping build on the real operations above.
  const LauncherEnvironment real = env;
  // `real` was copied before this slot and the next two were set, so all three are empty in the
  // copy, and calling an empty std::function throws std::bad_function_call. Any operation
  // StartManaged comes to need must be assigned above that copy.
  env.start_managed = [real](std::string_view name, std::string_view executable, const std::vector<std::string>& args,
                             std::string_view data_dir) {
    return StartManaged(real, name, executable, args, data_dir);
  };
  env.stop_managed_one = [real](std::string_view data_dir, std::string_view name) {
    return StopManagedOne(real, data_dir, name);
  };
  env.managed_process_running = [real](std::string_view data_dir, std::string_view name) {
    return ManagedProcessRunning(real, data_dir, name);
  };
  // The hub's start-up builds on every real operation above.
  env.ensure_hub_with_startup = [full = env](const Context& ctx, const DesktopStartupGate* gate,
                                             std::string_view data_dir, std::string_view advertise) {
    // `full` holds the three managed-program slots as well, but neither this slot nor the stop
    // command, so the start-up cannot reach those two through it.
    return EnsureHubWithStartup(ctx, gate, data_dir, advertise, full);
  };
  // Last: the stop command runs with the slots above.
  env.stop_command = [slots = env](std::string_view data_dir) {
    // The inner function refers to the table stored in this closure, so it must not be kept for
    // use after the closure is gone.
    return RunDesktopStopCommand(
        slots, data_dir, [&slots](std::string_view dir) { return StopManagedWith(slots, dir); }, DesktopStopSettings());
  };
  return env;
}

}  // namespace lv::desktop
