// The launcher's coordination of actions: the small state machines that
// keep the orders of the tray icon, the control port and the launcher's own
// background tasks sound whenever they arrive.
//
//   - A stop always wins over a restart: a restart is committed only under
//     the action gate's lock, never while a stop runs, after one, or while
//     the stop marker exists.
//   - A stop during start-up cancels the start-up at once and waits for the
//     start-up step in progress before it stops anything.
//   - Two stops never run at once: the action gate lets one begin.
//   - Actions raised before the tray runs are queued and replayed in order.
//   - A click that the shell reports several times opens the console once.
//   - A request to close the tray before its window exists is held until
//     the window exists.
//
// All of it is per launcher: the running launcher creates one
// DesktopCoordination and hands its parts to the control port, the tray and
// the start-up. Every operation may be called from any thread.
//
// Lock order: the action gate's lock is held while a restart is committed,
// and the commit takes the lifecycle's and the quit latch's locks inside it.
// No handler is ever called while the dispatch's or the router's lock is
// held. The start-up gate's step lock is held by a step for its whole run;
// a stop takes it only to wait for the step. The managed-stop ownership is
// taken inside the stop operation, never around these locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ticker.h"
#include "desktop/action.h"
#include "desktop/environment.h"
#include "desktop/hubinfo.h"

namespace lv::desktop {

using ActionHandler = std::function<void(Action action)>;

// Serialises start-up steps against a stop. Each step that starts a process
// or claims a file runs through Run; a stop request cancels context() at
// once without waiting for a lock, and Stop then waits for the step in
// progress before it runs the stop operation. Steps that wait or poll watch
// context() and answer kErrStartupCanceledByStop once it is cancelled
// (desktop/startup.h).
class DesktopStartupGate {
 public:
  DesktopStartupGate();
  DesktopStartupGate(const DesktopStartupGate&) = delete;
  DesktopStartupGate& operator=(const DesktopStartupGate&) = delete;

  // Runs `step` unless a stop was requested (then kErrStartupCanceledByStop
  // without running it), holding the step lock for its whole run.
  Error Run(const std::function<Error()>& step) const;
  // Starts a managed program as a step (env.start_managed).
  Error StartManaged(const LauncherEnvironment& env, std::string_view name, std::string_view executable,
                     const std::vector<std::string>& args, std::string_view data_dir) const;

  // Cancels the start-up; never blocks. Only the first request cancels.
  void RequestStop();
  // Requests the stop, waits for the step in progress, then runs
  // `stop_operation` unless an earlier Stop succeeded. A failed operation
  // is answered and may be tried again by a later Stop; a successful one
  // fires StopDone() once.
  Error Stop(const std::function<Error()>& stop_operation);
  // Blocks until a Stop has succeeded.
  void WaitForSuccessfulStop() const;
  // Done once a Stop has succeeded.
  const Context& StopDone() const { return done_.context(); }
  // Cancelled once a stop was requested.
  const Context& context() const { return cancel_.context(); }

 private:
  mutable std::mutex start_mu_;
  std::mutex state_mu_;
  bool succeeded_ = false;  // guarded by state_mu_
  std::atomic<bool> requested_{false};
  CancelSource cancel_;
  CancelSource done_;
};

// The stop marker of the data folder and the stop of the managed programs,
// as the stop protocol and the managed-process control provide them.
struct StopOperations {
  // Writes the stop marker (writeDesktopStopRequest).
  std::function<Error(std::string_view data_dir)> write_stop_request;
  // Whether the stop marker exists (desktopStopRequested).
  std::function<Result<bool>(std::string_view data_dir)> stop_requested;
  // Stops the managed hub and node of the data folder (stopManaged).
  std::function<Error(std::string_view data_dir)> stop_managed;
};

// The outcome of the tray's run, read by the end-of-tray path once the tray
// has closed.
class TrayLifecycle {
 public:
  struct Outcome {
    // The hub setting to restart with; absent for no restart, empty for
    // automatic search.
    std::optional<std::string> restart;
    bool stopped = false;
  };

  void RestartWith(std::string hub);
  // A restart with automatic search that rejoins `addr` first.
  void RejoinVerified(std::string addr);
  void Stop();
  Outcome Result() const;
  std::string RejoinAddr() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> restart_;
  std::string rejoin_;
  bool stopped_ = false;
};

// Lets one stop begin, and commits restarts only while no stop runs or ran.
class TrayActionGate {
 public:
  // Whether a stop may begin now (false while one runs or after one
  // succeeded).
  bool BeginStop();
  void FinishStop(bool succeeded);
  // Runs `commit` (under the gate's lock) and answers true unless a stop
  // runs or succeeded, or the stop marker of `data_dir` exists or cannot be
  // tested. The commit records the restart and asks the tray to quit.
  bool CommitTrayRestart(std::string_view data_dir, const StopOperations& ops, const std::function<void()>& commit);

 private:
  std::mutex mu_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// Holds a request to close the tray until its window exists.
class TrayQuitLatch {
 public:
  using Window = uintptr_t;  // the tray window's handle, 0 for none
  using PostClose = std::function<void(Window window)>;

  // The tray window exists: answers whether a close was requested before
  // (the tray then closes itself right after it showed the icon).
  bool Publish(Window window);
  // Closes the window through `post` (called under the latch's lock), or
  // holds the request while there is no window.
  void Request(const PostClose& post);
  // The window `window` is gone.
  void Clear(Window window);

 private:
  std::mutex mu_;
  Window window_ = 0;
  bool pending_ = false;
};

// Hands tray actions to the launcher's action handler: queued in arrival
// order until a handler is installed, then handed over at once. Open
// requests within 2 seconds of the last accepted one are dropped, since one
// click reaches the icon as several events.
class TrayActionDispatch {
 public:
  static constexpr Clock::duration kOpenDebounce = std::chrono::seconds(2);

  TrayActionDispatch();
  TrayActionDispatch(const TrayActionDispatch&) = delete;
  TrayActionDispatch& operator=(const TrayActionDispatch&) = delete;

  // Installs `handler` and replays the queued actions to it, in order, on
  // the calling thread.
  void SetHandler(ActionHandler handler);
  // Calls the handler on the calling thread, or queues the action.
  void Invoke(Action action) { Invoke(action, Clock::now()); }
  void Invoke(Action action, Clock::time_point now);
  // Invoke on a thread of its own, so that a long action (a stop, a prompt)
  // never blocks the caller (the tray's window thread). The thread keeps
  // what it needs of the dispatch alive by itself.
  void Raise(Action action);
  // Whether an open request at `now` is accepted (and remembered).
  bool ShouldOpenNow(Clock::time_point now);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Where the control port's commands go: during start-up a stop cancels the
// start-up before the command is acknowledged (the prepare hook) and other
// actions queue for the tray; afterwards the launcher's action handler.
class DesktopActionRouter {
 public:
  // Installs the launcher's handler and removes the prepare hook.
  void Set(ActionHandler handler);
  void SetStartup(ActionHandler pre_handler, ActionHandler handler);
  // The control port's hooks: called before the acknowledgement, and
  // after it.
  void PrepareAction(Action action) const;
  void Handle(Action action) const;
  // The hooks in the form the control port takes.
  ActionHandler PrepareHook() const;
  ActionHandler HandleHook() const;

 private:
  mutable std::shared_mutex mu_;
  ActionHandler pre_handler_;
  ActionHandler handler_;
};

// The per-run coordination objects of the running launcher.
struct DesktopCoordination {
  TrayLifecycle lifecycle;
  TrayActionGate action_gate;
  DesktopStartupGate startup_gate;
  DesktopActionRouter router;
  TrayActionDispatch dispatch;
  TrayQuitLatch quit;
};

// The stop of the tray's Stop action: stop marker, managed programs, and the
// lifecycle marked stopped.
Error PrepareTrayStop(std::string_view data_dir, TrayLifecycle& lifecycle, const StopOperations& ops);

// Installs the router's start-up pair: a stop cancels the start-up at once
// (before the control port acknowledges it), then runs through the start-up
// gate and, once it succeeded, asks the tray to quit; every other action
// queues for the tray. `notify` tells the user of a failed stop. Everything
// given must outlive the router's use.
void ConfigureDesktopStartupStop(DesktopCoordination& coordination, std::string data_dir, StopOperations ops,
                                 std::function<void()> request_quit,
                                 std::function<void(std::string_view title, std::string_view text)> notify);

// The information the tray shows (a plain value).
struct TrayState {
  std::string local_name;       // this computer's display name
  std::string hub_name;         // the hub's display name
  std::string connection_addr;  // host:port this computer connects to
  std::string advertised_addr;  // the address the hub announces for itself
  std::string console;          // the console's web address
  std::string version;          // carried, not displayed
  bool local_hub = false;       // the hub runs on this computer
  bool hub_online = false;      // the last probe of the hub succeeded

  friend bool operator==(const TrayState&, const TrayState&) = default;
};

// `state` after a probe of its hub: online or not, and the names the hub
// reported (a failed probe keeps the last known ones).
TrayState UpdatedTrayState(TrayState state, const std::optional<HubInfo>& info);

// Every `interval` on the schedule of `clock` until `done`: probes the hub
// of the state (when it has
// an address) and publishes the updated state, carried from tick to tick.
// Blocks; the launcher runs it on a thread of its own.
inline constexpr Clock::duration kTrayRefreshInterval = std::chrono::seconds(4);
void RefreshTrayStatus(const Context& done, TrayState state, const LauncherEnvironment& env,
                       const std::function<void(const TrayState&)>& publish,
                       Clock::duration interval = kTrayRefreshInterval, const LoopClock& clock = {});

}  // namespace lv::desktop
