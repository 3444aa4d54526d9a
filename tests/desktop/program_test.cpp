// lumenvale-desktop run as a person or an installer would run it.
#include <gtest/gtest.h>

#include "desktop/companion.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "temp_dir.h"

namespace lv::desktop {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

class DesktopProgramTest : public ::testing::Test {
 protected:
  static std::string Program() {
    Result<std::string> self = sys::ExecutablePath();
    return path::Join({path::Dir(self.value_or(".")), "..", "..", "cmd", "lumenvale-desktop",
                       "lumenvale-desktop" + std::string(kExeSuffix)});
  }

  Outcome Start(std::vector<std::string> args) {
    proc::Command command;
    command.program = Program();
    command.args = std::move(args);
    command.stdout_stream = proc::Stdio::File(dir_.Join("out.txt"), false);
    command.stderr_stream = proc::Stdio::File(dir_.Join("err.txt"), false);
    Outcome run;
    Result<proc::Process> process = proc::Process::Start(command);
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
    run.out = fs::ReadFile(dir_.Join("out.txt")).value_or("");
    run.err = fs::ReadFile(dir_.Join("err.txt")).value_or("");
    return run;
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

TEST_F(DesktopProgramTest, FirewallRunsLogToStandardErrorAndTouchNoFolder) {
  const std::string data = dir_.Join("data");
  Outcome run = Start({"-firewall-install", "-data-dir", data});
  EXPECT_EQ(run.status, 1);  // not part of this build: reported, not pretended
  // Date and time to the second, then the message.
  EXPECT_TRUE(run.err.find("Windows 防火牆規則處理失敗：") == 20) << run.err;
  EXPECT_EQ(run.err[4], '/');
  EXPECT_EQ(run.err[13], ':');
  EXPECT_FALSE(fs::Stat(data).ok());
  run = Start({"--firewall-remove", "-data-dir", data});
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fs::Stat(data).ok());
}

TEST_F(DesktopProgramTest, StopCommandCreatesTheDataFolderAndLogs) {
  const std::string data = dir_.Join("new/data");
  Outcome run = Start({"-stop", "-data-dir", data});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Lumenvale 停止失敗：")) << run.err;
  Result<std::string> log = fs::ReadFile(path::Join({data, "desktop.log"}));
  ASSERT_TRUE(log.ok());
  // 2026/11/11 11:19:20.123456 Lumenvale Desktop 0.6.7 啟動（windows/amd64）
  EXPECT_EQ(log->find("Lumenvale Desktop 0.6.7 啟動（" + std::string(sys::OsName()) + "/amd64）\n"), 27u) << *log;
  EXPECT_EQ((*log)[19], '.');
  EXPECT_TRUE(testing::IsOwnerOnly(path::Join({data, "desktop.log"})));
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

  run = Start({"-data-dir", dir_.Join("launch")});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("這個版本尚未提供此功能"), std::string::npos) << run.err;
  Result<std::string> log = fs::ReadFile(dir_.Join("launch/desktop.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" 錯誤：啟動 Lumenvale 桌面程式：這個版本尚未提供此功能"), std::string::npos);
}
#endif

}  // namespace
}  // namespace lv::desktop
