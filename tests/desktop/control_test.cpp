// The control port: what the server acts on, what the client concludes,
// and how acquiring the port gives way to a stop. Every test uses its own
// ephemeral loopback port, never the real one.
#include "desktop/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "desktop/instance_files.h"
#include "loopback_peer.h"
#include "platform/fs.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using desktop::testing::FreeLoopbackAddr;
using desktop::testing::OneShotServer;
using desktop::testing::RawExchange;
using desktop::testing::WaitUntil;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

const std::string kReply(kDesktopControlReply);

// A running instance server on an ephemeral port whose hooks record what
// they were called with. `block_handle` holds every handle hook until
// Release().
class InstanceServer {
 public:
  explicit InstanceServer(bool with_prepare = true, bool block_handle = false) : block_(block_handle) {
    Result<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return;
    listener_ = std::move(listener).value();
    addr_ = listener_.LocalEndpoint().ToString();
    if (with_prepare) {
      prepare_ = [this](Action action) { Record("prepare", action); };
    }
    handle_ = [this](Action action) {
      Record("handle", action);
      std::unique_lock lock(mu_);
      released_cv_.wait(lock, [this] { return !block_ || released_; });
    };
    thread_ = std::thread([this] { ServeDesktopInstanceWithHooks(listener_, prepare_, handle_); });
  }
  ~InstanceServer() {
    Release();
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& addr() const { return addr_; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  void Record(const char* hook, Action action) {
    std::lock_guard lock(mu_);
    calls_.push_back(Sprintf("%s %d", hook, static_cast<int>(action)));
    if (std::string_view(hook) == "handle") ++handled_;
  }

  bool block_;
  net::TcpListener listener_;
  std::string addr_;
  DesktopActionHook prepare_, handle_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> calls_;
  size_t handled_ = 0;
};

TEST(DesktopCommandTest, CommandLinesAndTheirActions) {
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    Action want;
  };
  const std::vector<Case> cases = {
      {"open", "open\n", false, Action::kOpen},
      {"blanks and CRLF", "  open\r\n", false, Action::kOpen},
      {"ended by half-close", "open", true, Action::kOpen},
      {"stop", "stop\n", false, Action::kStop},
      {"reload", "reload\n", false, Action::kReload},
      {"upper case", "OPEN\n", false, Action::kNone},
      {"longer word", "opened\n", false, Action::kNone},
      {"menu-only action", "2\n", false, Action::kNone},
      {"junk bytes", std::string("\x00\xff\x1b[31mstop\n"sv), false, Action::kNone},
      {"empty", "\n", false, Action::kNone},
      // Cut at 32 bytes before trimming: the first 32 still trim to "open".
      {"long blank tail", "open" + std::string(40, ' ') + "\n", false, Action::kOpen},
      {"command past 32 bytes", std::string(30, ' ') + "open\n", false, Action::kNone},
      {"second line ignored", "reload\nstop\n", false, Action::kReload},
  };
  for (const Case& c : cases) {
    InstanceServer server;
    const std::string reply = RawExchange(server.addr(), c.bytes, c.half_close);
    if (c.want == Action::kNone) {
      EXPECT_EQ(reply, "") << c.name;
      EXPECT_TRUE(server.Calls().empty()) << c.name;
    } else {
      EXPECT_EQ(reply, kReply) << c.name;
      const std::string code = std::to_string(static_cast<int>(c.want));
      EXPECT_EQ(server.Calls(), (std::vector<std::string>{"prepare " + code, "handle " + code})) << c.name;
    }
  }
}

TEST(DesktopCommandTest, HandleWithoutPrepareRunsAfterTheReply) {
  InstanceServer server(/*with_prepare=*/false);
  EXPECT_EQ(RawExchange(server.addr(), "stop\n"), kReply);
  EXPECT_EQ(server.Calls(), std::vector<std::string>{"handle 4"});
}

TEST(DesktopCommandTest, HostileClientsLeaveTheServerServing) {
  InstanceServer server;
  // A silent client holds one task until its deadline; others go on.
  Result<net::TcpStream> silent = net::TcpStream::Dial(Context::Background(), server.addr(), 2s);
  ASSERT_OK(silent);
  // A megabyte line: 32 bytes are read, the rest is refused with the
  // connection.
  {
    Result<net::TcpStream> flood = net::TcpStream::Dial(Context::Background(), server.addr(), 2s);
    ASSERT_OK(flood);
    // Where the refusal does not reset the connection (Wine), the write
    // ends at its deadline.
    flood->SetWriteDeadline(Clock::now() + 2s);
    flood->SetReadDeadline(Clock::now() + 2s);
    (void)flood->WriteAll(std::string(1 << 20, 'a'));
    uint8_t byte[1];
    Result<size_t> got = flood->Read(byte);
    EXPECT_TRUE(!got.ok() || *got == 0);
  }
  EXPECT_EQ(RawExchange(server.addr(), "open\n"), kReply);
  EXPECT_EQ(server.Calls(), (std::vector<std::string>{"prepare 1", "handle 1"}));
}

TEST(DesktopCommandTest, ConnectionTasksAreBounded) {
  InstanceServer server(/*with_prepare=*/true, /*block_handle=*/true);
  // Every task is busy in a handle hook that does not return yet.
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kMaxDesktopControlTasks; ++i) {
    clients.emplace_back([&] { EXPECT_EQ(RawExchange(server.addr(), "reload\n", false, 20s), kReply); });
  }
  ASSERT_TRUE(WaitUntil([&] { return server.Handled() == kMaxDesktopControlTasks; }));
  // One more is closed without acting.
  EXPECT_EQ(RawExchange(server.addr(), "stop\n"), "");
  EXPECT_EQ(server.Handled(), kMaxDesktopControlTasks);
  server.Release();
  for (std::thread& client : clients) client.join();
  // Finished tasks make room again.
  EXPECT_EQ(RawExchange(server.addr(), "open\n"), kReply);
  const std::vector<std::string> calls = server.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "handle 4"), 0);
  EXPECT_EQ(calls.back(), "handle 1");
}

TEST(DesktopClientTest, RepliesAndOwnership) {
  struct Case {
    const char* name;
    std::string reply;
    bool control_port;  // the not-a-control-port error, not a read error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"acknowledged", kReply, false, true},
      {"CRLF", "LUMENVALE/1\r\n", true, false},
      {"version 2", "LUMENVALE/2\n", true, false},
      {"trailing bytes after the line", "LUMENVALE/1\nmore", false, true},
      {"closed without a reply", "", false, false},
      {"no line feed within 64 bytes", std::string(100, 'x'), false, false},
  };
  for (const Case& c : cases) {
    OneShotServer server(c.reply);
    auto [owned, err] = SendDesktopCommandWithOwnershipAt(server.addr(), "open");
    EXPECT_TRUE(owned) << c.name;
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
    if (!c.ok) {
      EXPECT_EQ(err.message() == "39102 不是 Lumenvale 桌面控制埠", c.control_port) << c.name << ": " << err.message();
    }
    EXPECT_EQ(server.Received(), "open\n") << c.name;
  }
}

TEST(DesktopClientTest, NobodyListeningIsNotOwned) {
  auto [owned, err] = SendDesktopCommandWithOwnershipAt(FreeLoopbackAddr(), "stop");
  EXPECT_FALSE(owned);
  EXPECT_TRUE(err);
}

TEST(DesktopClientTest, RoundTripWithTheServer) {
  InstanceServer server;
  EXPECT_OK(SendDesktopCommandAt(server.addr(), "reload"));
  // The handle hook runs after the reply, which the client does not wait for.
  ASSERT_TRUE(WaitUntil([&] { return server.Handled() == 1; }));
  EXPECT_EQ(server.Calls(), (std::vector<std::string>{"prepare 5", "handle 5"}));
  // The server does not answer what it did not understand.
  auto [owned, err] = SendDesktopCommandWithOwnershipAt(server.addr(), "status");
  EXPECT_TRUE(owned);
  EXPECT_TRUE(err);
}

TEST(AcquireDesktopInstanceTest, BusyWaitingAndTimeout) {
  const std::string addr = FreeLoopbackAddr();
  ASSIGN_OR_FAIL(DesktopInstanceClaim first, AcquireDesktopInstanceAt(addr, false, 8s));
  ASSERT_TRUE(first.listener.has_value());
  EXPECT_FALSE(first.busy);

  // A second launch never waits and never calls a held port an error.
  ASSIGN_OR_FAIL(DesktopInstanceClaim second, AcquireDesktopInstanceAt(addr, false, 8s));
  EXPECT_TRUE(second.busy);
  EXPECT_FALSE(second.listener.has_value());

  Result<DesktopInstanceClaim> timed_out = AcquireDesktopInstanceAt(addr, true, 200ms);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().message().starts_with("等待舊的 Lumenvale 圖示結束逾時："))
      << timed_out.error().message();
  EXPECT_TRUE(Is(timed_out.error(), net::kErrAddressInUse)) << timed_out.error().message();

  // A replacement gets the port once the old instance lets it go.
  std::thread release([&] { first.listener->Close(); });
  Result<DesktopInstanceClaim> replacement = AcquireDesktopInstanceAt(addr, true, 8s);
  release.join();
  ASSERT_OK(replacement);
  EXPECT_TRUE(replacement->listener.has_value());
}

TEST(AcquireDesktopLaunchTest, ReplacementGivesWayToTheStopMarker) {
  lv::testing::TempDir dir;
  const std::string addr = FreeLoopbackAddr();
  std::vector<bool> waits;
  auto acquire = [&](bool wait) {
    waits.push_back(wait);
    return AcquireDesktopInstanceAt(addr, wait, 8s);
  };

  // A normal launch neither waits nor looks at the marker.
  ASSERT_OK(WriteDesktopStopRequest(dir.path()));
  {
    ASSIGN_OR_FAIL(DesktopLaunch launch, AcquireDesktopLaunch(dir.path(), false, acquire));
    EXPECT_TRUE(launch.listener.has_value());
    EXPECT_FALSE(launch.stop_requested);
  }
  // A replacement finds the marker before it tries: the port is not asked for.
  waits.clear();
  {
    ASSIGN_OR_FAIL(DesktopLaunch launch, AcquireDesktopLaunch(dir.path(), true, acquire));
    EXPECT_TRUE(launch.stop_requested);
    EXPECT_FALSE(launch.busy);
    EXPECT_FALSE(launch.listener.has_value());
    EXPECT_TRUE(waits.empty());
  }
  // ...and after it bound the port: it lets the port go again.
  ASSERT_OK(ClearDesktopStopRequest(dir.path()));
  auto stop_while_waiting = [&](bool wait) {
    waits.push_back(wait);
    Result<DesktopInstanceClaim> claim = AcquireDesktopInstanceAt(addr, wait, 8s);
    EXPECT_OK(WriteDesktopStopRequest(dir.path()));
    return claim;
  };
  {
    ASSIGN_OR_FAIL(DesktopLaunch launch, AcquireDesktopLaunch(dir.path(), true, stop_while_waiting));
    EXPECT_TRUE(launch.stop_requested);
    EXPECT_FALSE(launch.listener.has_value());
    EXPECT_EQ(waits, std::vector<bool>{true});
  }
  ASSIGN_OR_FAIL(DesktopInstanceClaim again, AcquireDesktopInstanceAt(addr, false, 8s));
  EXPECT_TRUE(again.listener.has_value()) << "the replacement kept the port";

  // Without a marker the replacement keeps the port; a busy port is busy.
  ASSERT_OK(ClearDesktopStopRequest(dir.path()));
  again.listener->Close();
  {
    ASSIGN_OR_FAIL(DesktopLaunch launch, AcquireDesktopLaunch(dir.path(), true, acquire));
    EXPECT_TRUE(launch.listener.has_value());
    EXPECT_FALSE(launch.stop_requested);
    ASSIGN_OR_FAIL(DesktopLaunch second, AcquireDesktopLaunch(dir.path(), false, acquire));
    EXPECT_TRUE(second.busy);
  }
  Result<DesktopLaunch> failed = AcquireDesktopLaunch(
      dir.path(), false, [](bool) -> Result<DesktopInstanceClaim> { return NewError("listen failed"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "listen failed");
}

}  // namespace
}  // namespace lv::desktop
