// lumenvale-desktop run as a person or an installer would run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "desktop/companion.h"
#include "desktop/control.h"
#include "desktop/instance_files.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

class DesktopProgramTest : public ::testing::Test {
 protected:
  static std::string Program() {
    return path::Join({testing::TestProgramDir(), "..", "..", "cmd", "lumenvale-desktop",
                       "lumenvale-desktop" + std::string(kExeSuffix)});
  }
  // The same program with the stop barrier that LUMENVALE_TEST_STOP_BARRIER
  // names (built for the tests only).
  static std::string BarrierProgram() {
    return path::Join({testing::TestProgramDir(), "lumenvale-desktop-stop-barrier" + std::string(kExeSuffix)});
  }

  // Starts the program with its output in "<name>.out" and "<name>.err";
  // `env` replaces the environment when given.
  Result<proc::Process> Launch(std::vector<std::string> args,
                               std::optional<std::vector<std::string>> env = std::nullopt,
                               const std::string& name = "run", const std::string& program = Program()) {
    proc::Command command;
    command.program = program;
    command.args = std::move(args);
    command.env = std::move(env);
    command.stdout_stream = proc::Stdio::File(dir_.Join(name + ".out"), false);
    command.stderr_stream = proc::Stdio::File(dir_.Join(name + ".err"), false);
    return proc::Process::Start(command);
  }

  Outcome Finish(Result<proc::Process>& process, const std::string& name = "run") {
    Outcome run;
    if (!process.ok()) {
      ADD_FAILURE() << process.error().message();
      return run;
    }
    Result<std::optional<int>> status = process->WaitFor(std::chrono::seconds(30));
    if (!status.ok() || !status->has_value()) {
      (void)process->Kill();
      ADD_FAILURE() << "lumenvale-desktop did not end";
      return run;
    }
    run.status = **status;
    run.out = fs::ReadFile(dir_.Join(name + ".out")).value_or("");
    run.err = fs::ReadFile(dir_.Join(name + ".err")).value_or("");
    return run;
  }

  Outcome Start(std::vector<std::string> args, std::optional<std::vector<std::string>> env = std::nullopt) {
    Result<proc::Process> process = Launch(std::move(args), std::move(env));
    return Finish(process);
  }

  testing::TempDir dir_;
};

TEST_F(DesktopProgramTest, VersionTouchesNoFile) {
  const std::string data = dir_.Join("data");
  Outcome run = Start({"-version", "-data-dir", data});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Lumenvale Desktop 0.6.7 (" + std::string(sys::OsName()) + "/amd64)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::Stat(data).ok());
}

TEST_F(DesktopProgramTest, StopWithAParseErrorEndsOnTheStopErrorPath) {
  Outcome run = Start({"-stop", "-bogus"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("錯誤：flag provided but not defined: -bogus\n"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("Lumenvale 停止失敗：flag provided but not defined: -bogus\n")) << run.err;
}

// The firewall runs with a stand-in netsh on the search path that keeps the
// rules it is given.
class FirewallProgramTest : public DesktopProgramTest {
 protected:
  Outcome Firewall(const std::string& option, const std::string& search, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (std::string& entry : sys::Environment()) {
      const std::string name = ToLowerAscii(entry.substr(0, entry.find('=')));
      if (name == "path" || name.starts_with("lv_fake_tool")) continue;
      env.push_back(std::move(entry));
    }
    env.push_back("PATH=" + search);
    env.push_back("LV_FAKE_TOOL_STATE=" + rules_);
    env.push_back("LV_FAKE_TOOL_LOG=" + calls_);
    env.insert(env.end(), extra.begin(), extra.end());
    (void)fs::Remove(calls_);
    return Start({option, "-data-dir", dir_.Join("data")}, env);
  }

  // The rules the stand-in holds, and the verb and name of every call
  // ("add Lumenvale Control TCP").
  std::string Rules() { return fs::ReadFile(rules_).value_or(""); }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    const std::string text = fs::ReadFile(calls_).value_or("");
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      std::vector<std::string> args;
      for (size_t field = start; field <= end;) {
        const size_t stop = std::min(text.find('\x1f', field), end);
        args.push_back(text.substr(field, stop - field));
        field = stop + 1;
      }
      out.push_back(args.size() > 5 ? args[3] + " " + args[5].substr(5) : text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  const std::string tools_ = path::Join({testing::TestProgramDir(), "..", "programs", "fake-tools"});
  const std::string rules_ = dir_.Join("rules.txt");
  const std::string calls_ = dir_.Join("calls.txt");
};

// Under Wine a process takes about a second to start, so the runs there
// are the short ones (every rule present, each delete done at once); the
// full removal and the undo of a failed install, with their dozens of
// netsh calls, run natively.
const char* const kEveryRule =
    "Lumenvale Control TCP\nLumenvale Media TCP\nLumenvale Discovery UDP\nLumenvale Bonjour mDNS UDP\n"
    "Lumenvale-Control-TCP\nLumenvale-Media-TCP\nLumenvale-Discovery-UDP\nlumenvale-hub\nlumenvale-hub.exe\n";

TEST_F(FirewallProgramTest, InstallAndRemoveTouchNoFolder) {
  ASSERT_OK(fs::WriteFile(rules_, kEveryRule));
  Outcome install = Firewall("-firewall-install", tools_);
  EXPECT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(Rules(),
            "Lumenvale Control TCP\nLumenvale Media TCP\nLumenvale Discovery UDP\nLumenvale Bonjour mDNS UDP\n");
  EXPECT_EQ(Calls().size(), 13u);
  // The rule is for the hub beside the launcher, whether it is there or not.
  ASSIGN_OR_FAIL(std::string recorded, fs::ReadFile(calls_));
  EXPECT_NE(recorded.find("\x1fprogram=" + path::Join({path::Dir(Program()), "lumenvale-hub.exe"}) + "\n"),
            std::string::npos)
      << recorded;
  EXPECT_FALSE(fs::Stat(dir_.Join("data")).ok());
#ifndef _WIN32
  Outcome run = Firewall("--firewall-remove", tools_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Rules(), "");
  EXPECT_FALSE(fs::Stat(dir_.Join("data")).ok());
#endif
}

TEST_F(FirewallProgramTest, FailuresEndWithStatusOne) {
  // A rule that stays although netsh was asked to delete it.
  ASSERT_OK(fs::WriteFile(rules_, kEveryRule));
  Outcome stuck = Firewall("-firewall-install", tools_, {"LV_FAKE_TOOL_FAIL=delete rule name=Lumenvale Control TCP"});
  EXPECT_EQ(stuck.status, 1);
  // Date and time to the second, then the message.
  EXPECT_EQ(stuck.err.find("Windows 防火牆規則處理失敗：重設既有 Lumenvale 防火牆規則：移除 Lumenvale 防火牆規則 "
                           "\"Lumenvale Control TCP\"：exit status 1：fake failure\n"),
            20u)
      << stuck.err;
  EXPECT_EQ(stuck.err[4], '/');
  EXPECT_EQ(stuck.err[13], ':');
  EXPECT_EQ(Calls(), (std::vector<std::string>{"delete Lumenvale Control TCP", "show Lumenvale Control TCP"}));
  EXPECT_EQ(Rules(), kEveryRule);
  EXPECT_FALSE(fs::Stat(dir_.Join("data")).ok());

#ifndef _WIN32
  // A failed add: every position is a case of the firewall test; here the
  // whole program path, once.
  ASSERT_OK(fs::WriteFile(rules_, "lumenvale-hub.exe\n"));
  Outcome run = Firewall("-firewall-install", tools_, {"LV_FAKE_TOOL_FAIL=add rule name=Lumenvale Discovery UDP"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find("Windows 防火牆規則處理失敗：建立 Lumenvale Discovery UDP：exit status 1：fake failure\n"),
            20u)
      << run.err;
  EXPECT_EQ(Rules(), "") << "the rules added before the failure are deleted again";
  const std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "delete Lumenvale Media TCP"), 2);
  EXPECT_EQ(calls.back(), "show lumenvale-hub.exe");
#endif
}

TEST_F(FirewallProgramTest, HostileNetshOutputIsEscapedInTheLog) {
  ASSERT_OK(fs::WriteFile(rules_, "Lumenvale Control TCP\n"));  // so that its failed delete counts
  Outcome run = Firewall("-firewall-remove", tools_, {"LV_FAKE_TOOL_HOSTILE=delete rule"});
  EXPECT_EQ(run.status, 1);
  ASSERT_TRUE(run.err.ends_with("bytes)\n")) << run.err.substr(0, 2048);
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_LT(run.err.size(), 2048u);
  EXPECT_NE(run.err.find("Windows 防火牆規則處理失敗：移除 Lumenvale 防火牆規則 \"Lumenvale Control TCP\"：exit "
                         "status 1：\\x1b[2J"),
            std::string::npos)
      << run.err;
}

TEST_F(FirewallProgramTest, MissingNetshEndsWithStatusOne) {
  Outcome run = Firewall("-firewall-install", dir_.Dir("empty"));
  EXPECT_EQ(run.status, 1);
  // Every delete and show fails, so nothing counts as present; the first
  // add fails the same way.
  EXPECT_NE(run.err.find("Windows 防火牆規則處理失敗：建立 Lumenvale Control TCP：exec: \"netsh.exe\": executable "
                         "file not found"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::Stat(dir_.Join("data")).ok());
}

// The stop command works on the real control port. A port held by a
// program that is no launcher of this test would receive the stop, or make
// the command fail: such a run is skipped, never disturbed.
class DesktopStopProgramTest : public DesktopProgramTest {
 protected:
  void SetUp() override {
    Result<net::TcpListener> probe = net::TcpListener::Listen(kDesktopControlAddr);
    if (!probe.ok()) GTEST_SKIP() << "127.0.0.1:39102 is in use by another program: " << probe.error().message();
  }
};

TEST_F(DesktopStopProgramTest, StopCommandCreatesTheDataFolderAndLogs) {
  const std::string data = dir_.Join("new/data");
  Outcome run = Start({"-stop", "-data-dir", data});
  ASSIGN_OR_FAIL(std::string log, fs::ReadFile(path::Join({data, "desktop.log"})));
  // 2026/11/11 11:19:20.123456 Lumenvale Desktop 0.6.7 啟動（windows/amd64）
  EXPECT_EQ(log.find("Lumenvale Desktop 0.6.7 啟動（" + std::string(sys::OsName()) + "/amd64）\n"), 27u) << log;
  EXPECT_EQ(log[19], '.');
  EXPECT_TRUE(testing::IsOwnerOnly(path::Join({data, "desktop.log"})));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Said on the console and in the log (a box would close with the
  // command); the marker stays; the command's registration is gone.
  EXPECT_EQ(run.out, "Hub 與 Node 已停止。\n");
  ASSIGN_OR_FAIL(log, fs::ReadFile(path::Join({data, "desktop.log"})));
  EXPECT_NE(log.find("Hub 與 Node 已停止。"), std::string::npos) << log;
  EXPECT_EQ(fs::ReadDir(data).value_or({}), (std::vector<std::string>{"desktop.log", "desktop.stop-requested"}));
}

TEST_F(DesktopStopProgramTest, APortHolderThatDoesNotAnswerIsLeftAlone) {
  ASSIGN_OR_FAIL(net::TcpListener holder, net::TcpListener::Listen(kDesktopControlAddr));
  const std::string data = dir_.Join("data");
  dir_.File("data/node.pid", "1\n");
  Outcome run = Start({"-stop", "-data-dir", data});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      run.err.starts_with("Lumenvale 停止失敗：現有 Lumenvale 未完成停止握手；為避免重複終止，未執行第二次停止："))
      << run.err;
  ASSIGN_OR_FAIL(std::string log, fs::ReadFile(path::Join({data, "desktop.log"})));
  EXPECT_NE(log.find(" 錯誤：現有 Lumenvale 未完成停止握手"), std::string::npos) << log;
  EXPECT_EQ(fs::ReadFile(path::Join({data, "node.pid"})).value_or(""), "1\n");
}

TEST_F(DesktopStopProgramTest, ANodePidOfAnotherProgramFailsTheStopAndStays) {
  // This test program is alive and is no node: nothing may be stopped.
  const std::string data = dir_.Join("data");
  const std::string recorded = Sprintf("%d\n", OwnPid());
  dir_.File("data/node.pid", recorded);
  Outcome run = Start({"-stop", "-data-dir", data});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Lumenvale 停止失敗：")) << run.err;
  EXPECT_NE(run.err.find(" node "), std::string::npos) << run.err;
  EXPECT_EQ(fs::ReadFile(path::Join({data, "node.pid"})).value_or(""), recorded);
}

// The shipped program has no test seam: the barrier variable changes
// nothing, and the stop neither waits nor leaves a ready file.
TEST_F(DesktopStopProgramTest, TheShippedStopIgnoresTheTestBarrier) {
  const std::string data = dir_.Join("data");
  const std::string barrier = dir_.Join("barrier");
  std::vector<std::string> env = sys::Environment();
  env.push_back("LUMENVALE_TEST_STOP_BARRIER=" + barrier);
  Outcome run = Start({"-stop", "-data-dir", data}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const std::string& name : fs::ReadDir(dir_.path()).value_or({})) {
    EXPECT_FALSE(name.starts_with("barrier.")) << name;
  }
}

TEST_F(DesktopStopProgramTest, TwoStopCommandsAtOnceBothSucceed) {
  const std::string data = dir_.Join("data");
  const std::string barrier = dir_.Join("barrier");
  std::vector<std::string> env = sys::Environment();
  env.push_back("LUMENVALE_TEST_STOP_BARRIER=" + barrier);
  Result<proc::Process> first = Launch({"-stop", "-data-dir", data}, env, "first", BarrierProgram());
  Result<proc::Process> second = Launch({"-stop", "-data-dir", data}, env, "second", BarrierProgram());
  // Both wait at the barrier, registered, before either tries the port.
  auto ready_files = [&] {
    size_t ready = 0;
    for (const std::string& name : fs::ReadDir(dir_.path()).value_or({})) {
      if (name.starts_with("barrier.") && name.ends_with(".ready")) ++ready;
    }
    return ready;
  };
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (ready_files() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ready_files(), 2u);
  ASSERT_OK(fs::WriteFile(barrier + ".release", ""));
  Outcome one = Finish(first, "first");
  Outcome two = Finish(second, "second");
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(ready_files(), 0u);
  EXPECT_EQ(fs::ReadDir(data).value_or({}), (std::vector<std::string>{"desktop.log", "desktop.stop-requested"}));
}

#ifndef _WIN32
// Windows shows these in a message box; here the box's text goes to
// standard error.
TEST_F(DesktopProgramTest, StartUpFailuresAreReportedAndEndWithStatusZero) {
  Outcome run = Start({"-bogus"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Lumenvale 無法啟動：flag provided but not defined: -bogus"), std::string::npos) << run.err;

  run = Start({"-data-dir", dir_.Join("x"), "-firewall-install", "-firewall-remove"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("firewall-install 與 firewall-remove 不可同時使用"), std::string::npos);
  EXPECT_FALSE(fs::Stat(dir_.Join("x")).ok());

  // Refused once the control port and the PID file are claimed; both are
  // let go again.
  if (!net::TcpListener::Listen(kDesktopControlAddr).ok()) GTEST_SKIP() << "127.0.0.1:39102 is in use";
  run = Start({"-data-dir", dir_.Join("launch"), "-edition", "teacher"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("Lumenvale 無法啟動：不認得的版本 \"teacher\"（只有 controller 與 client）"),
            std::string::npos)
      << run.err;
  ASSIGN_OR_FAIL(std::string log, fs::ReadFile(dir_.Join("launch/desktop.log")));
  EXPECT_NE(log.find(" 錯誤：不認得的版本 \"teacher\""), std::string::npos) << log;
  EXPECT_FALSE(fs::Stat(dir_.Join("launch/desktop.pid")).ok());
}
#endif

}  // namespace
}  // namespace lv::desktop
