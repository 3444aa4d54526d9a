#include "desktop/launch.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "desktop/choice.h"
#include "desktop/coordination.h"
#include "desktop/edition.h"
#include "desktop/instance_files.h"
#include "desktop/orchestrate.h"
#include "desktop/settings.h"
#include "desktop/startup.h"
#include "desktop/status.h"
#include "desktop/tray_actions.h"

namespace lv::desktop {
namespace {

// Tray actions run on threads of their own (a click, a menu choice) or on
// a control connection's, and may still run when the tray has ended. The
// end waits for them a little and then shuts the door: an action that
// arrives or is still queued after that does nothing, so that no action
// touches the run's state once it is freed.
class ActionsInFlight {
 public:
  // Whether the action may run; Leave must follow when it may.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }
  // Waits up to `limit` for the running actions, then refuses new ones.
  // The number still running.
  int Close(Clock::duration limit) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [&] { return running_ == 0; });
    closed_ = true;
    return running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A second launch: the running launcher gets the wish. A new hub on the
// command line is saved first and the launcher reloads it (when it cannot
// be saved, the reload would bring back the old hub: the user is told and
// nothing restarts); otherwise it opens its console, or, when the port's
// holder does not answer as a launcher, the console the last launcher
// recorded opens in the browser.
void HandOver(const LauncherEnvironment& env, Options o, std::string_view control_addr) {
  if (!TrimSpace(o.hub).empty()) {
    if (Error err = ResolveHubSettings(o)) {
      FailStartup(env, Errorf("無法儲存新的總機設定，現有 Lumenvale 維持原本的總機：%w", err));
      return;
    }
    auto [owned, err] = env.send_desktop_command_with_ownership(control_addr, "reload");
    if (err) FailStartup(env, Errorf("總機設定已儲存，但現有 Lumenvale 無法重新載入：%w", err));
    return;
  }
  auto [owned, err] = env.send_desktop_command_with_ownership(control_addr, "open");
  if (!err) return;
  if (const std::string console = StatusConsole(o.data_dir); !console.empty()) {
    (void)env.open_browser(console);
    return;
  }
  FailStartup(env, Errorf("本機控制埠 %s 已被占用，但對方不是可辨識的 Lumenvale：%w", control_addr, err));
}

// What the start-up found, for the status file, the user and the tray.
struct Findings {
  std::string ffmpeg;
  HubChoice choice;
  NodeStartup node;
  HubInfo info;  // hub_name defaulted to the address
  bool hub_online = false;
  // The name the hub reported itself when its probe answered, else "": the
  // name a followed hub must answer under elsewhere.
  std::string reported_name;
  std::string local_name;
  bool local_hub = false;
};

// The running launcher of one launch: owns the control port from its
// construction to its end.
class LaunchRun {
 public:
  LaunchRun(const LauncherEnvironment& env, Options o, const LaunchSettings& settings, net::TcpListener listener)
      : env_(env),
        o_(std::move(o)),
        settings_(settings),
        listener_(std::move(listener)),
        tray_(coordination_.dispatch, coordination_.quit, settings.menu) {}
  LaunchRun(const LaunchRun&) = delete;
  LaunchRun& operator=(const LaunchRun&) = delete;

  // Whether tray actions were still running at the end: then the run's
  // state must outlive this object's owner (see RunDesktopLaunch).
  bool Run() {
    ConfigureDesktopStartupStop(
        coordination_, o_.data_dir, TrayStopOperations(env_), [this] { tray_.RequestQuit(); }, env_.notify);
    server_ = std::thread([this] {
      ServeDesktopInstanceWithHooks(listener_, coordination_.router.PrepareHook(), coordination_.router.HandleHook());
    });
    StartUpAndRunTray();
    return WayOut();
  }

 private:
  DesktopStartupGate& Gate() { return coordination_.startup_gate; }
  void Fail(const Error& err) const { FailStartup(env_, err); }

  // Whether the start-up goes on after a step's error: a stop cancelled it
  // (the launch then waits until the stop finished), or the step failed
  // (reported).
  bool Proceed(const Error& err) {
    if (!err) return true;
    if (Is(err, kErrStartupCanceledByStop)) {
      Gate().WaitForSuccessfulStop();
    } else {
      Fail(err);
    }
    return false;
  }

  void StartUpAndRunTray() {
    if (!ClaimInstanceFiles() || !SettleEdition()) return;
    std::optional<Findings> found = StartPrograms();
    if (!found) return;
    // A start-up step like the others: once a stop came, nothing more is
    // written, told or opened for the programs it stopped. The box about
    // a console that did not open waits for the user outside the step, so
    // that a stop does not wait for the user.
    Error unopened;
    if (!Proceed(Gate().Run([&] {
          unopened = Report(*found);
          return Error();
        }))) {
      return;
    }
    if (unopened) Fail(unopened);
    RunTray(*found);
  }

  // The stop marker of an earlier stop is cleared (a replacement leaves it,
  // so that a stop requested during a restart wins) and the PID file
  // claimed.
  bool ClaimInstanceFiles() {
    if (!o_.replace && !Proceed(Gate().Run([&] { return ClearDesktopStopRequest(o_.data_dir); }))) return false;
    Error err = Gate().Run([&] { return ClaimDesktopPID(env_, o_.data_dir); });
    if (err && o_.replace && !Is(err, kErrStartupCanceledByStop)) {
      log::Printf("replacement 無法取得 Desktop PID ownership：%v", err);
      return false;
    }
    if (!Proceed(err)) return false;
    pid_owned_ = true;
    return true;
  }

  bool SettleEdition() {
    if (!o_.edition.empty()) SetEdition(o_.edition);
    if (const std::string edition = Edition(); !ValidEdition(edition)) {
      Fail(Errorf("不認得的版本 %q（只有 controller 與 client）", edition));
      return false;
    }
    return true;
  }

  // The hub, the node and what the hub says of itself; nothing when the
  // start-up ended here.
  std::optional<Findings> StartPrograms() {
    (void)ResolveHubSettings(o_);  // a reminder only: this run has the settings
    Findings found;
    found.ffmpeg = env_.find_ffmpeg();
    const Context& ctx = Gate().context();
    Result<HubChoice> chosen = ChooseHubWithStartup(ctx, &Gate(), o_, env_);
    if (!chosen.ok()) {
      Proceed(chosen.error());
      return std::nullopt;
    }
    found.choice = std::move(*chosen);
    const HubChoice& choice = found.choice;
    if (!choice.searching) {
      found.node = EnsureNodeWithStartup(ctx, &Gate(), o_.data_dir, found.ffmpeg, choice.addr, choice.console, env_);
    }
    if (ctx.Done()) {
      Gate().WaitForSuccessfulStop();
      return std::nullopt;
    }
    if (found.node.error) log::Printf("Node 啟動提醒：%v", found.node.error);

    if (choice.searching) {
      found.info.hub_name = kSearchingHubName;
    } else if (std::optional<HubInfo> probed = env_.probe_hub(Context::Background(), choice.addr)) {
      found.info = std::move(*probed);
      found.hub_online = true;
      found.reported_name = found.info.hub_name;
    }
    found.local_name = env_.local_computer_name();
    if (found.info.hub_name.empty()) found.info.hub_name = choice.addr;
    found.local_hub = choice.local || (!choice.addr.empty() && env_.local_address(choice.addr));
    return found;
  }

  // The status file, at most one notification, and the console; the
  // console's failure to open.
  Error Report(const Findings& found) {
    const HubChoice& choice = found.choice;
    (void)WriteStatus(o_.data_dir, found.ffmpeg, found.local_name, found.hub_online, found.node.online,
                      StatusSnapshot{choice, found.info, found.node.error});
    if (choice.searching) return Error();
    if (found.ffmpeg.empty()) {
      env_.notify("Lumenvale 需要 FFmpeg",
                  "中控台已啟動，但這台電腦尚未找到 FFmpeg，因此目前只能當接收端。安裝 FFmpeg "
                  "後再開一次 Lumenvale，即可擷取本機畫面。");
    } else if (found.node.error && choice.local) {
      env_.notify("Lumenvale Node 尚未上線",
                  "Hub 已啟動，但桌面來源尚未連線。請在中控台查看裝置狀態；詳細紀錄位於 Lumenvale 資料夾。");
    } else if (found.node.error) {
      env_.notify("Lumenvale 正在等待指定的中控台",
                  "這台電腦會持續連線你指定的 Hub，不會另開一個本機 Hub。請確認 Hub 電腦已開機且網路可達。");
    }
    if (o_.no_browser) return Error();
    if (Error err = env_.open_console(ConsoleOpenURL(choice.console))) {
      return Errorf("中控台已啟動，但無法自動開啟瀏覽器：%w\n請手動開啟 %s", err, choice.console);
    }
    return Error();
  }

  TrayState InitialTrayState(const Findings& found) const {
    TrayState state;
    state.local_name = found.local_name;
    state.hub_name = found.info.hub_name;
    state.connection_addr = found.choice.addr;
    state.advertised_addr = found.info.hub_addr;
    state.console = found.choice.console;
    state.version = std::string(kVersion) + (IsControllerEdition() ? "（中控版）" : "（被控版）");
    state.local_hub = found.local_hub;
    state.hub_online = found.hub_online;
    return state;
  }

  // The background tasks, the action handler, the tray, and the end of
  // the tray's run.
  void RunTray(const Findings& found) {
    const TrayState state = InitialTrayState(found);
    const HubChoice& choice = found.choice;
    tray_run_.emplace(TrayRun{coordination_, env_, o_, choice, [this] { tray_.RequestQuit(); }, quit_.context()});
    TrayRun* run = &*tray_run_;

    tasks_.emplace_back([this, state] {
      RefreshTrayStatus(quit_.context(), state, env_, [this](const TrayState& fresh) { tray_.Update(fresh); });
    });
    if (choice.searching) {
      tasks_.emplace_back([this, run] { RunHubSearch(*run, quit_.context()); });
    } else if (!choice.local && o_.hub.empty() && !choice.addr.empty() && !found.local_hub) {
      tasks_.emplace_back([this, run, addr = choice.addr, name = found.reported_name] {
        RunFollowedHubWatchdog(*run, quit_.context(), addr, name);
      });
    }

    ActionHandler handler = [actions = actions_, run](Action action) {
      if (!actions->Enter()) return;
      HandleTrayAction(*run, action);
      actions->Leave();
    };
    if (!Proceed(Gate().Run([&] {
          coordination_.router.Set(handler);
          return Error();
        }))) {
      return;
    }
    if (Error err = tray_.Run(handler, state)) {
      Fail(err);
      return;
    }
    const TrayRunEnd end = FinishTrayRun(
        *run, [this] { listener_.Close(); }, [this](const Error& err) { Fail(err); });
    if (end.pid_released) pid_owned_ = false;
  }

  bool WayOut() {
    quit_.Cancel();
    for (std::thread& task : tasks_) task.join();
    if (pid_owned_) {
      if (Error err = ReleaseDesktopPID(o_.data_dir)) log::Printf("移除 Desktop PID 檔失敗：%v", err);
      pid_owned_ = false;
    }
    listener_.Close();
    server_.join();
    if (const int running = actions_->Close(settings_.action_drain); running > 0) {
      log::Printf("結束時仍有 %d 個圖示動作未完成", running);
      return true;
    }
    return false;
  }

  const LauncherEnvironment& env_;
  Options o_;
  const LaunchSettings& settings_;
  net::TcpListener listener_;
  DesktopCoordination coordination_;
  Tray tray_;
  std::thread server_;
  bool pid_owned_ = false;
  // Closed on the way out: every background task ends with it.
  CancelSource quit_;
  std::vector<std::thread> tasks_;
  std::optional<TrayRun> tray_run_;
  std::shared_ptr<ActionsInFlight> actions_ = std::make_shared<ActionsInFlight>();
};

}  // namespace

void FailStartup(const LauncherEnvironment& env, const Error& err) {
  log::Printf("錯誤：%v", err);
  env.show_message("Lumenvale 無法啟動", err.message());
}

void RunDesktopLaunch(const LauncherEnvironment& env, Options o, const LaunchSettings& settings) {
  auto acquire = [&settings](bool wait) {
    return AcquireDesktopInstanceAt(settings.control_addr, wait, kDesktopAcquireLimit);
  };
  Result<DesktopLaunch> launch = AcquireDesktopLaunch(o.data_dir, o.replace, acquire);
  if (!launch.ok()) {
    if (o.replace) {
      log::Printf("replacement 取得控制埠失敗：%v", launch.error());
    } else {
      FailStartup(env, launch.error());
    }
    return;
  }
  if (launch->stop_requested) {
    log::Printf("已收到停止要求；取消待執行的 Lumenvale replacement");
    return;
  }
  if (!launch->listener) {
    HandOver(env, std::move(o), settings.control_addr);
    return;
  }
  auto run = std::make_unique<LaunchRun>(env, std::move(o), settings, std::move(*launch->listener));
  if (run->Run()) {
    // An action still runs on the run's state: it is left to the end of
    // the process rather than freed under the action.
    (void)run.release();
  }
}

}  // namespace lv::desktop
