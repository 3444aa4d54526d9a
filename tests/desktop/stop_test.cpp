// The stop transaction with a fake process table, on an ephemeral loopback
// port: who runs the managed stop, when nothing is stopped, and what the
// waits report.
#include "desktop/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "desktop/instance_files.h"
#include "loopback_peer.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using desktop::testing::FakeProcesses;
using desktop::testing::FreeLoopbackAddr;
using desktop::testing::RawExchange;
using desktop::testing::WaitUntil;
using namespace std::chrono_literals;

// The test executable plays the launcher, and the managed programs are expected in its folder. No
// program has to exist there, since the process table is fake.
std::string SelfPath() { return sys::ExecutablePath().value_or(""); }
std::string Beside(const char* base) {
  return path::Join({path::Dir(SelfPath()), base + std::string(sys::kExeSuffix)});
}

class StopTest : public ::testing::Test {
 protected:
  StopTest() : addr_(FreeLoopbackAddr()) {}

  // A managed stop that counts its runs.
  ManagedStopFn CountingStop() {
    // Returns an empty Error, which means success. It captures the fixture, so it must not outlive
    // the test.
    return [this](std::string_view data_dir) {
      EXPECT_EQ(data_dir, dir_.path());
      ++managed_stops_;
      return Error();
    };
  }
  // Tries to listen and lets go at once, as the listener is closed on return.
  bool PortFree() {
    Result<net::TcpListener> listener = net::TcpListener::Listen(addr_);
    return listener.ok();
  }

  lv::testing::TempDir dir_;
  FakeProcesses processes_;
  std::string addr_;
  std::atomic<int> managed_stops_{0};
};

TEST_F(StopTest, NobodyHoldsThePortSoThisCommandStops) {
  LauncherEnvironment env = processes_.Environment();
  // The port is free, so this command takes it and runs the managed stop itself.
  ASSERT_OK(StopDesktopAt(env, dir_.path(), addr_, 5s, CountingStop()));
  EXPECT_EQ(managed_stops_, 1);
  // The marker stays after the transaction; the port is free again.
  EXPECT_TRUE(fs::Stat(DesktopStopMarkerPath(dir_.path())).ok());
  EXPECT_TRUE(PortFree());
}

TEST_F(StopTest, TwoStopCommandsAtOnceStopOnce) {
  LauncherEnvironment env = processes_.Environment();
  std::atomic<int> acknowledged{0};
  // Passes the command on to the real sender and counts the exchanges that reached a holder of the
  // port and ended without error.
  env.send_desktop_command_with_ownership = [&](std::string_view addr, std::string_view command) {
    auto outcome = SendDesktopCommandWithOwnershipAt(addr, command);
    if (outcome.first && !outcome.second) ++acknowledged;
    return outcome;
  };
  // The owner's stop lasts until the other command was acknowledged by
  // its guard, so the two overlap whatever the scheduling.
  auto overlapping_stop = [&](std::string_view data_dir) {
    ++managed_stops_;
    // Without this wait one transaction could end before the other began; the later one would find
    // the port free and rightly stop a second time.
    EXPECT_TRUE(WaitUntil([&] { return acknowledged > 0; }));
    return Error();
  };
  Error first, second;
  // Whichever thread gets the port first is the owner. The test does not care which, just that
  // both succeed and one stop runs.
  std::thread a([&] { first = StopDesktopAt(env, dir_.path(), addr_, 10s, overlapping_stop); });
  std::thread b([&] { second = StopDesktopAt(env, dir_.path(), addr_, 10s, overlapping_stop); });
  a.join();
  b.join();
  EXPECT_OK(first);
  EXPECT_OK(second);
  EXPECT_EQ(managed_stops_, 1);
  EXPECT_TRUE(PortFree());
}

TEST_F(StopTest, ASilentHolderIsNotStopped) {
  // Listening but never answering: the connect succeeds, the reply never
  // comes.
  ASSIGN_OR_FAIL(net::TcpListener holder, net::TcpListener::Listen(addr_));
  LauncherEnvironment env = processes_.Environment();
  Error err = StopDesktopAt(env, dir_.path(), addr_, 10s, CountingStop());
  // Since the connection was made, somebody may already be stopping, so the command gives up
  // instead of stopping as well. The text after the colon is left out of the comparison.
  EXPECT_TRUE(err.message().starts_with("現有 Lumenvale 未完成停止握手；為避免重複終止，未執行第二次停止："))
      << err.message();
  EXPECT_EQ(managed_stops_, 0);
}

TEST_F(StopTest, TheInstanceTakesOverAndThisCommandWaits) {
  // An instance that acknowledges the stop and then ends, letting the
  // port go.
  ASSIGN_OR_FAIL(net::TcpListener instance, net::TcpListener::Listen(addr_));
  std::atomic<int> instance_stops{0};
  std::thread serving([&] {
    ServeDesktopInstanceWithHooks(instance, nullptr, [&](Action action) {
      if (action == Action::kStop) {
        ++instance_stops;
        // Closing the listener does two things: it frees the port that the stopping command waits
        // for, and it ends the serving loop so that the thread can be joined.
        instance.Close();
      }
    });
  });
  LauncherEnvironment env = processes_.Environment();
  Error err = StopDesktopAt(env, dir_.path(), addr_, 10s, CountingStop());
  serving.join();
  EXPECT_OK(err);
  EXPECT_EQ(instance_stops, 1);
  // The instance did the stopping, so this command's own managed stop must not have run.
  EXPECT_EQ(managed_stops_, 0);
}

TEST_F(StopTest, ManagedStopFailureIsReportedAndThePortReleased) {
  LauncherEnvironment env = processes_.Environment();
  Error err = StopDesktopAt(env, dir_.path(), addr_, 5s, [](std::string_view) { return NewError("hub refused"); });
  // The error comes back unchanged, and the port is released all the same, so that a later attempt
  // can take it.
  EXPECT_EQ(err.message(), "hub refused");
  EXPECT_TRUE(PortFree());
}

TEST_F(StopTest, OwnershipTimeout) {
  LauncherEnvironment env = processes_.Environment();
  // Neither way forward works: no holder can be reached and the port cannot be bound. The command
  // then retries until its limit.
  env.send_desktop_command_with_ownership = [](std::string_view, std::string_view) {
    return std::pair<bool, Error>(false, NewError("connection refused"));
  };
  env.listen_tcp = [](std::string_view) -> Result<net::TcpListener> { return NewError("address already in use"); };
  Error err = StopDesktopAt(env, dir_.path(), addr_, 100ms, CountingStop());
  // The last bind error is appended to the timeout. With the limit of 0s below there is no such
  // error to append, and the message ends after the bracket.
  EXPECT_EQ(err.message(), "等待取得 Lumenvale 停止交易 ownership 逾時（100ms）：address already in use");
  err = StopDesktopAt(env, dir_.path(), addr_, 0s, CountingStop());
  EXPECT_EQ(err.message(), "等待取得 Lumenvale 停止交易 ownership 逾時（0s）");
  EXPECT_EQ(managed_stops_, 0);
}

TEST_F(StopTest, GuardAnswersExactlyStop) {
  ASSIGN_OR_FAIL(net::TcpListener listener, net::TcpListener::Listen(addr_));
  std::thread guard([&] { ServeDesktopStopGuard(listener); });
  EXPECT_EQ(RawExchange(addr_, "stop\n"), std::string(kDesktopControlReply));
  // Near misses: other commands, a leading space, a carriage return, a missing newline. Closing
  // the sending half tells the guard that no more is coming, so it need not wait for the rest of
  // "stop". An empty reply means no acknowledgement.
  for (const char* other : {"open\n", "reload\n", " stop\n", "stop\r\n", "stop"}) {
    EXPECT_EQ(RawExchange(addr_, other, /*half_close=*/true), "") << Quote(other);
  }
  // Must come before the join, as the guard serves until its listener is closed.
  listener.Close();
  guard.join();
}

TEST_F(StopTest, StopManagedWithStopsHubThenNodeAndJoinsTheErrors) {
  LauncherEnvironment env = processes_.Environment();
  std::vector<std::string> stopped;
  bool owned = false;
  // The flag is true just while the operation runs, which lets stop_managed_one below prove that
  // it is called under ownership.
  env.with_managed_stop_ownership = [&](const std::function<Error()>& op) {
    owned = true;
    Error err = op();
    owned = false;
    return err;
  };
  env.stop_managed_one = [&](std::string_view data_dir, std::string_view name) {
    EXPECT_TRUE(owned);
    stopped.push_back(std::string(name));
    // Both stops fail, to show that a failed hub stop does not keep the node from being tried.
    return NewError(Sprintf("停止 %s：failed", name));
  };
  Error err = StopManagedWith(env, dir_.path());
  EXPECT_EQ(stopped, (std::vector<std::string>{"hub", "node"}));
  EXPECT_EQ(err.message(), "停止 hub：failed\n停止 node：failed");
}

TEST_F(StopTest, EvidenceOfTheSystem) {
  // The order matters: it is compared with the recorded query below.
  const std::vector<std::string> managed = {Beside("lumenvale-node"), Beside("lumenvale-hub"), Beside("ffmpeg")};
  LauncherEnvironment env = processes_.Environment();
  ASSIGN_OR_FAIL(bool clean, ManagedStopEvidenceGone(env, dir_.path()));
  EXPECT_TRUE(clean);
  // Two queries are made: one for the three managed programs together, one for the launcher's own
  // path.
  EXPECT_EQ(processes_.Asked(), (std::vector<std::vector<std::string>>{managed, {SelfPath()}}));

  // A PID file alone counts as evidence, even with no process in the table. It is removed in each
  // round, so the files are tested one at a time.
  for (const char* name : {"node.pid", "hub.pid"}) {
    const std::string file = dir_.File(name, "1\n");
    ASSIGN_OR_FAIL(bool gone, ManagedStopEvidenceGone(env, dir_.path()));
    EXPECT_FALSE(gone) << name;
    ASSERT_OK(fs::Remove(file));
  }
  // The reverse case: a process without any PID file counts too.
  processes_.Set(Beside("ffmpeg"), {77});
  ASSIGN_OR_FAIL(bool with_ffmpeg, ManagedStopEvidenceGone(env, dir_.path()));
  EXPECT_FALSE(with_ffmpeg);
  processes_.Set(Beside("ffmpeg"), {});

  // Another launcher process counts unless it is a registered stop helper.
  processes_.Set(SelfPath(), {4100});
  ASSIGN_OR_FAIL(bool with_launcher, ManagedStopEvidenceGone(env, dir_.path()));
  EXPECT_FALSE(with_launcher);
  desktop::testing::OneShotServer helper("ok\n");
  const std::string token = "00112233445566778899aabbccddeeff";
  // The registration is found by the PID in its file name and repeats that PID inside. With both
  // at 4100 the second launcher process no longer counts.
  ASSERT_OK(fs::WriteFile(DesktopStopHelperPath(dir_.path(), 4100),
                          EncodeDesktopStopHelperRegistration({4100, helper.addr(), token})));
  ASSIGN_OR_FAIL(bool with_helper, ManagedStopEvidenceGone(env, dir_.path()));
  EXPECT_TRUE(with_helper);

  // A registration naming another process stops the wait with the report.
  ASSERT_OK(fs::WriteFile(DesktopStopHelperPath(dir_.path(), 4100),
                          EncodeDesktopStopHelperRegistration({4200, helper.addr(), token})));
  // The file name says 4100 and its content 4200. This is an error, not a reason to keep waiting,
  // so the message is not the timeout's.
  Error err = WaitManagedStopped(env, dir_.path(), 5s);
  EXPECT_EQ(err.message(), "停止工具 PID 4100 登記身分不符；已保留證據");

  // A process query that fails must not pass for "nothing is left", so the result is an error and
  // not a bool.
  processes_.Fail(NewError("snapshot failed"));
  Result<bool> failed = ManagedStopEvidenceGone(env, dir_.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "檢查 Lumenvale exact-path 程序：snapshot failed");
}

TEST_F(StopTest, WaitsReportWhatIsLeft) {
  LauncherEnvironment env = processes_.Environment();
  dir_.File("hub.pid", "1\n");
  EXPECT_EQ(WaitManagedStopped(env, dir_.path(), 100ms).message(),
            "等待 Lumenvale 受管程序停止逾時（100ms）；PID 證據或 exact-path 程序仍存在");
  ASSERT_OK(fs::Remove(dir_.Join("hub.pid")));
  EXPECT_OK(WaitManagedStopped(env, dir_.path(), 0s));  // checked at least once

  // No PID file and no process remain, but a held port is enough to keep this wait going, which
  // WaitManagedStopped does not look at.
  ASSIGN_OR_FAIL(net::TcpListener holder, net::TcpListener::Listen(addr_));
  EXPECT_EQ(WaitDesktopStoppedAt(env, dir_.path(), addr_, 100ms).message(),
            "等待現有 Lumenvale 停止逾時（100ms）；PID 證據或控制埠仍存在");
  holder.Close();
  EXPECT_OK(WaitDesktopStoppedAt(env, dir_.path(), addr_, 5s));
}

TEST_F(StopTest, BarrierTimeoutStopsNothing) {
  LauncherEnvironment env = processes_.Environment();
  DesktopStopSettings settings;
  settings.control_addr = addr_;
  // The spaces around the path check that it is trimmed.
  settings.barrier = " " + dir_.Join("barrier") + " ";
  settings.barrier_limit = 100ms;
  Error err = RunDesktopStopCommand(env, dir_.path(), CountingStop(), settings);
  // Nobody writes the release file, so the command gives up after 100ms.
  EXPECT_EQ(err.message(), "等待停止驗收 barrier 放行逾時");
  EXPECT_EQ(managed_stops_, 0);
  // A stop transaction leaves its marker behind, so a missing marker shows that none was begun.
  EXPECT_FALSE(fs::Stat(DesktopStopMarkerPath(dir_.path())).ok()) << "the stop was attempted";
  // The ready file and the registration are gone.
  EXPECT_EQ(fs::ReadDir(dir_.path()).value_or({"?"}), std::vector<std::string>{});
}

TEST_F(StopTest, BarrierReleaseLetsTheStopRun) {
  LauncherEnvironment env = processes_.Environment();
  DesktopStopSettings settings;
  settings.control_addr = addr_;
  settings.barrier = dir_.Join("barrier");
  // The name carries the PID, so several commands can wait at one barrier. Here command and
  // coordinator share this process, hence OwnPid.
  const std::string ready = Sprintf("%s.%d.ready", settings.barrier, OwnPid());
  std::thread coordinator([&] {
    if (WaitUntil([&] { return fs::Stat(ready).ok(); })) {
      EXPECT_EQ(fs::ReadFile(ready).value_or(""), Sprintf("%d\n", OwnPid()));
      // The helper registration must exist by the time the ready file appears, or the coordinator
      // could let others look at a launcher process that is not yet known as a stop helper.
      EXPECT_TRUE(fs::Stat(DesktopStopHelperPath(dir_.path(), OwnPid())).ok()) << "registered first";
    }
    // Written even if the wait above failed, so the command is not held up as well.
    EXPECT_OK(fs::WriteFile(settings.barrier + ".release", ""));
  });
  Error err = RunDesktopStopCommand(env, dir_.path(), CountingStop(), settings);
  coordinator.join();
  EXPECT_OK(err);
  EXPECT_EQ(managed_stops_, 1);
  // The command removes both its ready file and its registration when it is done.
  EXPECT_FALSE(fs::Stat(ready).ok());
  EXPECT_FALSE(fs::Stat(DesktopStopHelperPath(dir_.path(), OwnPid())).ok());
}

TEST_F(StopTest, UnregisterFailureIsJoinedWithTheStopError) {
  LauncherEnvironment env = processes_.Environment();
  DesktopStopSettings settings;
  settings.control_addr = addr_;
  const std::string file = DesktopStopHelperPath(dir_.path(), OwnPid());
  // The stop callback runs between registering and unregistering, which makes it the place to swap
  // the file.
  Error err = RunDesktopStopCommand(
      env, dir_.path(),
      [&](std::string_view) {
        // Somebody replaced this command's registration meanwhile.
        EXPECT_OK(fs::WriteFile(file, "{}"));
        return NewError("hub refused");
      },
      settings);
  // Both errors are kept, the stop's first. The command no longer recognises the file as its own,
  // so it reports it and leaves it in place.
  EXPECT_EQ(err.message(), Sprintf("hub refused\n停止工具 PID %d 登記已被替換；已保留證據", OwnPid()));
  EXPECT_TRUE(fs::Stat(file).ok());
}

}  // namespace
}  // namespace lv::desktop
