// lumenvale-desktop launched as a person launches it, with the real hub and
// node beside it as the installer lays them out: the controller edition
// starts both, records what it found, opens the console (a stand-in
// xdg-open first on the search path records the address), opens it again
// for a second launch, and the stop command ends all three.
//
// The hub listens on port 39100 of every interface and answers discovery
// requests only; the launcher is told to advertise 127.0.0.1, and the
// controller searches no network, so nothing here leaves this computer.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/context.h"
#include "base/format.h"
#include "desktop/control.h"
#include "desktop/instance_files.h"
#include "desktop/orchestrate.h"
#include "desktop/probe.h"
#include "desktop/process_identity.h"
#include "desktop/status.h"
#include "managed_fixture.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConsole = "http://127.0.0.1:39100/";

class LaunchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view addr : {kDesktopControlAddr, std::string_view("127.0.0.1:39100")}) {
      if (Result<net::TcpListener> probe = net::TcpListener::Listen(addr); !probe.ok()) {
        GTEST_SKIP() << addr << " is in use by another program: " << probe.error().message();
      }
    }
    desktop_ = testing::CopyBuiltProgram(app_, "lumenvale-desktop");
    hub_ = testing::CopyBuiltProgram(app_, "lumenvale-hub");
    node_ = testing::CopyBuiltProgram(app_, "lumenvale-node");
    // The stand-in opener records every address it is given.
    const std::string opener = dir_.File("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened_ + "'\n");
    std::error_code ec;
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (std::string& entry : sys::Environment()) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "PATH" || name.starts_with("LUMENVALE_")) continue;
      env_.push_back(std::move(entry));
    }
    env_.push_back("PATH=" + dir_.Join("bin") + ":" + sys::GetEnv("PATH").value_or("/usr/bin:/bin"));
  }

  void TearDown() override {
    if (launcher_) {
      if (Result<std::optional<int>> ended = launcher_->WaitFor(0s); !ended.ok() || !ended->has_value()) {
        (void)launcher_->Kill();
        (void)launcher_->Wait();
      }
    }
    // The hub and the node, if the stop left them, end with the test.
    for (const auto& [name, executable] : {std::pair{"node", node_}, std::pair{"hub", hub_}}) {
      Result<std::optional<Pid>> pid = ReadPidFile(path::Join({data_, std::string(name) + ".pid"}));
      if (pid.ok() && pid->has_value()) testing::KillIfRuns(**pid, executable);
    }
  }

  Result<proc::Process> Launch(std::vector<std::string> args, const std::string& name) {
    proc::Command command;
    command.program = desktop_;
    command.args = std::move(args);
    command.env = env_;
    command.stdout_stream = proc::Stdio::File(dir_.Join(name + ".out"), false);
    command.stderr_stream = proc::Stdio::File(dir_.Join(name + ".err"), false);
    return proc::Process::Start(command);
  }

  // Runs the program to its end (bounded); its exit status, -1 when it did
  // not end.
  int Run(std::vector<std::string> args, const std::string& name) {
    Result<proc::Process> process = Launch(std::move(args), name);
    if (!process.ok()) {
      ADD_FAILURE() << process.error().message();
      return -1;
    }
    Result<std::optional<int>> status = process->WaitFor(40s);
    if (!status.ok() || !status->has_value()) {
      (void)process->Kill();
      (void)process->Wait();
      return -1;
    }
    return **status;
  }

  // The addresses the stand-in opener was given, in order.
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    const std::string text = fs::ReadFile(opened_).value_or("");
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  std::string Diagnostics() const {
    return "launcher.err:\n" + fs::ReadFile(dir_.Join("launcher.err")).value_or("(none)") + "\ndesktop.log:\n" +
           fs::ReadFile(path::Join({data_, "desktop.log"})).value_or("(none)") + "\nhub.log:\n" +
           fs::ReadFile(path::Join({data_, "hub.log"})).value_or("(none)") + "\nnode.log:\n" +
           fs::ReadFile(path::Join({data_, "node.log"})).value_or("(none)");
  }

  std::optional<Pid> RecordedPid(std::string_view name) const {
    Result<std::optional<Pid>> pid = ReadPidFile(path::Join({data_, std::string(name) + ".pid"}));
    return pid.ok() ? *pid : std::nullopt;
  }

  lv::testing::TempDir dir_;
  const std::string app_ = dir_.Join("app");
  const std::string data_ = dir_.Join("data");
  const std::string opened_ = dir_.Join("opened.txt");
  std::string desktop_, hub_, node_;
  std::vector<std::string> env_;
  std::optional<proc::Process> launcher_;
};

TEST_F(LaunchProgramTest, ControllerStartsHubAndNodeOpensTheConsoleAndStops) {
  ASSIGN_OR_FAIL(proc::Process launcher,
                 Launch({"-data-dir", data_, "-edition", "controller", "-advertise", "127.0.0.1"}, "launcher"));
  launcher_ = std::move(launcher);

  // Start-up ends with the status file and the console. A launcher that
  // ends first found the control port taken after all (a launcher of
  // another test run): it handed over instead of starting.
  bool ended_early = false;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Result<std::optional<int>> ended = launcher_->WaitFor(0s);
        ended_early = ended.ok() && ended->has_value();
        return ended_early || !Opened().empty();
      },
      40s))
      << Diagnostics();
  ASSERT_FALSE(ended_early) << "the launcher ended during its start-up; another launcher holds " << kDesktopControlAddr
                            << "?\n"
                            << Diagnostics();
  EXPECT_EQ(Opened(), std::vector<std::string>{std::string(kConsole)});
  EXPECT_EQ(StatusConsole(data_), kConsole);
  ASSIGN_OR_FAIL(std::string status, fs::ReadFile(path::Join({data_, std::string(kStatusFile)})));
  EXPECT_NE(status.find("\"hubOnlineAtLaunch\": true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"nodeOnlineAtLaunch\": true"), std::string::npos) << status << Diagnostics();

  const std::optional<Pid> hub_pid = RecordedPid("hub");
  const std::optional<Pid> node_pid = RecordedPid("node");
  ASSERT_TRUE(hub_pid && node_pid) << Diagnostics();
  EXPECT_TRUE(testing::Runs(*hub_pid, hub_));
  EXPECT_TRUE(testing::Runs(*node_pid, node_));
  EXPECT_EQ(fs::ReadFile(DesktopPIDPath(data_)).value_or(""), Sprintf("%d\n", launcher_->pid()));
  // The hub sees the node on line.
  const std::string id = ConfigID(path::Join({data_, std::string(kNodeConfigFile)}));
  ASSERT_FALSE(id.empty());
  CancelSource limit(Context::Background(), 5s);
  EXPECT_TRUE(NodeIsOnlineWithContext(limit.context(), kConsole, id));

  // A second launch hands "open" to the first and ends.
  EXPECT_EQ(Run({"-data-dir", data_}, "second"), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return Opened().size() == 2; }, 10s)) << Diagnostics();
  EXPECT_EQ(Opened(), (std::vector<std::string>{std::string(kConsole), std::string(kConsole)}));

  // The stop command ends the launcher, the hub and the node.
  EXPECT_EQ(Run({"-stop", "-data-dir", data_}, "stop"), 0)
      << fs::ReadFile(dir_.Join("stop.err")).value_or("") << Diagnostics();
  Result<std::optional<int>> ended = launcher_->WaitFor(20s);
  ASSERT_TRUE(ended.ok() && ended->has_value()) << "the launcher did not end\n" << Diagnostics();
  EXPECT_EQ(**ended, 0);
  EXPECT_FALSE(testing::Runs(*hub_pid, hub_));
  EXPECT_FALSE(testing::Runs(*node_pid, node_));
  EXPECT_FALSE(fs::Stat(DesktopPIDPath(data_)).ok());
  EXPECT_FALSE(fs::Stat(path::Join({data_, "hub.pid"})).ok());
  EXPECT_FALSE(fs::Stat(path::Join({data_, "node.pid"})).ok());
}

}  // namespace
}  // namespace lv::desktop
