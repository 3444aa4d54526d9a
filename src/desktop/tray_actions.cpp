#include "desktop/tray_actions.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/choice.h"
#include "desktop/edition.h"
#include "desktop/hubaddr.h"
#include "desktop/hubsearch.h"
#include "desktop/instance_files.h"
#include "desktop/managed.h"
#include "desktop/settings.h"
#include "desktop/stop.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace lv::desktop {
namespace {

// From this many failed probes in a row on, the watchdog searches.
constexpr int kWatchdogFailuresBeforeSearch = 3;

constexpr std::string_view kHubVariablePrefix = "LUMENVALE_HUB=";

// Records a restart through `record`, then asks the tray to quit; nothing
// while a stop runs or ran or the stop marker exists (or cannot be tested).
bool CommitRestart(TrayRun& run, const std::function<void(TrayLifecycle&)>& record) {
  return run.coordination.action_gate.CommitTrayRestart(run.options.data_dir, TrayStopOperations(run.env), [&] {
    record(run.coordination.lifecycle);
    run.request_quit();
  });
}

bool CommitRestartWith(TrayRun& run, std::string hub) {
  return CommitRestart(run, [&](TrayLifecycle& lifecycle) { lifecycle.RestartWith(std::move(hub)); });
}

void OpenTrayConsole(const TrayRun& run) {
  const std::string url = ConsoleOpenURL(run.choice.console);
  if (url.empty()) return;  // still searching: there is no console yet
  // The console window reports its own trouble; nothing more to do here.
  (void)run.env.open_console(url);
}

void SwitchHub(TrayRun& run) {
  const std::string current = run.options.hub.empty() ? run.choice.addr : run.options.hub;
  std::optional<std::string> answer = run.env.prompt_hub(run.quit, current);
  if (run.quit.Done()) return;
  if (!answer || answer->empty()) return;
  std::string hub = NormalizeHubAddr(*answer);
  if (hub.empty()) return;
  CommitRestartWith(run, std::move(hub));
}

void StopFromTray(TrayRun& run) {
  TrayActionGate& gate = run.coordination.action_gate;
  if (!gate.BeginStop()) return;  // one runs, or one already succeeded
  Error err = PrepareTrayStop(run.options.data_dir, run.coordination.lifecycle, TrayStopOperations(run.env));
  gate.FinishStop(err.ok());
  if (err) {
    log::Printf("無法準備停止 Lumenvale：%v", err);
    run.env.notify("Lumenvale 無法停止", err.message());
    return;
  }
  run.request_quit();
}

}  // namespace

StopOperations TrayStopOperations(const LauncherEnvironment& env) {
  StopOperations ops;
  ops.write_stop_request = [](std::string_view data_dir) { return WriteDesktopStopRequest(data_dir); };
  ops.stop_requested = [](std::string_view data_dir) { return DesktopStopRequested(data_dir); };
  ops.stop_managed = [&env](std::string_view data_dir) { return StopManagedWith(env, data_dir); };
  return ops;
}

std::string ConsoleOpenURL(std::string_view console) {
  if (console.empty() || IsControllerEdition()) return std::string(console);
  while (!console.empty() && console.back() == '/') console.remove_suffix(1);
  return std::string(console) + "/local.html";
}

void HandleTrayAction(TrayRun& run, Action action) {
  switch (action) {
    case Action::kOpen: OpenTrayConsole(run); return;
    case Action::kSwitchHub: SwitchHub(run); return;
    case Action::kResumeSearch: CommitRestartWith(run, std::string()); return;
    case Action::kStop: StopFromTray(run); return;
    case Action::kReload:
      // Another launcher has just saved the hub it was asked to use.
      CommitRestartWith(run, ReadDesktopConfig(run.options.data_dir).hub);
      return;
    case Action::kNone: return;
  }
}

void RunHubSearch(TrayRun& run, const Context& quit, Clock::duration interval, const LoopClock& clock) {
  // The search itself is not cancelled: it is bounded, and one that ends
  // after the quit only finds that the tray's run is over.
  const Context no_cancel = Context::Background();
  // Told again only when the hubs that answer change, not at every search.
  std::vector<std::string> told;
  Ticker ticker(interval, clock);
  while (ticker.Wait(quit)) {
    RemoteHub remote = FindRemoteHubWithContext(no_cancel, run.env);
    if (quit.Done()) return;
    if (!remote.others.empty() && remote.others != told) WarnMultipleHubs(run.env, remote.choice.addr, remote.others);
    told = remote.others;
    if (!remote.found) continue;
    log::Print("被控版：找到中控電腦，重新啟動以接上");
    // The replacement finds the hub again by its own search. A refused
    // restart (a stop) ends the task all the same.
    CommitRestartWith(run, std::string());
    return;
  }
}

void RunFollowedHubWatchdog(TrayRun& run, const Context& quit, std::string addr, std::string expected_name,
                            Clock::duration interval, const LoopClock& clock) {
  const Context no_cancel = Context::Background();
  // Only a hub that answers under the expected name is the same hub; with
  // no name expected, any answer at the address will do, and no hub
  // elsewhere can prove to be it.
  auto same_hub = [&](const std::optional<HubInfo>& info) {
    return info && (expected_name.empty() || info->hub_name == expected_name);
  };
  int failures = 0;
  // Whether the user was told of other hubs while the followed one is
  // away: once for each time it goes away, not at every search.
  bool told = false;
  Ticker ticker(interval, clock);
  while (ticker.Wait(quit)) {
    const std::optional<HubInfo> info = run.env.probe_hub(no_cancel, addr);
    if (quit.Done()) return;
    if (same_hub(info)) {
      failures = 0;
      told = false;
      continue;
    }
    // Capped: only "below the threshold or not" matters.
    failures = std::min(failures + 1, kWatchdogFailuresBeforeSearch);
    if (failures < kWatchdogFailuresBeforeSearch) continue;

    RemoteHub remote = FindRemoteHubWithContext(no_cancel, run.env);
    if (quit.Done()) return;
    if (!remote.others.empty() && !told) {
      WarnMultipleHubs(run.env, remote.choice.addr, remote.others);
      told = true;
    }
    if (!remote.found || remote.choice.addr == addr) continue;
    const std::string found = remote.choice.addr;
    const std::optional<HubInfo> found_info = run.env.probe_hub(no_cancel, found);
    if (quit.Done()) return;
    if (found_info && !expected_name.empty() && found_info->hub_name == expected_name) {
      log::Printf("被控版：總機 %s 連不上，在 %s 找到它，重新啟動以接上", addr, found);
      CommitRestart(run, [&](TrayLifecycle& lifecycle) { lifecycle.RejoinVerified(found); });
      return;
    }
    log::Printf("被控版：總機 %s 連不上；%s 有一台「%s」，但不是原本的「%s」，不轉過去", addr, found,
                found_info ? found_info->hub_name : std::string(), expected_name);
  }
}

TrayRunEnd FinishTrayRun(TrayRun& run, const std::function<void()>& close_control,
                         const std::function<void(const Error&)>& fail) {
  TrayRunEnd end;
  const TrayLifecycle::Outcome outcome = run.coordination.lifecycle.Result();
  if (outcome.stopped || !outcome.restart) return end;
  const std::string& data_dir = run.options.data_dir;

  // Saved first: whatever fails later, the next start uses the new hub.
  const DesktopConfig saved = ReadDesktopConfig(data_dir);
  if (Error err = WriteDesktopConfig(data_dir, *outcome.restart, saved.advertise)) {
    fail(Errorf("無法儲存總機設定：%w", err));
    return end;
  }
  if (Error err = StopManagedWith(run.env, data_dir)) {
    fail(Errorf("切換總機前無法停止舊行程：%w", err));
    return end;
  }
  // The replacement must not find the old local hub still answering.
  if (run.choice.local) WaitHubDownWithContext(Context::Background(), run.choice.console, kHubDownLimit, run.env);

  // A stop that came in meanwhile (the stop command writes the marker
  // before anything else) wins over the replacement.
  Result<bool> stop_requested = DesktopStopRequested(data_dir);
  if (!stop_requested.ok()) {
    log::Printf("檢查停止要求失敗；為避免錯誤重啟，取消 replacement：%v", stop_requested.error());
    return end;
  }
  if (*stop_requested) {
    log::Print("停止要求優先於已排定的 Hub replacement");
    return end;
  }
  if (Error err = ReleaseDesktopPID(data_dir)) {
    log::Printf("replacement 前無法移除舊 Desktop PID 檔：%v", err);
    return end;
  }
  end.pid_released = true;
  close_control();
  if (Error err = run.env.start_replacement(data_dir, run.coordination.lifecycle.RejoinAddr())) {
    log::Printf("總機設定已儲存，但無法重新啟動 Lumenvale：%v", err);
    // This process ends next, and a notification would end with it: the
    // box waits for the user. Hub and node are stopped and the PID file
    // and the control port are free, so a log-on or a double-click starts
    // Lumenvale afresh with the saved hub.
    run.env.show_message("Lumenvale 無法重新啟動", err.message());
  }
  return end;
}

std::vector<std::string> ReplacementArgs(std::string_view data_dir, std::string_view rejoin, std::string_view edition) {
  std::vector<std::string> args = {"-data-dir", std::string(data_dir), "-no-browser", "-replace"};
  if (!rejoin.empty()) {
    args.emplace_back("-rejoin");
    args.emplace_back(rejoin);
  }
  // An edition given on the command line (the installer's log-on entry
  // gives one) must survive the restart: without it a teacher's computer
  // would come back as a client.
  if (!edition.empty() && edition != kDefaultEdition) {
    args.emplace_back("-edition");
    args.emplace_back(edition);
  }
  return args;
}

std::vector<std::string> ReplacementEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  kept.reserve(environment.size());
  for (const std::string& entry : environment) {
    if (!entry.starts_with(kHubVariablePrefix)) kept.push_back(entry);
  }
  return kept;
}

Error StartReplacementFrom(std::string_view executable, const std::vector<std::string>& environment,
                           std::string_view data_dir, std::string_view rejoin) {
  proc::Command command;
  command.program = std::string(executable);
  command.args = ReplacementArgs(data_dir, rejoin, Edition());
  command.env = ReplacementEnvironment(environment);
  command.dir = path::Dir(executable);
  command.creation_flags = kDetachedCreationFlags;
  command.hide_window = true;
  // Nothing of this process's streams: the replacement outlives it and
  // writes its own log.
  command.stdin_stream = proc::Stdio::Null();
  command.stdout_stream = proc::Stdio::Null();
  command.stderr_stream = proc::Stdio::Null();
  Result<proc::Process> started = proc::Process::Start(command);
  if (!started.ok()) return Errorf("啟動 Lumenvale replacement：%w", started.error());
  // Not waited for: the handle goes, the replacement runs on.
  return Error();
}

Error StartReplacement(std::string_view data_dir, std::string_view rejoin) {
  Result<std::string> self = sys::ExecutablePath();
  if (!self.ok()) return Errorf("解析 Lumenvale Desktop 路徑：%w", self.error());
  return StartReplacementFrom(*self, sys::Environment(), data_dir, rejoin);
}

}  // namespace lv::desktop
