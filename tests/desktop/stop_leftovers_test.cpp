// The stop command against a hub and a node that a launcher left running:
// the real programs, copied into one folder as the installer lays them out
// and started the way the launcher starts them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/format.h"
#include "desktop/companion.h"
#include "desktop/control.h"
#include "desktop/environment.h"
#include "desktop/managed.h"
#include "desktop/process_identity.h"
#include "managed_fixture.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

TEST(StopLeftoversTest, TheStopCommandStopsTheHubAndNodeItFindsRecorded) {
  if (Result<net::TcpListener> probe = net::TcpListener::Listen(kDesktopControlAddr); !probe.ok()) {
    GTEST_SKIP() << "127.0.0.1:39102 is in use by another program: " << probe.error().message();
  }
  lv::testing::TempDir dir;
  const std::string app = dir.Join("app");
  const std::string data = dir.Join("data");
  const std::string desktop = testing::CopyBuiltProgram(app, "lumenvale-desktop");
  const std::string hub = testing::CopyBuiltProgram(app, "lumenvale-hub");
  const std::string node = testing::CopyBuiltProgram(app, "lumenvale-node");
  ASSERT_OK(fs::MkdirAll(data, 0700));
  // The hub on a free loopback port, without discovery: nothing here
  // reaches beyond this computer.
  uint16_t port = 0;
  {
    ASSIGN_OR_FAIL(net::TcpListener free_port, net::TcpListener::Listen("127.0.0.1:0"));
    port = free_port.LocalEndpoint().port;
  }
  const std::string hub_addr = Sprintf("127.0.0.1:%d", port);

  testing::OwnProcesses own;  // whatever the stop leaves is ended with the test
  const LauncherEnvironment env = DefaultLauncherEnvironment();
  ASSERT_OK(StartManaged(env, "hub", hub,
                         {"-http", hub_addr, "-state", path::Join({data, "state.json"}), "-discovery", ""}, data));
  ASSERT_OK(StartManaged(env, "node", node, {"-hub", hub_addr, "-config", path::Join({data, "node.json"})}, data));
  ASSIGN_OR_FAIL(std::optional<Pid> hub_pid, ReadPidFile(path::Join({data, "hub.pid"})));
  ASSIGN_OR_FAIL(std::optional<Pid> node_pid, ReadPidFile(path::Join({data, "node.pid"})));
  ASSERT_TRUE(hub_pid && node_pid);
  own.Adopt(*hub_pid, hub);
  own.Adopt(*node_pid, node);
  // Found again by the exact path of their executables.
  ASSIGN_OR_FAIL(std::vector<Pid> running, ManagedExecutablePIDs(RealProcessSystem(), {node, hub}, 0));
  EXPECT_THAT(running, ::testing::UnorderedElementsAre(*hub_pid, *node_pid));

  proc::Command command;
  command.program = desktop;
  command.args = {"-stop", "-data-dir", data};
  command.stdout_stream = proc::Stdio::File(dir.Join("stop.out"), false);
  command.stderr_stream = proc::Stdio::File(dir.Join("stop.err"), false);
  ASSIGN_OR_FAIL(proc::Process stop, proc::Process::Start(command));
  ASSIGN_OR_FAIL(std::optional<int> status, stop.WaitFor(std::chrono::seconds(40)));
  if (!status) (void)stop.Kill();
  ASSERT_TRUE(status.has_value()) << "the stop command did not end";
  const std::string err = fs::ReadFile(dir.Join("stop.err")).value_or("");

  if (lv::testing::UnderWine()) {
    // Wine's taskkill refuses /T, so nothing can be proven stopped: the
    // command fails and every record stays for a later attempt.
    EXPECT_EQ(*status, 1);
    EXPECT_NE(err.find("停止 hub："), std::string::npos) << err;
    EXPECT_NE(err.find("停止 node："), std::string::npos) << err;
    EXPECT_TRUE(fs::Stat(path::Join({data, "hub.pid"})).ok());
    EXPECT_TRUE(fs::Stat(path::Join({data, "node.pid"})).ok());
    return;
  }
  EXPECT_EQ(*status, 0) << err;
  EXPECT_FALSE(testing::Runs(*hub_pid, hub));
  EXPECT_FALSE(testing::Runs(*node_pid, node));
  EXPECT_FALSE(fs::Stat(path::Join({data, "hub.pid"})).ok());
  EXPECT_FALSE(fs::Stat(path::Join({data, "node.pid"})).ok());
  ASSIGN_OR_FAIL(running, ManagedExecutablePIDs(RealProcessSystem(), {node, hub}, 0));
  EXPECT_THAT(running, ::testing::IsEmpty());
}

}  // namespace
}  // namespace lv::desktop
