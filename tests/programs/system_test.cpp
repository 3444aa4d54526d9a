// The node and the reference hub as separate programs on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"
#include "node_environment.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv {
namespace {

using namespace std::chrono_literals;

std::string Program(std::string_view name) {
  const std::string here = testing::TestProgramDir();
  std::string file(name);
#ifdef _WIN32
  file += ".exe";
#endif
  return path::Join({here, "..", "..", "cmd", name, file});
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The listener is closed again so that the hub can
    // take the port, and the address stays fixed for the test, so a restarted hub is found where
    // the node looks for it.
    ASSIGN_OR_FAIL(net::TcpListener probe, net::TcpListener::Listen("127.0.0.1:0"));
    hub_address_ = "127.0.0.1:" + std::to_string(probe.LocalEndpoint().port);
    probe.Close();
  }
  // Runs after a failed ASSERT too, so neither program outlives its test. Both have ended before
  // dir_ removes the folder with their logs.
  void TearDown() override {
    for (proc::Process* p : {&hub_, &node_}) {
      (void)p->Kill();
      (void)p->Wait();
    }
  }

  // Output and errors go to the same log. A failed start fails the test and gives an empty
  // Process, which TearDown still goes through.
  proc::Process Start(std::string_view program, std::vector<std::string> args, std::string_view log) {
    proc::Command command;
    command.program = Program(program);
    command.args = std::move(args);
    command.env = NodeEnvironment();
    command.stdout_stream = proc::Stdio::File(path::Join({root_, log}));
    command.stderr_stream = proc::Stdio::File(path::Join({root_, log}));
    Result<proc::Process> started = proc::Process::Start(command);
    EXPECT_OK(started);
    return started ? std::move(*started) : proc::Process();
  }

  // Every call uses the same address and state file, so a second call acts as a restart of the
  // same hub.
  void StartHub() {
    hub_ = Start(
        "lumenvale-hub",
        {"-http", hub_address_, "-addr", hub_address_, "-discovery", "", "-state", path::Join({root_, "state.json"})},
        "hub.log");
  }

  // Gives "200 {...}" or the text of the error. Callers search the answer, so a hub that is not up
  // yet is simply no match, and they can poll.
  std::string Get(std::string_view api) {
    CancelSource limit(Context::Background(), 2s);
    Result<http::Response> response = http::Get(limit.context(), "http://" + hub_address_ + std::string(api), 32768);
    return response ? std::to_string(response->status) + " " + response->body : response.error().message();
  }

  // Polls until the hub says the node is on line, at most `limit`.
  bool WaitOnline(const std::string& id, Clock::duration limit) {
    // The limit is checked between requests, so a slow last request may run past it by up to its
    // own 2 seconds.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Get("/api/nodes/" + id + "/online").find("\"online\":true") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The node writes its id at its first start, so this polls up to 100 times 100 ms. The 7 is the
  // length of the key up to the opening quote of the value: "id": "ab12" gives ab12.
  std::string NodeID() {
    const std::string config = path::Join({root_, "node.json"});
    for (int i = 0; i < 100; ++i) {
      std::string text = fs::ReadFile(config).value_or("");
      const size_t at = text.find("\"id\": \"");
      if (at != std::string::npos) return text.substr(at + 7, text.find('"', at + 7) - at - 7);
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  testing::TempDir dir_;
  const std::string root_ = dir_.path();
  std::string hub_address_;
  proc::Process hub_, node_;
};

TEST_F(SystemTest, NodeRegistersAndComesBackAfterTheHubRestarts) {
  StartHub();
  node_ = Start("lumenvale-node",
                {"-config", path::Join({root_, "node.json"}), "-hub", hub_address_, "-name", "教室 1"}, "node.log");
  const std::string id = NodeID();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitOnline(id, 20s)) << fs::ReadFile(path::Join({root_, "node.log"})).value_or("");
  EXPECT_NE(Get("/api/state").find("\"name\":\"教室 1\""), std::string::npos) << Get("/api/state");
  // A node the hub has never seen is simply not on line.
  EXPECT_NE(Get("/api/nodes/no-such-node/online").find("\"online\":false"), std::string::npos)
      << Get("/api/nodes/no-such-node/online");

  // A kill gives the hub no chance to save on its way out, so the roster must already be in the
  // state file.
  ASSERT_OK(hub_.Kill());
  (void)hub_.Wait();
  std::this_thread::sleep_for(1500ms);
  StartHub();
  // The roster came back from the state file, and the node reconnects by
  // itself within its growing delays.
  for (int i = 0; i < 50 && Get("/api/state").starts_with("200") == false; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(Get("/api/state").find(id), std::string::npos);
  EXPECT_TRUE(WaitOnline(id, 40s));
  // Read at the end, when the node has been through the loss and the return; both texts must be
  // there.
  const std::string log = fs::ReadFile(path::Join({root_, "node.log"})).value_or("");
  EXPECT_NE(log.find("控制面斷線（"), std::string::npos) << log;
  EXPECT_NE(log.find("後重連；目前的供流維持不變"), std::string::npos) << log;
}

}  // namespace
}  // namespace lv
