// The launcher's ordering rules, as interleavings of fake operations: a stop
// wins over a restart, a stop during start-up cancels it and waits for the
// step in progress, two stops never run at once, early actions are queued
// in order, a repeated click opens once, and a close before the window
// exists is held. Also run under ThreadSanitizer.
#include "desktop/coordination.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "desktop/startup.h"
#include "support/fake_clock.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kLimit = 20s;  // for what must happen
// How long a thing that must not happen is given to happen anyway: the
// faults it catches (a lock not held) show at once on an idle machine.
constexpr Clock::duration kGrace = 30ms;

// What happened, in order, from any thread.
class EventLog {
 public:
  // Every waiter is woken, as waiters may be waiting for different events and each must test its
  // own.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // The whole history is searched, so an event added before the call counts at once. The answer is
  // false when the limit passes. Tests use that both ways: with kLimit for an event that must
  // come, with kGrace for one that must not.
  bool WaitFor(const std::string& event, Clock::duration limit = kLimit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return std::ranges::count(events_, event) > 0; });
  }
  // A copy is returned, so a caller can compare it while other threads go on adding.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count(const std::string& event) {
    std::lock_guard lock(mu_);
    return std::ranges::count(events_, event);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// For conditions that no event announces. `done` runs on the calling thread with no lock held, so
// it must do its own locking. It is tested before the deadline is, so it runs at least once.
bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = kLimit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A fake operation that holds until the test lets it go.
class Hold {
 public:
  // The cancelled state stays, so this is a latch that opens once: a Release() before the Wait()
  // is not lost, and later waits pass straight through. The limit turns a forgotten release into a
  // failed expectation instead of a hang.
  void Wait() { EXPECT_TRUE(release_.context().WaitFor(kLimit)) << "never released"; }
  void Release() { release_.Cancel(); }

 private:
  CancelSource release_;
};

// The stop marker and the managed programs, as fakes that log.
struct FakeStop {
  explicit FakeStop(EventLog& events) : log(events) {}

  // Held by reference, so the log must be declared before this object and outlive it.
  EventLog& log;
  std::mutex mu;
  // Set by write_stop_request and read back by stop_requested. Nothing here clears it, so a stop
  // that fails after writing it leaves it standing.
  bool marker = false;
  bool marker_unreadable = false;
  std::vector<Error> managed_results;  // answered in turn; success after
  // Runs inside stop_managed, after its event is logged and before its result is chosen. A test
  // can block here to keep a stop in progress.
  std::function<void()> while_stopping_managed;

  // The operations hold a pointer to this fake, not a copy of its state: a field changed after
  // Ops() still takes effect, and the fake must outlive every copy of the result. A test may also
  // replace single operations in the returned struct.
  StopOperations Ops() {
    StopOperations ops;
    ops.write_stop_request = [this](std::string_view) {
      std::lock_guard lock(mu);
      marker = true;
      log.Add("marker");
      return Error();
    };
    ops.stop_requested = [this](std::string_view) -> Result<bool> {
      std::lock_guard lock(mu);
      // An error is a third answer beside true and false. Callers must decide what an unknown
      // marker means, and the gate's table below has a case for it.
      if (marker_unreadable) return NewError("marker unreadable");
      return marker;
    };
    ops.stop_managed = [this](std::string_view data_dir) {
      EXPECT_EQ(data_dir, "data");
      log.Add("stop-managed");
      // Called before `mu` is taken. A hook that blocks under the lock would also block the marker
      // operations of any other thread.
      if (while_stopping_managed) while_stopping_managed();
      std::lock_guard lock(mu);
      if (managed_results.empty()) return Error();
      Error err = managed_results.front();
      managed_results.erase(managed_results.begin());
      return err;
    };
    return ops;
  }
};

// The log lines of the launcher, collected.
class LogCapture {
 public:
  LogCapture() {
    // The sink is global to the process and points at this object. The destructor therefore
    // configures logging again without it, or later log lines would be written into a destroyed
    // object.
    log::Configure(log::DesktopStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_ += line;
    });
  }
  ~LogCapture() { log::Configure(log::DesktopStyle()); }
  std::string All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

// A launcher in start-up: the router's start-up pair over fakes.
struct StartupFixture {
  // The order of these three members matters. `stop` binds a reference to `log`, and the callbacks
  // installed in `c` use both, so `c` is built last and destroyed first.
  EventLog log;
  FakeStop stop{log};
  DesktopCoordination c;

  StartupFixture() {
    // Quitting and notifying become log entries, so their place among the other events can be
    // compared exactly.
    ConfigureDesktopStartupStop(
        c, "data", stop.Ops(), [this] { log.Add("quit"); },
        [this](std::string_view title, std::string_view text) {
          log.Add("notify " + std::string(title) + ": " + std::string(text));
        });
  }

  // As the control port does: the prepare hook before the acknowledgement,
  // the handle hook after it.
  void ControlStop() {
    // Preparing a stop cancels the start-up but does not wait for a running step, which is why
    // "ack" can be logged while a step is still held. Handle() then waits for that step and
    // carries out the stop.
    c.router.PrepareAction(Action::kStop);
    log.Add("ack");
    c.router.Handle(Action::kStop);
    log.Add("handled");
  }
};

// The index is the order in which the tests run the steps. Only "start-hub" takes a different path
// in RunStep; the other names are labels for the log.
const std::vector<std::string> kStartupSteps = {"clear-marker", "claim-pid", "start-hub", "start-node",
                                                "install-handler"};

// Runs start-up step `i` through the gate; "start-hub" goes through the
// gate's own StartManaged. `during` runs inside the step.
Error RunStep(StartupFixture& f, size_t i, const std::function<void()>& during) {
  const std::string& name = kStartupSteps[i];
  // Shared by both paths, so each step logs the same pair of events. "begin" comes before
  // `during`, so whoever sees it knows that the gate has let the step in. A refused step logs
  // neither.
  auto body = [&] {
    f.log.Add("begin " + name);
    if (during) during();
    f.log.Add("end " + name);
    return Error();
  };
  if (name != "start-hub") return f.c.startup_gate.Run(body);
  LauncherEnvironment env;
  // Stands in for the real program start. It checks that the gate passes each argument on
  // unchanged, then runs the body while the gate still counts the step as running.
  env.start_managed = [&](std::string_view managed, std::string_view executable, const std::vector<std::string>& args,
                          std::string_view data_dir) {
    EXPECT_EQ(managed, "hub");
    EXPECT_EQ(executable, "lumenvale-hub.exe");
    EXPECT_EQ(args, std::vector<std::string>{"-x"});
    EXPECT_EQ(data_dir, "data");
    return body();
  };
  return f.c.startup_gate.StartManaged(env, "hub", "lumenvale-hub.exe", {"-x"}, "data");
}

// One round per step. The step at `at` is held open while a stop arrives on a second thread, as a
// control connection would bring it.
TEST(StartupStopTest, AStopDuringEachStepCancelsTheStartupWaitsForTheStepAndWins) {
  for (size_t at = 0; at < kStartupSteps.size(); ++at) {
    const std::string& step = kStartupSteps[at];
    SCOPED_TRACE(step);
    StartupFixture f;
    Hold hold;
    bool stop_saw_step_end = false;
    // Evaluated at the moment the managed programs are stopped. A count of 1 shows that the step
    // had ended by then, not merely by the end of the test.
    f.stop.while_stopping_managed = [&] { stop_saw_step_end = f.log.Count("end " + step) == 1; };

    // Written by the start-up thread and read only after its join, so it needs no lock.
    std::vector<Error> results(kStartupSteps.size());
    std::thread startup([&] {
      // Every step is tried, to see each later one refused.
      for (size_t i = 0; i < kStartupSteps.size(); ++i) {
        results[i] = RunStep(f, i, i == at ? std::function<void()>([&] { hold.Wait(); }) : nullptr);
      }
    });
    // The stop must not start earlier: it could cancel the start-up before the step entered the
    // gate, and the step would then be refused instead of waited for.
    ASSERT_TRUE(f.log.WaitFor("begin " + step));
    std::thread connection([&] { f.ControlStop(); });
    // The acknowledgement does not wait for the step, and the start-up is
    // cancelled by then.
    ASSERT_TRUE(f.log.WaitFor("ack"));
    EXPECT_TRUE(f.c.startup_gate.context().Done());
    EXPECT_FALSE(f.log.WaitFor("stop-managed", kGrace)) << "the stop did not wait for the step";
    // Released before the joins, because the connection waits for the step and the step waits for
    // this.
    hold.Release();
    connection.join();
    startup.join();

    std::vector<std::string> expected;
    for (size_t i = 0; i < at; ++i) {
      expected.push_back("begin " + kStartupSteps[i]);
      expected.push_back("end " + kStartupSteps[i]);
    }
    // For "start-hub", index 2, the two earlier steps give four events and these seven follow,
    // eleven in all. The marker comes after the end of the step, so the stop writes nothing while
    // a step runs.
    expected.insert(expected.end(),
                    {"begin " + step, "ack", "end " + step, "marker", "stop-managed", "quit", "handled"});
    EXPECT_EQ(f.log.Events(), expected);
    EXPECT_TRUE(stop_saw_step_end);
    for (size_t i = 0; i < kStartupSteps.size(); ++i) {
      // The step that was running is not interrupted and keeps its own success. Only the steps
      // after it get the cancellation error.
      if (i <= at) {
        EXPECT_OK(results[i]) << kStartupSteps[i];
      } else {
        EXPECT_EQ(results[i], kErrStartupCanceledByStop) << kStartupSteps[i];
      }
    }
    EXPECT_TRUE(f.c.startup_gate.StopDone().Done());
    EXPECT_TRUE(f.c.lifecycle.Result().stopped);
    EXPECT_FALSE(f.c.action_gate.BeginStop()) << "the stop is final";
  }
}

TEST(StartupStopTest, AStopBetweenStepsRefusesEveryLaterStep) {
  // The bound is inclusive: the last round stops after all the steps have run, when none is left
  // to refuse.
  for (size_t at = 0; at <= kStartupSteps.size(); ++at) {
    SCOPED_TRACE(at);
    StartupFixture f;
    for (size_t i = 0; i < at; ++i) ASSERT_OK(RunStep(f, i, nullptr));
    f.ControlStop();
    // Returns here because ControlStop() has already finished a successful stop on this thread.
    f.c.startup_gate.WaitForSuccessfulStop();
    for (size_t i = at; i < kStartupSteps.size(); ++i) EXPECT_EQ(RunStep(f, i, nullptr), kErrStartupCanceledByStop);
    EXPECT_EQ(f.log.Count("stop-managed"), 1u);
    EXPECT_EQ(f.log.Count("quit"), 1u);
    // With `at` = 2 the steps log four events and the stop five, nine in all. A refused step that
    // ran its body after all would raise the total.
    EXPECT_EQ(f.log.Events().size(), 2 * at + 5);  // the steps, then marker, stop, quit, ack, handled
  }
}

TEST(StartupStopTest, AFailedStopLeavesTheStartupCancelledAndCanBeRepeated) {
  LogCapture logs;
  StartupFixture f;
  // One queued failure: the first stop takes it, and the second finds the list empty and succeeds.
  f.stop.managed_results = {NewError("hub refused")};

  f.ControlStop();
  // The marker is written although the stop then fails, and "quit" is absent: a failed stop tells
  // the user and leaves the launcher running.
  EXPECT_EQ(f.log.Events(),
            (std::vector<std::string>{"ack", "marker", "stop-managed",
                                      "notify Lumenvale 無法停止: 停止 Lumenvale 受管行程：hub refused", "handled"}));
  EXPECT_NE(logs.All().find("啟動期間無法停止 Lumenvale：停止 Lumenvale 受管行程：hub refused"), std::string::npos)
      << logs.All();
  EXPECT_FALSE(f.c.startup_gate.StopDone().Done());
  EXPECT_FALSE(f.c.lifecycle.Result().stopped);
  // The cancellation is not undone by the failure, so no step can start a program between the
  // failed stop and its repetition.
  EXPECT_EQ(f.c.startup_gate.Run([] { return Error(); }), kErrStartupCanceledByStop);

  // A later stop (the stop command, say) runs the operation again.
  f.ControlStop();
  EXPECT_EQ(f.log.Count("stop-managed"), 2u);
  EXPECT_EQ(f.log.Count("quit"), 1u);
  EXPECT_TRUE(f.c.startup_gate.StopDone().Done());
  EXPECT_TRUE(f.c.lifecycle.Result().stopped);

  // Once it succeeded, the gate answers at once.
  EXPECT_OK(f.c.startup_gate.Stop([] { return NewError("must not run"); }));
}

TEST(StartupStopTest, AFailedMarkerIsTheStopsErrorUnchanged) {
  StartupFixture f;
  const Error marker_failure = NewError("寫入 Lumenvale 停止標記：disk full");
  StopOperations ops = f.stop.Ops();
  // Only the marker's operation is replaced. The others still log to the fixture, so the count of
  // "stop-managed" below shows that a failed marker ends the stop before any program is touched.
  ops.write_stop_request = [&](std::string_view) { return marker_failure; };
  TrayLifecycle lifecycle;
  // The error is compared whole. A failure of the managed programs gets a prefix, as the test
  // above shows; this one must arrive without one.
  EXPECT_EQ(PrepareTrayStop("data", lifecycle, ops), marker_failure);
  EXPECT_EQ(f.log.Count("stop-managed"), 0u);
  EXPECT_FALSE(lifecycle.Result().stopped);
}

TEST(StartupStopTest, TwoStopsAtOnceRunOne) {
  StartupFixture f;
  Hold hold;
  f.stop.while_stopping_managed = [&] { hold.Wait(); };
  // The menu's stop and the control port's arrive together.
  std::thread first([&] { f.c.router.Handle(Action::kStop); });
  // Makes sure that the first stop is inside its operation before the second is sent, so it is
  // certain which of the two is refused.
  ASSERT_TRUE(f.log.WaitFor("stop-managed"));
  std::thread second([&] {
    f.c.router.Handle(Action::kStop);
    f.log.Add("second returned");
  });
  // The second returns without effect while the first still runs.
  ASSERT_TRUE(f.log.WaitFor("second returned"));
  // Comes only after the second has returned. Had the second queued behind the first instead, the
  // wait above would have run into its limit.
  hold.Release();
  first.join();
  second.join();
  EXPECT_EQ(f.log.Count("stop-managed"), 1u);
  EXPECT_EQ(f.log.Count("quit"), 1u);
}

TEST(StartupStopTest, OtherActionsQueueForTheTrayAndTheLauncherHandlerReplacesThePair) {
  StartupFixture f;
  std::vector<Action> seen;
  f.c.router.PrepareAction(Action::kOpen);  // the prepare hook acts on a stop only
  f.c.router.Handle(Action::kOpen);
  f.c.router.Handle(Action::kReload);
  EXPECT_FALSE(f.c.startup_gate.context().Done());
  // Installing the handler replays the queue on this thread before it returns, so `seen` can be
  // read on the next line without waiting or locking.
  f.c.dispatch.SetHandler([&](Action action) { seen.push_back(action); });
  EXPECT_EQ(seen, (std::vector<Action>{Action::kOpen, Action::kReload}));

  // From the end of the start-up on, the launcher's handler takes every
  // action straight (a stop included), and nothing prepares.
  f.c.router.Set([&](Action action) { seen.push_back(action); });
  f.c.router.PrepareAction(Action::kStop);
  f.c.router.Handle(Action::kStop);
  f.c.router.Handle(Action::kOpen);
  EXPECT_FALSE(f.c.startup_gate.context().Done());
  EXPECT_EQ(seen, (std::vector<Action>{Action::kOpen, Action::kReload, Action::kStop, Action::kOpen}));
  EXPECT_EQ(f.log.Count("stop-managed"), 0u);

  DesktopActionRouter empty;
  empty.PrepareHook()(Action::kStop);  // nothing installed: nothing happens
  empty.HandleHook()(Action::kStop);
}

// The action gate as a table of event sequences.
enum class Step { kBeginStop, kFinishOk, kFinishFailed, kCommit, kWriteMarker, kMarkerUnreadable };

struct GateCase {
  std::string name;
  // The bool is compared for kBeginStop and kCommit only. For the other steps it is a filler that
  // nothing reads.
  std::vector<std::pair<Step, bool>> steps;  // and what BeginStop or the commit answers
};

TEST(TrayActionGateTest, AStopWinsOverARestart) {
  const std::vector<GateCase> cases = {
      {"a restart while idle is committed", {{Step::kCommit, true}, {Step::kCommit, true}}},
      {"a restart while a stop runs is dropped", {{Step::kBeginStop, true}, {Step::kCommit, false}}},
      {"a restart after a stop succeeded is dropped",
       {{Step::kBeginStop, true}, {Step::kFinishOk, false}, {Step::kCommit, false}}},
      {"a failed stop that wrote its marker still refuses restarts",
       {{Step::kBeginStop, true}, {Step::kWriteMarker, false}, {Step::kFinishFailed, false}, {Step::kCommit, false}}},
      {"a failed stop without a marker returns to idle",
       {{Step::kBeginStop, true}, {Step::kFinishFailed, false}, {Step::kCommit, true}}},
      {"a stop marker from another stop refuses restarts", {{Step::kWriteMarker, false}, {Step::kCommit, false}}},
      {"a marker that cannot be tested refuses restarts", {{Step::kMarkerUnreadable, false}, {Step::kCommit, false}}},
      {"two stops: the second is refused while the first runs", {{Step::kBeginStop, true}, {Step::kBeginStop, false}}},
      {"a stop may be tried again after a failure",
       {{Step::kBeginStop, true}, {Step::kFinishFailed, false}, {Step::kBeginStop, true}}},
      {"no stop after a successful one",
       {{Step::kBeginStop, true}, {Step::kFinishOk, false}, {Step::kBeginStop, false}}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    FakeStop stop(log);
    const StopOperations ops = stop.Ops();
    TrayActionGate gate;
    TrayLifecycle lifecycle;
    int commits = 0;
    int committed = 0;
    for (auto [step, expected] : c.steps) {
      switch (step) {
        case Step::kBeginStop: EXPECT_EQ(gate.BeginStop(), expected); break;
        case Step::kFinishOk: gate.FinishStop(true); break;
        case Step::kFinishFailed: gate.FinishStop(false); break;
        case Step::kWriteMarker: ASSERT_OK(ops.write_stop_request("data")); break;
        // `ops` was made earlier but reads the fake's fields at each call, so the commits that
        // follow see the change.
        case Step::kMarkerUnreadable: stop.marker_unreadable = true; break;
        case Step::kCommit: {
          ++commits;
          // The callback runs only if the gate is idle and the marker is known to be absent. After
          // a failed stop the gate is idle again, so the marker alone decides: with it the commit
          // answers false, without it true.
          const bool ran = gate.CommitTrayRestart("data", ops, [&] {
            ++committed;
            lifecycle.RestartWith("hub-" + std::to_string(commits));
          });
          EXPECT_EQ(ran, expected);
          break;
        }
      }
    }
    const bool any_committed = committed > 0;
    // The restart is recorded inside the callback, so a refused commit must leave the lifecycle
    // without one.
    EXPECT_EQ(lifecycle.Result().restart.has_value(), any_committed);
  }
}

TEST(TrayActionGateTest, AStopWaitsForARestartBeingCommittedAndThenWins) {
  EventLog log;
  FakeStop stop(log);
  const StopOperations ops = stop.Ops();
  DesktopCoordination c;
  Hold hold;
  std::thread restart([&] {
    // The callback runs while the gate is held, so BeginStop() on the other thread blocks until it
    // returns. Without that, a stop could begin between the decision to restart and its recording.
    EXPECT_TRUE(c.action_gate.CommitTrayRestart("data", ops, [&] {
      log.Add("commit");
      hold.Wait();
      c.lifecycle.RestartWith("");
      log.Add("commit end");
    }));
  });
  ASSERT_TRUE(log.WaitFor("commit"));
  std::thread stopper([&] {
    if (!c.action_gate.BeginStop()) return;
    log.Add("stop begins");
    // Logs "marker" and then "stop-managed", both after "stop begins", which places the whole stop
    // behind the commit.
    Error err = PrepareTrayStop("data", c.lifecycle, ops);
    c.action_gate.FinishStop(err.ok());
  });
  EXPECT_FALSE(log.WaitFor("stop begins", kGrace)) << "a stop began inside a commit";
  hold.Release();
  restart.join();
  stopper.join();
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"commit", "commit end", "stop begins", "marker", "stop-managed"}));
  // Both were recorded; the end of the tray reads the stop first.
  const TrayLifecycle::Outcome outcome = c.lifecycle.Result();
  EXPECT_TRUE(outcome.stopped);
  // An empty address is still a restart, unlike nullopt. Code that tests only for an empty string
  // would confuse the two.
  EXPECT_EQ(outcome.restart, std::optional<std::string>(""));
  // And no restart is committed after it.
  EXPECT_FALSE(c.action_gate.CommitTrayRestart("data", ops, [&] { log.Add("late commit"); }));
}

TEST(TrayLifecycleTest, RestartRejoinAndStop) {
  TrayLifecycle lifecycle;
  EXPECT_EQ(lifecycle.Result().restart, std::nullopt);
  EXPECT_FALSE(lifecycle.Result().stopped);
  lifecycle.RestartWith("10.0.0.7:39100");
  EXPECT_EQ(lifecycle.Result().restart, std::optional<std::string>("10.0.0.7:39100"));
  // RestartWith() sets the restart address alone. The rejoin address stays empty until
  // RejoinVerified(), which also replaces the recorded restart address with an empty one.
  EXPECT_EQ(lifecycle.RejoinAddr(), "");
  lifecycle.RejoinVerified("10.0.0.8:39100");
  EXPECT_EQ(lifecycle.Result().restart, std::optional<std::string>(""));
  EXPECT_EQ(lifecycle.RejoinAddr(), "10.0.0.8:39100");
  lifecycle.Stop();
  EXPECT_TRUE(lifecycle.Result().stopped);
}

TEST(TrayQuitLatchTest, ACloseBeforeTheWindowIsHeldUntilItExists) {
  struct Case {
    std::string name;
    std::function<void(TrayQuitLatch& latch, std::vector<TrayQuitLatch::Window>& posted)> run;
  };
  // Stands in for posting a close message to the window. `posted` is captured by reference and
  // must outlive the callback.
  auto post_to = [](std::vector<TrayQuitLatch::Window>& posted) {
    return [&posted](TrayQuitLatch::Window window) { posted.push_back(window); };
  };
  const std::vector<Case> cases = {
      {"held, then answered by the window",
       [&](TrayQuitLatch& latch, std::vector<TrayQuitLatch::Window>& posted) {
         // Two requests before the window exists fold into one held close. Publish() hands it over
         // by answering true once; the callback is not used for it.
         latch.Request(post_to(posted));
         latch.Request(post_to(posted));
         EXPECT_TRUE(posted.empty());
         EXPECT_TRUE(latch.Publish(7));
         EXPECT_FALSE(latch.Publish(7)) << "answered once";
         EXPECT_TRUE(posted.empty()) << "the tray posts its own close";
       }},
      {"posted to an existing window",
       [&](TrayQuitLatch& latch, std::vector<TrayQuitLatch::Window>& posted) {
         EXPECT_FALSE(latch.Publish(7));
         latch.Request(post_to(posted));
         EXPECT_EQ(posted, std::vector<TrayQuitLatch::Window>{7});
       }},
      {"held again once the window is gone",
       [&](TrayQuitLatch& latch, std::vector<TrayQuitLatch::Window>& posted) {
         EXPECT_FALSE(latch.Publish(7));
         // The window number must match the published one. The last case clears 7 while 8 is
         // current, and 8 keeps receiving requests.
         latch.Clear(7);
         latch.Request(post_to(posted));
         EXPECT_TRUE(posted.empty());
         EXPECT_TRUE(latch.Publish(8));
       }},
      {"another window's end leaves the current one",
       [&](TrayQuitLatch& latch, std::vector<TrayQuitLatch::Window>& posted) {
         EXPECT_FALSE(latch.Publish(8));
         latch.Clear(7);
         latch.Request(post_to(posted));
         EXPECT_EQ(posted, std::vector<TrayQuitLatch::Window>{8});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayQuitLatch latch;
    std::vector<TrayQuitLatch::Window> posted;
    c.run(latch, posted);
  }
}

TEST(TrayActionDispatchTest, EarlyActionsAreReplayedInOrderThenHandedOverAtOnce) {
  TrayActionDispatch dispatch;
  std::vector<Action> seen;
  dispatch.Invoke(Action::kReload);
  dispatch.Invoke(Action::kOpen);
  dispatch.Invoke(Action::kSwitchHub);
  dispatch.Invoke(Action::kStop);
  EXPECT_TRUE(seen.empty());
  // The handler compares its own thread with this one, so a replay handed to another thread would
  // fail the test.
  const std::thread::id installer = std::this_thread::get_id();
  dispatch.SetHandler([&](Action action) {
    EXPECT_EQ(std::this_thread::get_id(), installer);
    seen.push_back(action);
  });
  EXPECT_EQ(seen, (std::vector<Action>{Action::kReload, Action::kOpen, Action::kSwitchHub, Action::kStop}));
  dispatch.Invoke(Action::kResumeSearch);
  EXPECT_EQ(seen.back(), Action::kResumeSearch);
  EXPECT_EQ(seen.size(), 5u);
}

TEST(TrayActionDispatchTest, ClicksWithinTwoSecondsOpenOnce) {
  struct Case {
    std::string name;
    std::vector<int> click_ms;
    int opened;
  };
  // In the last case 0 is accepted and 1500 dropped; 2100 is accepted, being 2100 after 0; 3000 is
  // only 900 after 2100 and dropped; 4100 is exactly 2000 after 2100 and accepted, so three open.
  // Dropped clicks do not extend the wait.
  const std::vector<Case> cases = {
      {"five clicks within one second", {0, 200, 400, 600, 800}, 1},
      {"one event per click, as the shell reports several", {0, 0, 0}, 1},
      {"two seconds apart", {0, 2000}, 2},
      {"just under two seconds", {0, 1999}, 1},
      {"measured from the last accepted click", {0, 1500, 2100, 3000, 4100}, 3},
  };
  const Clock::time_point start = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because a dispatch remembers the last open it accepted and every case
    // starts again from the same instant.
    TrayActionDispatch dispatch;
    int opened = 0;
    dispatch.SetHandler([&](Action action) {
      EXPECT_EQ(action, Action::kOpen);
      ++opened;
    });
    // The click times are passed in, so the boundary at 2000 ms is tested exactly and without
    // sleeping.
    for (int ms : c.click_ms) dispatch.Invoke(Action::kOpen, start + std::chrono::milliseconds(ms));
    EXPECT_EQ(opened, c.opened);
    // Only the open is debounced.
    dispatch.SetHandler([&](Action) { ++opened; });
    // Two stops at the same instant both get through, which adds exactly 2 to the count of opens.
    dispatch.Invoke(Action::kStop, start);
    dispatch.Invoke(Action::kStop, start);
    EXPECT_EQ(opened, c.opened + 2);
  }
}

TEST(TrayActionDispatchTest, AnOpenDuringStartUpRunsOnceTheTrayRuns) {
  StartupFixture f;
  // The control port's "open" arrives during start-up, then a double click
  // reaches the queue as two events.
  f.c.router.Handle(Action::kOpen);
  f.c.dispatch.Invoke(Action::kOpen);
  f.c.dispatch.Invoke(Action::kOpen);
  int opened = 0;
  f.c.dispatch.SetHandler([&](Action action) {
    if (action == Action::kOpen) ++opened;
  });
  // Three opens were sent before the handler existed, far less than two seconds apart. The limit
  // on repeated clicks therefore covers queued actions too.
  EXPECT_EQ(opened, 1);
}

TEST(TrayActionDispatchTest, RaisedActionsRunOnThreadsOfTheirOwn) {
  EventLog log;
  // Raised actions can run the handler on several threads at once, so the set needs a lock. It is
  // let go before the hold; otherwise the waiting stop would block the resumes.
  std::mutex mu;
  std::set<std::thread::id> threads;
  TrayActionDispatch dispatch;
  Hold hold;
  dispatch.SetHandler([&](Action action) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    if (action != Action::kStop) {
      log.Add(action == Action::kSwitchHub ? "switch" : "resume");
      return;
    }
    log.Add("stop begins");
    hold.Wait();  // a long action does not hold up the next one
    log.Add("stop ends");
  });
  dispatch.Raise(Action::kSwitchHub);
  ASSERT_TRUE(log.WaitFor("switch"));
  dispatch.Raise(Action::kStop);
  ASSERT_TRUE(log.WaitFor("stop begins"));
  dispatch.Raise(Action::kResumeSearch);
  dispatch.Raise(Action::kResumeSearch);
  // Both run while the stop still holds.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("resume") == 2; }));
  hold.Release();
  ASSERT_TRUE(log.WaitFor("stop ends"));
  std::lock_guard lock(mu);
  // Checks that the raising thread is absent instead of counting the ids: an id may be used again
  // once its thread has ended, so the size of the set proves nothing.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(TrayStateTest, UpdatedFromAProbe) {
  const TrayState before{"pc-1", "Hub A", "10.0.0.5:39100", "10.0.0.5:39100", "http://10.0.0.5:39100/", "0.6.7",
                         false,  true};
  struct Case {
    std::string name;
    std::optional<HubInfo> info;
    std::string hub_name, advertised;
    bool online;
  };
  const std::vector<Case> cases = {
      {"a failed probe keeps the names", std::nullopt, "Hub A", "10.0.0.5:39100", false},
      {"a hub that reports nothing keeps them too", HubInfo{}, "Hub A", "10.0.0.5:39100", true},
      {"the reported names win", HubInfo{"1", "Hub B", "10.0.0.6:39100", "", ""}, "Hub B", "10.0.0.6:39100", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a copy with three fields replaced, so the comparison below also proves that all
    // the other fields are carried over unchanged.
    TrayState expected = before;
    expected.hub_name = c.hub_name;
    expected.advertised_addr = c.advertised;
    expected.hub_online = c.online;
    EXPECT_EQ(UpdatedTrayState(before, c.info), expected);
  }
}

TEST(RefreshTrayStatusTest, ProbesEachTickAndCarriesTheStateOver) {
  std::vector<std::optional<HubInfo>> answers = {HubInfo{"1", "Hub B", "10.0.0.6:39100", "", ""}, std::nullopt,
                                                 HubInfo{}};
  std::vector<TrayState> published;
  CancelSource done;
  LauncherEnvironment env;
  std::vector<std::string> probed;
  env.probe_hub = [&](const Context& ctx, std::string_view addr) -> std::optional<HubInfo> {
    EXPECT_FALSE(ctx.Done());
    probed.emplace_back(addr);
    // Indexed by the number of probes so far. The publish callback cancels after the third state,
    // which keeps the index inside the list.
    std::optional<HubInfo> answer = answers[probed.size() - 1];
    return answer;
  };
  TrayState start;
  start.hub_name = "10.0.0.5:39100";
  start.connection_addr = "10.0.0.5:39100";
  // Runs on this thread and returns only once `done` is cancelled, here from inside its own
  // publish callback.
  RefreshTrayStatus(
      done.context(), start, env,
      [&](const TrayState& state) {
        published.push_back(state);
        if (published.size() == answers.size()) done.Cancel();
      },
      1ms);
  ASSERT_EQ(published.size(), 3u);
  // The first answer advertises another address, yet the later probes still go to the connection
  // address.
  EXPECT_EQ(probed, std::vector<std::string>(3, "10.0.0.5:39100"));
  EXPECT_TRUE(published[0].hub_online);
  EXPECT_EQ(published[0].hub_name, "Hub B");
  EXPECT_FALSE(published[1].hub_online);
  // The name came from the first probe. Each state is built on the one published before it, not on
  // `start`, or the failure would bring the old name back.
  EXPECT_EQ(published[1].hub_name, "Hub B");
  EXPECT_EQ(published[1].advertised_addr, "10.0.0.6:39100");
  EXPECT_TRUE(published[2].hub_online);
  EXPECT_EQ(published[2].hub_name, "Hub B");
}

TEST(RefreshTrayStatusTest, KeepsItsScheduleHoweverLongAProbeTakes) {
  FakeClock clock;
  CancelSource done;
  LauncherEnvironment env;
  std::vector<Clock::duration> probed_at;
  env.probe_hub = [&](const Context&, std::string_view) -> std::optional<HubInfo> {
    probed_at.push_back(clock.Elapsed());
    // The fake clock moves on during the probe, as if the hub took three seconds to answer.
    clock.Advance(3s);
    return HubInfo{};
  };
  TrayState state;
  state.connection_addr = "10.0.0.5:39100";
  RefreshTrayStatus(
      done.context(), state, env,
      [&](const TrayState&) {
        if (probed_at.size() == 3) done.Cancel();
      },
      4s, clock.Loop());
  // Probes begin at fixed multiples of the four-second interval. Counting the interval from the
  // end of each three-second probe would give 4, 11 and 18 seconds instead.
  EXPECT_EQ(probed_at, (std::vector<Clock::duration>{4s, 8s, 12s}));
}

TEST(RefreshTrayStatusTest, NothingWithoutAnAddressAndNothingAfterTheEnd) {
  LauncherEnvironment env;
  int probes = 0;
  int published = 0;
  env.probe_hub = [&](const Context&, std::string_view) -> std::optional<HubInfo> {
    ++probes;
    return HubInfo{};
  };
  {
    // Searching: no address to probe.
    CancelSource done(Context::Background(), 50ms);
    // No callback will run to cancel this one, so the context's own limit of 50 ms guarantees an
    // end. At an interval of 1 ms that leaves time for many ticks, had any of them probed.
    RefreshTrayStatus(
        done.context(), TrayState{}, env, [&](const TrayState&) { ++published; }, 1ms);
    EXPECT_EQ(probes, 0);
    EXPECT_EQ(published, 0);
  }
  {
    // The end arrives during a probe: the probe's failure is not shown.
    CancelSource done;
    env.probe_hub = [&](const Context& ctx, std::string_view) -> std::optional<HubInfo> {
      ++probes;
      done.Cancel();
      // The probe's context follows `done`, so a probe in progress can notice the end and give up
      // early.
      EXPECT_TRUE(ctx.Done());
      return std::nullopt;
    };
    TrayState state;
    state.connection_addr = "10.0.0.5:39100";
    RefreshTrayStatus(
        done.context(), state, env, [&](const TrayState&) { ++published; }, 1ms);
    // The counter is still 0 after the first block, so 1 means exactly one probe here, and its
    // result was dropped because the end had come before it could be published.
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(published, 0);
  }
}

}  // namespace
}  // namespace lv::desktop
