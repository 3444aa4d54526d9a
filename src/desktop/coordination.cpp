/*
 * Keeps stops, restarts and tray actions in order when they arrive on different threads.
 * Control-port commands go through the router; the start-up pair that ConfigureDesktopStartupStop
 * installs sends a stop through the action gate, the start-up gate and PrepareTrayStop, and hands
 * other actions to the dispatch, which queues them until SetHandler is called. The lifecycle
 * records whether the run ends in a stop or a restart. RefreshTrayStatus stands apart: it polls
 * the hub and publishes what it learns.
 */
#include "desktop/coordination.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "desktop/startup.h"

namespace lv::desktop {

// The start-up gate.

DesktopStartupGate::DesktopStartupGate() = default;

Error DesktopStartupGate::Run(const std::function<Error()>& step) const {
  // The flag is read under the lock, so a step that queued behind another sees a stop requested
  // meanwhile.
  std::lock_guard lock(start_mu_);
  if (requested_.load()) return kErrStartupCanceledByStop;
  return step();
}

Error DesktopStartupGate::StartManaged(const LauncherEnvironment& env, std::string_view name,
                                       std::string_view executable, const std::vector<std::string>& args,
                                       std::string_view data_dir) const {
  return Run([&] { return env.start_managed(name, executable, args, data_dir); });
}

void DesktopStartupGate::RequestStop() {
  bool expected = false;
  // The flag is set before the cancel, so whoever sees context() cancelled also finds further
  // steps refused.
  if (requested_.compare_exchange_strong(expected, true)) cancel_.Cancel();
}

Error DesktopStartupGate::Stop(const std::function<Error()>& stop_operation) {
  RequestStop();
  // Whatever step was running has finished once the lock is ours; no step
  // runs after it, since each sees the request.
  { std::lock_guard wait_for_step(start_mu_); }
  {
    std::lock_guard lock(state_mu_);
    if (succeeded_) return Error();
  }
  // state_mu_ is free while the operation runs, so callers must keep two Stops apart, as the
  // start-up handler does with BeginStop. A failure returns here with succeeded_ still false, but
  // the request stays set and later steps are refused.
  LV_TRY(stop_operation());
  {
    std::lock_guard lock(state_mu_);
    succeeded_ = true;
  }
  done_.Cancel();
  return Error();
}

void DesktopStartupGate::WaitForSuccessfulStop() const { done_.context().Wait(); }

// The lifecycle.

void TrayLifecycle::RestartWith(std::string hub) {
  std::lock_guard lock(mu_);
  restart_ = std::move(hub);
}

void TrayLifecycle::RejoinVerified(std::string addr) {
  std::lock_guard lock(mu_);
  restart_ = std::string();
  rejoin_ = std::move(addr);
}

void TrayLifecycle::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

TrayLifecycle::Outcome TrayLifecycle::Result() const {
  std::lock_guard lock(mu_);
  return Outcome{restart_, stopped_};
}

std::string TrayLifecycle::RejoinAddr() const {
  std::lock_guard lock(mu_);
  return rejoin_;
}

// The action gate.

bool TrayActionGate::BeginStop() {
  std::lock_guard lock(mu_);
  if (stopping_ || stopped_) return false;
  stopping_ = true;
  return true;
}

void TrayActionGate::FinishStop(bool succeeded) {
  std::lock_guard lock(mu_);
  // After a failed stop both flags are false, so BeginStop lets another one try and restarts again
  // depend on the marker alone.
  stopping_ = false;
  if (succeeded) stopped_ = true;
}

bool TrayActionGate::CommitTrayRestart(std::string_view data_dir, const StopOperations& ops,
                                       const std::function<void()>& commit) {
  // Held to the end: a stop cannot begin between the checks and the commit.
  std::lock_guard lock(mu_);
  if (stopping_ || stopped_) return false;
  // A marker that cannot be tested counts as a stop: restarting then could
  // bring back what a stop meant to end.
  Result<bool> requested = ops.stop_requested(data_dir);
  if (!requested.ok() || *requested) return false;
  commit();
  return true;
}

// The quit latch.

bool TrayQuitLatch::Publish(Window window) {
  std::lock_guard lock(mu_);
  window_ = window;
  // The held request is handed over once: a second Publish answers false unless a new Request came
  // while no window was set.
  return std::exchange(pending_, false);
}

void TrayQuitLatch::Request(const PostClose& post) {
  std::lock_guard lock(mu_);
  if (window_ != 0) {
    // Posting under the lock keeps Clear from running between the test and the post. `post` must
    // not call back into the latch, whose mutex is not recursive.
    post(window_);
  } else {
    pending_ = true;
  }
}

void TrayQuitLatch::Clear(Window window) {
  std::lock_guard lock(mu_);
  // A late Clear for an old window leaves a newer one published.
  if (window_ == window) window_ = 0;
}

// The dispatch.

struct TrayActionDispatch::State {
  std::mutex mu;
  ActionHandler handler;        // guarded by mu
  std::vector<Action> pending;  // guarded by mu
  std::mutex open_mu;
  std::optional<Clock::time_point> last_open;  // guarded by open_mu

  bool ShouldOpenNow(Clock::time_point now) {
    std::lock_guard lock(open_mu);
    // After an open accepted at 10 s, one at 11.9 s is dropped and one at 12 s passes. A dropped
    // open does not move last_open, so steady clicking cannot hold opens off for ever.
    if (last_open && now < *last_open + kOpenDebounce) return false;
    last_open = now;
    return true;
  }

  void Invoke(Action action, Clock::time_point now) {
    if (action == Action::kOpen && !ShouldOpenNow(now)) return;
    ActionHandler current;
    {
      std::lock_guard lock(mu);
      if (!handler) {
        pending.push_back(action);
        return;
      }
      current = handler;
    }
    // Called on a copy outside the lock, so the handler may itself call Invoke or SetHandler.
    current(action);
  }
};

TrayActionDispatch::TrayActionDispatch() : state_(std::make_shared<State>()) {}

void TrayActionDispatch::SetHandler(ActionHandler handler) {
  std::vector<Action> replay;
  {
    std::lock_guard lock(state_->mu);
    state_->handler = handler;
    // Installing the handler and emptying the queue under one lock leaves no gap: an action is
    // either in `replay` or finds the handler.
    replay.swap(state_->pending);
  }
  for (Action action : replay) handler(action);
}

void TrayActionDispatch::Invoke(Action action, Clock::time_point now) { state_->Invoke(action, now); }

void TrayActionDispatch::Raise(Action action) {
  // Taken before the thread starts, so the debounce measures when the action was raised, not when
  // the thread got to run.
  const Clock::time_point now = Clock::now();
  try {
    std::thread([state = state_, action, now] { state->Invoke(action, now); }).detach();
  } catch (const std::system_error&) {
    // Short of threads: a late action on this thread beats a lost one.
    state_->Invoke(action, now);
  }
}

bool TrayActionDispatch::ShouldOpenNow(Clock::time_point now) { return state_->ShouldOpenNow(now); }

// The router.

void DesktopActionRouter::Set(ActionHandler handler) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
  pre_handler_ = nullptr;
}

void DesktopActionRouter::SetStartup(ActionHandler pre_handler, ActionHandler handler) {
  std::unique_lock lock(mu_);
  pre_handler_ = std::move(pre_handler);
  handler_ = std::move(handler);
}

void DesktopActionRouter::PrepareAction(Action action) const {
  ActionHandler current;
  {
    std::shared_lock lock(mu_);
    current = pre_handler_;
  }
  if (current) current(action);
}

void DesktopActionRouter::Handle(Action action) const {
  ActionHandler current;
  {
    std::shared_lock lock(mu_);
    current = handler_;
  }
  if (current) current(action);
}

// The hook looks up the pre-handler at each call, so a later Set takes effect without a new hook.
// It captures `this`, so the router must outlive it, and it is not empty even when no pre-handler
// is installed.
ActionHandler DesktopActionRouter::PrepareHook() const {
  return [this](Action action) { PrepareAction(action); };
}

ActionHandler DesktopActionRouter::HandleHook() const {
  return [this](Action action) { Handle(action); };
}

// The stop.

Error PrepareTrayStop(std::string_view data_dir, TrayLifecycle& lifecycle, const StopOperations& ops) {
  // The marker comes first and is left in place when stopping the managed programs fails, so
  // CommitTrayRestart refuses for as long as it exists.
  LV_TRY(ops.write_stop_request(data_dir));
  if (Error err = ops.stop_managed(data_dir)) return Errorf("停止 Lumenvale 受管行程：%w", err);
  lifecycle.Stop();
  return Error();
}

void ConfigureDesktopStartupStop(DesktopCoordination& coordination, std::string data_dir, StopOperations ops,
                                 std::function<void()> request_quit,
                                 std::function<void(std::string_view title, std::string_view text)> notify) {
  DesktopCoordination* c = &coordination;
  auto pre_handler = [c](Action action) {
    if (action == Action::kStop) c->startup_gate.RequestStop();
  };
  auto handler = [c, data_dir = std::move(data_dir), ops = std::move(ops), request_quit = std::move(request_quit),
                  notify = std::move(notify)](Action action) {
    if (action != Action::kStop) {
      c->dispatch.Invoke(action);
      return;
    }
    if (!c->action_gate.BeginStop()) return;
    Error err = c->startup_gate.Stop([&] { return PrepareTrayStop(data_dir, c->lifecycle, ops); });
    // The gate is reopened before `notify`, so a notice that blocks does not hold off another
    // stop.
    c->action_gate.FinishStop(err.ok());
    if (err) {
      log::Printf("啟動期間無法停止 Lumenvale：%v", err);
      notify("Lumenvale 無法停止", err.message());
      return;
    }
    request_quit();
  };
  coordination.router.SetStartup(std::move(pre_handler), std::move(handler));
}

// The refresh.

TrayState UpdatedTrayState(TrayState state, const std::optional<HubInfo>& info) {
  state.hub_online = info.has_value();
  if (info) {
    if (!info->hub_name.empty()) state.hub_name = info->hub_name;
    if (!info->hub_addr.empty()) state.advertised_addr = info->hub_addr;
  }
  return state;
}

void RefreshTrayStatus(const Context& done, TrayState state, const LauncherEnvironment& env,
                       const std::function<void(const TrayState&)>& publish, Clock::duration interval,
                       const LoopClock& clock) {
  Ticker ticker(interval, clock);
  while (ticker.Wait(done)) {
    // Updates do not touch connection_addr, so a state without one just ticks until `done`.
    if (state.connection_addr.empty()) continue;
    std::optional<HubInfo> info = env.probe_hub(done, state.connection_addr);
    // A probe cut short by the end says nothing about the hub.
    if (done.Done()) return;
    state = UpdatedTrayState(std::move(state), info);
    publish(state);
  }
}

}  // namespace lv::desktop
