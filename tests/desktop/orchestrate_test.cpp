/*
 * Tests how the launcher brings up the local hub and node, with each outside operation replaced by
 * a fake in LauncherEnvironment. Both follow one path: ask whether a usable process already
 * answers, otherwise stop the old one under the managed-stop ownership, find the program, start it
 * through the startup step and poll until it is ready. The fakes append "stop" and "start" events
 * in call order, and tests compare that list to see how far a run got. Fixture members set before
 * the call decide what the fakes answer, and a cancelled context must end the run at whichever
 * step it has reached.
 */
#include "desktop/orchestrate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "desktop/coordination.h"
#include "desktop/startup.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

// Every process and network operation is a recorder; what the fakes answer
// is set per test. Nothing here reaches a real process or address.
class OrchestrateTest : public ::testing::Test {
 protected:
  // One call of start_managed, kept whole so that tests can compare the program, the arguments and
  // the data directory.
  struct Start {
    std::string name, executable;
    std::vector<std::string> args;
    std::string data_dir;
  };

  void SetUp() override {
    // The sink captures this fixture and takes the lock for each line, since logging need not come
    // from the test's own thread.
    log::Configure(log::DesktopStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    env_.local_hub_addr = [] { return std::string(kLocalHubAddr); };
    // The hook runs before op, in the place where a real launcher would wait for another owner.
    // owned_ is true just while op runs, which lets the fake stop check that it was called inside.
    env_.with_managed_stop_ownership = [this](const std::function<Error()>& op) {
      if (on_ownership_) on_ownership_();
      owned_ = true;
      Error err = op();
      owned_ = false;
      return err;
    };
    // The event is recorded before the error is returned, so a stop that fails still appears as
    // "stop hub" or "stop node".
    env_.stop_managed_one = [this](std::string_view data_dir, std::string_view name) {
      EXPECT_TRUE(owned_) << "stopped without the managed-stop ownership";
      EXPECT_EQ(data_dir, dir_.path());
      Record("stop " + std::string(name));
      return stop_error_;
    };
    // A failed lookup records no event; it shows as a run whose list ends at the stop.
    env_.managed_executable = [this](std::string_view name) -> Result<std::string> {
      if (lookup_error_) return lookup_error_;
      return "/opt/lv/lumenvale-" + std::string(name);
    };
    // A refusal returns without calling step, so no start is recorded. The helpers below pass a
    // null gate, and this fake insists on it.
    env_.run_startup_step = [this](const DesktopStartupGate* gate, const std::function<Error()>& step) {
      EXPECT_EQ(gate, nullptr);
      if (gate_refuses_) return kErrStartupCanceledByStop;
      return step();
    };
    // on_start_ runs after the start is recorded and before the result is returned, so a test can
    // write node.json at that moment as a started node would.
    env_.start_managed = [this](std::string_view name, std::string_view executable,
                                const std::vector<std::string>& args, std::string_view data_dir) {
      Record("start " + std::string(name));
      starts_.push_back({std::string(name), std::string(executable), args, std::string(data_dir)});
      if (on_start_) on_start_();
      return start_error_;
    };
    // Checks are numbered from 1 and the hook sees the number before the answer is given. With
    // healthy_after_ at 4, checks 1 to 3 say no and check 4 says yes.
    env_.hub_healthy = [this](const Context&, std::string_view base_url) {
      EXPECT_EQ(base_url, "http://127.0.0.1:39100/");
      const int n = ++health_checks_;
      if (on_check_) on_check_(n);
      return healthy_after_ > 0 && n >= healthy_after_;
    };
    // On line means that the id asked for equals online_id_; the count lets tests tell the guard's
    // check before the start from the polls after it.
    env_.node_is_online = [this](const Context&, std::string_view base_url, std::string_view id) {
      EXPECT_EQ(base_url, "http://10.0.0.5:39100/");
      const int n = ++online_checks_;
      if (on_check_) on_check_(n);
      return id == online_id_;
    };
    // An error set by the test takes precedence over node_running_, as a PID file that cannot be
    // read gives no answer at all.
    env_.managed_process_running = [this](std::string_view, std::string_view name) -> Result<bool> {
      EXPECT_EQ(name, "node");
      if (running_error_) return running_error_;
      return node_running_;
    };
    env_.default_advertise = [this] { return best_; };
    env_.host_name = [this] { return host_; };
  }
  // Replaces the sink that captured this fixture, which would otherwise be called with a dangling
  // pointer once the fixture is destroyed.
  void TearDown() override { log::Configure(log::DesktopStyle()); }

  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Matches a part of a line, so the expected text need not include whatever the log style puts
  // around it.
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void WriteNodeConfig(std::string_view content) { ASSERT_OK(fs::WriteFile(NodeConfig(), content)); }
  std::string NodeConfig() const { return path::Join({dir_.path(), "node.json"}); }

  // Runs without a gate and under cancel_. Leaving out waits keeps the defaults of ReadinessWaits;
  // tests that expect a timeout pass a short limit instead.
  Error EnsureHub(std::string_view advertise, const ReadinessWaits& waits = {}) {
    return EnsureHubWithStartup(cancel_.context(), nullptr, dir_.path(), advertise, env_, waits);
  }
  NodeStartup EnsureNode(std::string_view ffmpeg, const ReadinessWaits& waits = {}) {
    return EnsureNodeWithStartup(cancel_.context(), nullptr, dir_.path(), ffmpeg, "10.0.0.5:39100",
                                 "http://10.0.0.5:39100/", env_, waits);
  }

  testing::TempDir dir_;
  // Tests that cancel more than once assign a new source, because a cancelled one stays cancelled
  // for the calls that follow.
  CancelSource cancel_;
  LauncherEnvironment env_;
  // Guards logs_ and events_. starts_ is not covered and is read after the Ensure call has
  // returned.
  std::mutex mu_;
  std::vector<std::string> logs_, events_;
  std::vector<Start> starts_;
  std::atomic<bool> owned_{false};
  // Both hooks may be empty and are tested before each call; a test that reuses the fixture clears
  // on_ownership_ so that a later phase is not cancelled too.
  std::function<void()> on_ownership_, on_start_;
  std::function<void(int)> on_check_;
  Error stop_error_, lookup_error_, start_error_, running_error_;
  bool gate_refuses_ = false;
  std::atomic<int> health_checks_{0}, online_checks_{0};
  int healthy_after_ = 1;  // answers from this check on; 0 never
  std::string online_id_;
  bool node_running_ = false;
  net::IpAddress best_ = net::IpAddress::V4(192, 168, 1, 23);
  std::string host_ = "ROOM-PC7";
};

TEST_F(OrchestrateTest, HubThatAnswersIsUsedAsItIs) {
  EXPECT_OK(EnsureHub(""));
  // One check is enough to accept the hub, and it comes before any stop, so a working hub is not
  // interrupted.
  EXPECT_EQ(health_checks_, 1);
  EXPECT_TRUE(Events().empty());
}

TEST_F(OrchestrateTest, StaleHubIsStoppedThenStartedWithItsCommandLine) {
  // Check 1 fails and leads to the stop and the start, checks 2 and 3 fail during the readiness
  // wait, and check 4 ends it. That is the total of 4 expected below.
  healthy_after_ = 4;
  EXPECT_OK(EnsureHub("192.168.48.10"));
  EXPECT_EQ(Events(), (std::vector<std::string>{"stop hub", "start hub"}));
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].executable, "/opt/lv/lumenvale-hub");
  EXPECT_EQ(starts_[0].data_dir, dir_.path());
  EXPECT_EQ(starts_[0].args,
            (std::vector<std::string>{"-http", ":39100", "-state", dir_.Join("state.json"), "-addr", "192.168.48.10"}));
  EXPECT_EQ(health_checks_, 4);
  // The address was given by the caller, so the message about picking one automatically must not
  // appear.
  EXPECT_FALSE(Logged("未指定 -advertise"));
}

TEST_F(OrchestrateTest, AdvertisedAddress) {
  const auto v4 = net::IpAddress::V4;
  struct Case {
    std::string advertise;
    net::IpAddress best;
    std::string want;  // "" when refused
  };
  const Case cases[] = {
      // The setting is used exactly as given, not checked or normalised.
      {" hub.school:1 ", v4(127, 0, 0, 1), " hub.school:1 "},
      {"", v4(10, 1, 2, 3), "10.1.2.3"},
      {"", v4(127, 0, 0, 1), ""},
      {"", v4(127, 9, 9, 9), ""},
      {"", v4(0, 0, 0, 0), ""},
      {"", *net::IpAddress::Parse("fe80::1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertise + "|" + c.best.ToString());
    best_ = c.best;
    Result<std::string> addr = HubAdvertiseAddr(c.advertise, env_);
    if (c.want.empty()) {
      ASSERT_FALSE(addr.ok());
      EXPECT_EQ(addr.error().message(),
                "目前沒有可用的區網 IPv4，拒絕把本機 Hub 啟動成 127.0.0.1；請等網卡上線或設定 -advertise");
    } else {
      ASSERT_OK(addr);
      EXPECT_EQ(*addr, c.want);
    }
  }
  EXPECT_TRUE(Logged("未指定 -advertise；本次本機 Hub 明確鎖定 10.1.2.3。正式總機建議設定固定 IP／DHCP reservation"));
}

TEST_F(OrchestrateTest, HubWithoutLanAddressStartsNothing) {
  healthy_after_ = 0;
  best_ = net::IpAddress::V4(127, 0, 0, 1);
  Error err = EnsureHub("");
  EXPECT_EQ(err.message(), "目前沒有可用的區網 IPv4，拒絕把本機 Hub 啟動成 127.0.0.1；請等網卡上線或設定 -advertise");
  // The address is chosen after the old hub has been stopped, so a refusal leaves the stop
  // recorded and no start.
  EXPECT_EQ(Events(), std::vector<std::string>{"stop hub"});
}

TEST_F(OrchestrateTest, LockedInAddressIsLoggedAndPassed) {
  // Check 1 fails and check 2 succeeds, which gives exactly one start with the chosen address as
  // its last argument.
  healthy_after_ = 2;
  EXPECT_OK(EnsureHub(""));
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].args.back(), "192.168.1.23");
  EXPECT_TRUE(
      Logged("未指定 -advertise；本次本機 Hub 明確鎖定 192.168.1.23。正式總機建議設定固定 IP／DHCP reservation"));
}

TEST_F(OrchestrateTest, HubFailures) {
  // arrange sets the one fault of a case after the loop has cleared the earlier ones; events shows
  // the last step reached before the error.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string want;
    std::vector<std::string> events;
  };
  const std::string log_path = dir_.Join("hub.log");
  const Case cases[] = {
      {"stale hub cannot be stopped",
       [this] { stop_error_ = NewError("PID 4312 仍在"); },
       "舊 Hub 無法安全停止：PID 4312 仍在",
       {"stop hub"}},
      {"program missing",
       [this] { lookup_error_ = NewError("找不到必要元件 lumenvale-hub.exe；請重新安裝 Lumenvale"); },
       "找不到必要元件 lumenvale-hub.exe；請重新安裝 Lumenvale",
       {"stop hub"}},
      {"start fails",
       [this] { start_error_ = NewError("access denied"); },
       "Hub 啟動失敗：access denied",
       {"stop hub", "start hub"}},
      {"start refused by a stop", [this] { gate_refuses_ = true; }, "Lumenvale startup canceled by Stop", {"stop hub"}},
      {"silent for the whole wait", [] {}, "Hub 沒有在 10 秒內回應；請查看 " + log_path, {"stop hub", "start hub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so an error or a refusal left over from the case before would
    // end the next run at the wrong step.
    stop_error_ = lookup_error_ = start_error_ = Error();
    gate_refuses_ = false;
    healthy_after_ = 0;
    events_.clear();
    c.arrange();
    // The limit is cut to 300 ms to keep the silent case short. The expected text still says ten
    // seconds, so it does not follow the limit passed here.
    Error err = EnsureHub("192.168.48.10", {.limit = 300ms, .hub_poll = 20ms});
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(OrchestrateTest, StartFailureKeepsItsCause) {
  healthy_after_ = 0;
  const Error cause = NewError("cause");
  // The cause sits two levels down, once in this wrapper and once in the hub's own start message,
  // and Is must still find it through both.
  start_error_ = Errorf("wrapped: %w", cause);
  EXPECT_TRUE(Is(EnsureHub("192.168.48.10"), cause));
  // start_error_ is still set, but a refused step never calls start_managed, so the cancellation
  // comes back and not the start failure.
  gate_refuses_ = true;
  EXPECT_TRUE(Is(EnsureHub("192.168.48.10"), kErrStartupCanceledByStop));
}

// A stop during start-up ends each step with the cancelled error, at once
// rather than after the ten seconds (the timeout would answer its own
// text), and starts nothing after it.
TEST_F(OrchestrateTest, HubCancellation) {
  healthy_after_ = 0;
  // Before anything.
  cancel_.Cancel();
  EXPECT_TRUE(Is(EnsureHub("192.168.48.10"), kErrStartupCanceledByStop));
  // The context is looked at before the first health check, so an already cancelled run does not
  // even ask the hub.
  EXPECT_EQ(health_checks_, 0);

  // While waiting for the managed-stop ownership.
  cancel_ = CancelSource();
  // Cancels after the hub was found silent and before the stop is carried out. The context has to
  // be checked again once the ownership is held, or "stop hub" would be recorded.
  on_ownership_ = [this] { cancel_.Cancel(); };
  EXPECT_TRUE(Is(EnsureHub("192.168.48.10"), kErrStartupCanceledByStop));
  EXPECT_TRUE(Events().empty());
  on_ownership_ = nullptr;

  // During the readiness wait (the second check), from another thread
  // while it sleeps.
  cancel_ = CancelSource();
  // The earlier phase already used a check. Counting from zero again makes check 2 the first one
  // after the start.
  health_checks_ = 0;
  std::thread stopper;
  on_check_ = [&](int n) {
    // Check 2 comes once, so the thread is assigned once; assigning over a thread that is still
    // joinable would terminate the process.
    if (n == 2) stopper = std::thread([this] { cancel_.Cancel(); });
  };
  EXPECT_TRUE(Is(EnsureHub("192.168.48.10"), kErrStartupCanceledByStop));
  // The thread must be joined before stopper leaves scope, because destroying a joinable thread
  // terminates the process.
  stopper.join();
  EXPECT_EQ(Events(), (std::vector<std::string>{"stop hub", "start hub"}));
}

// With the launcher's start-up gate: the start runs as one of its steps,
// and once a stop was requested nothing is started.
TEST_F(OrchestrateTest, StartsInsideTheStartupGate) {
  // Puts the real step runner in place of the fake, which accepts no gate other than null.
  env_.run_startup_step = DefaultLauncherEnvironment().run_startup_step;
  healthy_after_ = 2;
  DesktopStartupGate gate;
  EXPECT_OK(EnsureHubWithStartup(gate.context(), &gate, dir_.path(), "192.168.48.10", env_));
  EXPECT_EQ(Events(), (std::vector<std::string>{"stop hub", "start hub"}));

  events_.clear();
  healthy_after_ = 0;
  // The gate refuses the start by itself (the context given here is not
  // the gate's, so nothing else notices the stop).
  gate.RequestStop();
  // The old hub is still stopped, since that step does not go through the gate; the start is what
  // the gate turns down.
  EXPECT_TRUE(Is(EnsureHubWithStartup(cancel_.context(), &gate, dir_.path(), "192.168.48.10", env_),
                 kErrStartupCanceledByStop));
  EXPECT_EQ(Events(), std::vector<std::string>{"stop hub"});
}

TEST_F(OrchestrateTest, NodeOnLineAtThisHubAndRunningHereIsReused) {
  WriteNodeConfig(R"({"id":"n-7f3a","hub":"10.0.0.5:39100","name":"x"})");
  // Reuse needs all three to agree: the id is on line, the configured hub equals the one asked
  // for, and the process runs here. The tests that follow take one away at a time.
  online_id_ = "n-7f3a";
  node_running_ = true;
  NodeStartup got = EnsureNode("/opt/ffmpeg");
  EXPECT_OK(got.error);
  EXPECT_TRUE(got.online);
  EXPECT_TRUE(Events().empty());
}

TEST_F(OrchestrateTest, TwoNodeGuard) {
  WriteNodeConfig(R"({"id":"n-7f3a","hub":"10.0.0.5:39100"})");
  online_id_ = "n-7f3a";
  // The hub reports the node on line while no local process can be confirmed, so a start could
  // give two nodes with one identity. The run ends before the stop as well.
  node_running_ = false;
  NodeStartup got = EnsureNode("");
  EXPECT_FALSE(got.online);
  EXPECT_EQ(got.error.message(),
            "Hub 顯示本機 Node 在線，但找不到可驗證的受管行程；為避免啟動兩份 Node，請先完整停止 Lumenvale 再重開");
  EXPECT_TRUE(Events().empty());

  // Not knowing whether the process runs is treated like the case above, and the reason is handed
  // on unchanged.
  running_error_ = NewError("node PID 檔內容無效");
  got = EnsureNode("");
  EXPECT_FALSE(got.online);
  EXPECT_EQ(got.error.message(), "node PID 檔內容無效");
  EXPECT_TRUE(Events().empty());
}

TEST_F(OrchestrateTest, NodeOfAnotherHubIsReplaced) {
  // On line, but configured for another hub (the hub string must match
  // exactly).
  for (std::string_view hub : {"10.0.0.9:39100", "10.0.0.5", "10.0.0.5:39100 "}) {
    SCOPED_TRACE(hub);
    events_.clear();
    starts_.clear();
    WriteNodeConfig(R"({"id":"n-7f3a","hub":")" + std::string(hub) + R"("})");
    online_id_ = "n-7f3a";
    node_running_ = true;
    NodeStartup got = EnsureNode("C:/ff mpeg/ffmpeg.exe");
    EXPECT_OK(got.error);
    // The old node.json stays in place and its id is on line, so the wait ends as soon as the new
    // process is asked about.
    EXPECT_TRUE(got.online);
    EXPECT_EQ(Events(), (std::vector<std::string>{"stop node", "start node"}));
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_EQ(starts_[0].executable, "/opt/lv/lumenvale-node");
    EXPECT_EQ(starts_[0].args, (std::vector<std::string>{"-config", NodeConfig(), "-hub", "10.0.0.5:39100", "-name",
                                                         "ROOM-PC7", "-ffmpeg", "C:/ff mpeg/ffmpeg.exe"}));
  }
}

TEST_F(OrchestrateTest, NodeCommandLine) {
  struct Case {
    std::string host, ffmpeg;
    std::vector<std::string> tail;  // after "-hub" <addr>
  };
  const Case cases[] = {
      {"ROOM-PC7", "", {"-name", "ROOM-PC7"}},
      {"", "", {"-name", "Lumenvale Desktop"}},
      // The host name is passed as reported: nothing trimmed or cut.
      {" mac.local ", "/usr/bin/ffmpeg", {"-name", " mac.local ", "-ffmpeg", "/usr/bin/ffmpeg"}},
  };
  online_id_ = "n1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    starts_.clear();
    host_ = c.host;
    // With no hub member the file matches no hub, so the node is replaced rather than reused or
    // held back by the two-node guard. Its id is on line, so each case ends quickly.
    WriteNodeConfig(R"({"id":"n1"})");
    NodeStartup got = EnsureNode(c.ffmpeg);
    EXPECT_TRUE(got.online);
    ASSERT_EQ(starts_.size(), 1u);
    // The fixed front part is the same for all cases; the tail differs because -ffmpeg is left out
    // entirely when the path is empty.
    std::vector<std::string> want = {"-config", NodeConfig(), "-hub", "10.0.0.5:39100"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(starts_[0].args, want);
  }
}

TEST_F(OrchestrateTest, NewNodeIsRecognisedOnceItHasWrittenItsIdentity) {
  online_id_ = "n-new";
  // The node writes node.json after its start; the hub sees it a poll
  // later.
  on_start_ = [this] { WriteNodeConfig(R"({"id":"n-new","hub":"10.0.0.5:39100"})"); };
  // Checks 1 and 2 answer no even for the right id, so the wait has to keep polling. The total of
  // 3 shows that it stops at the first yes.
  env_.node_is_online = [this](const Context&, std::string_view, std::string_view id) {
    return ++online_checks_ >= 3 && id == "n-new";
  };
  NodeStartup got = EnsureNode("", {.limit = 10s, .node_poll = 5ms});
  EXPECT_OK(got.error);
  EXPECT_TRUE(got.online);
  EXPECT_EQ(online_checks_, 3);
  EXPECT_EQ(Events(), (std::vector<std::string>{"stop node", "start node"}));
}

TEST_F(OrchestrateTest, NodeFailures) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string want;
    std::vector<std::string> events;
  };
  const std::string log_path = dir_.Join("node.log");
  const Case cases[] = {
      {"stale node cannot be stopped",
       [this] { stop_error_ = NewError("停止 node：x"); },
       "停止 node：x",
       {"stop node"}},
      {"program missing",
       [this] { lookup_error_ = NewError("找不到必要元件 lumenvale-node.exe；請重新安裝 Lumenvale"); },
       "找不到必要元件 lumenvale-node.exe；請重新安裝 Lumenvale",
       {"stop node"}},
      {"start fails",
       [this] { start_error_ = NewError("bad exe"); },
       "Node 啟動失敗：bad exe",
       {"stop node", "start node"}},
      {"start refused by a stop",
       [this] { gate_refuses_ = true; },
       "Lumenvale startup canceled by Stop",
       {"stop node"}},
      {"never on line", [] {}, "Node 沒有在 10 秒內上線；請查看 " + log_path, {"stop node", "start node"}},
      {"identity written but not on line",
       [this] { WriteNodeConfig(R"({"id":"other"})"); },
       "Node 沒有在 10 秒內上線；請查看 " + log_path,
       {"stop node", "start node"}},
  };
  // No case writes a node.json with this id, so the node never counts as on line and each run ends
  // in its own error.
  online_id_ = "n1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)fs::Remove(NodeConfig());
    // Clears the faults of the case before. node.json is removed as well, because the last case
    // writes one and the others must begin without an identity.
    stop_error_ = lookup_error_ = start_error_ = Error();
    gate_refuses_ = false;
    events_.clear();
    c.arrange();
    // A limit of 300 ms with a poll each 20 ms leaves room for several checks before the two
    // timeout cases give up.
    NodeStartup got = EnsureNode("", {.limit = 300ms, .node_poll = 20ms});
    EXPECT_FALSE(got.online);
    EXPECT_EQ(got.error.message(), c.want);
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(OrchestrateTest, NodeCancellation) {
  // Before anything.
  cancel_.Cancel();
  NodeStartup got = EnsureNode("");
  EXPECT_FALSE(got.online);
  EXPECT_TRUE(Is(got.error, kErrStartupCanceledByStop));
  // Nobody was asked about the node, so the context is looked at before the two-node guard.
  EXPECT_EQ(online_checks_, 0);

  // While waiting for the managed-stop ownership.
  cancel_ = CancelSource();
  on_ownership_ = [this] { cancel_.Cancel(); };
  got = EnsureNode("");
  EXPECT_TRUE(Is(got.error, kErrStartupCanceledByStop));
  EXPECT_TRUE(Events().empty());
  on_ownership_ = nullptr;

  // During the readiness wait (the second check, after the one of the
  // two-node guard), from another thread while it sleeps.
  cancel_ = CancelSource();
  online_checks_ = 0;
  // The id makes the guard ask the hub, which is check 1. The missing hub member then leads on to
  // the stop and the start, so check 2 falls in the wait.
  WriteNodeConfig(R"({"id":"n1"})");
  std::thread stopper;
  on_check_ = [&](int n) {
    if (n == 2) stopper = std::thread([this] { cancel_.Cancel(); });
  };
  got = EnsureNode("");
  // Joined before the expectations, so the thread has ended whatever they find.
  stopper.join();
  EXPECT_FALSE(got.online);
  EXPECT_TRUE(Is(got.error, kErrStartupCanceledByStop));
  EXPECT_EQ(Events(), (std::vector<std::string>{"stop node", "start node"}));
}

// node.json is written by another program and editable by anyone with
// access to the data folder.
TEST_F(OrchestrateTest, NodeConfigReading) {
  // id and hub are the expected results. An empty string means that no usable value was found,
  // whether the member, its type or the whole file is at fault.
  struct Case {
    std::string what, content, id, hub;
  };
  const Case cases[] = {
      {"normal", R"({"id":"n-1","hub":"10.0.0.5:39100","name":"PC"})", "n-1", "10.0.0.5:39100"},
      {"not json", "id=n-1", "", ""},
      {"truncated", R"({"id":"n-1","hub":"10.0)", "", ""},
      {"array", R"(["n-1"])", "", ""},
      {"string", R"("n-1")", "", ""},
      {"wrong types", R"({"id":17,"hub":{"a":1}})", "", ""},
      {"one member usable", R"({"id":null,"hub":"h:1"})", "", "h:1"},
      {"empty", "", "", ""},
      {"number beyond double", R"({"id":"n","x":1e999999})", "", ""},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), "", ""},
      {"trailing garbage", R"({"id":"n-1"} x)", "", ""},
      {"too large", R"({"id":"n-1","pad":")" + std::string(kNodeConfigLimit, 'a') + R"("})", "", ""},
  };
  // Both readers go over every file. A member of the wrong type loses just its own value, as the
  // case with a null id and a usable hub shows, while a file that does not parse loses both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteNodeConfig(c.content);
    EXPECT_EQ(ConfigID(NodeConfig()), c.id);
    EXPECT_EQ(ConfigHub(NodeConfig()), c.hub);
  }
  EXPECT_EQ(ConfigID(dir_.Join("missing.json")), "");
  // A folder in the file's place.
  EXPECT_EQ(ConfigID(dir_.Dir("sub")), "");
}

// A corrupt node.json means no known identity: nothing is reused, a fresh
// node is started and recognised once it writes a sound file.
TEST_F(OrchestrateTest, CorruptNodeConfigStartsAFreshNode) {
  WriteNodeConfig("\x7f\x45\x4c\x46 garbage");
  online_id_ = "n-2";
  // The process is said to be running, yet without an id from the file it cannot be matched to the
  // hub's node, so it is stopped and not reused.
  node_running_ = true;
  on_start_ = [this] { WriteNodeConfig(R"({"id":"n-2"})"); };
  NodeStartup got = EnsureNode("", {.limit = 10s, .node_poll = 5ms});
  EXPECT_OK(got.error);
  EXPECT_TRUE(got.online);
  EXPECT_EQ(Events(), (std::vector<std::string>{"stop node", "start node"}));
}

}  // namespace
}  // namespace lv::desktop
