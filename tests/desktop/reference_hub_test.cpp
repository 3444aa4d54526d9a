// The client edition against the reference hub, run in this process on
// loopback addresses that stand for other computers of the classroom.
#include <gtest/gtest.h>

#include <thread>

#include "../discovery/standin.h"
#include "base/log.h"
#include "desktop/choice.h"
#include "desktop/edition.h"
#include "desktop/environment.h"
#include "desktop/hubsearch.h"
#include "desktop/probe.h"
#include "hub/hub.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

// One reference hub serving HTTP and discovery on `ip`.
class RunningHub {
 public:
  // Port 0 lets the system pick the HTTP port, so addr() is the way to learn it. The discovery
  // port is given by the caller, since several hubs must answer on the same one. If Create fails,
  // error_ holds the message, hub_ stays null and no thread starts.
  RunningHub(const std::string& ip, uint16_t discovery_port, std::string name) {
    hub::Options options;
    options.http_address = ip + ":0";
    options.discovery_address = ip + ":" + std::to_string(discovery_port);
    options.advertise = ip;
    options.name = std::move(name);
    Result<std::unique_ptr<hub::Hub>> created = hub::Hub::Create(std::move(options));
    if (!created.ok()) {
      error_ = created.error().message();
      return;
    }
    hub_ = std::move(created).value();
    // Started last, because the thread's body dereferences hub_.
    thread_ = std::thread([this] { (void)hub_->Run(stop_.context()); });
  }
  ~RunningHub() {
    // Cancel comes before join, or join would wait for a Run that nobody has told to end. After a
    // failed Create there is no thread, hence the joinable check. The hub is destroyed after this
    // body, so it outlives its thread.
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  // Dereferences hub_, so a test must first assert that error() is empty.
  std::string addr() const { return hub_->HttpEndpoint().ToString(); }
  uint16_t DiscoveryPort() const { return hub_->DiscoveryEndpoint().port; }

 private:
  std::string error_;
  std::unique_ptr<hub::Hub> hub_;
  CancelSource stop_;
  std::thread thread_;
};

class ReferenceHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip, so it repeats this check; otherwise it would restore an
    // edition that was never saved.
    if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
    saved_edition_ = Edition();
    SetEdition("client");
    log::Configure(log::DesktopStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    // The search goes to the hubs' loopback addresses only, on the port
    // they share; no guessed address is ever probed.
    env_.discover_hubs = [this](const Context& ctx, Clock::duration window, int port) {
      ++searches_;
      // The launcher must ask for port 39101, but the search then uses discovery_port_, so the
      // test does not need 39101 to be free.
      EXPECT_EQ(port, 39101);
      return discovery::FindAt(ctx, window, discovery_port_, targets_);
    };
    env_.local_ipv4 = [] { return std::vector<net::IpAddress>{}; };
    env_.fallback_hub_addresses = [](const std::set<std::string>&, const std::vector<net::IpAddress>&) {
      return std::vector<std::string>{};
    };
    env_.notify = [this](std::string_view title, std::string_view text) {
      std::lock_guard lock(mu_);
      notes_.push_back(std::string(title) + "|" + std::string(text));
    };
    // An empty Error means success: nothing is really stopped.
    env_.stop_managed_one = [](std::string_view, std::string_view) { return Error(); };
    env_.local_hub_addr = [] { return std::string("127.0.0.1:9"); };  // discard port: nothing answers
    opts_.data_dir = dir_.path();
  }
  void TearDown() override {
    if (testing::LoopbackSendersLookAlike()) return;
    SetEdition(saved_edition_);
    // Replaces the callback that captured this fixture before the fixture is destroyed.
    log::Configure(log::DesktopStyle());
  }
  // A port free on both loopback addresses, for the hubs' discovery.
  static uint16_t SharedPort() {
    // Takes a port the system gives on the first address and tries the same number on the second
    // while the first socket is still open. Both sockets close on return, because the hubs have to
    // bind the port themselves. Gives 0 after twenty failed attempts.
    for (int attempt = 0; attempt < 20; ++attempt) {
      Result<net::UdpSocket> first = net::UdpSocket::Bind("127.0.0.20:0");
      if (!first.ok()) continue;
      const uint16_t port = first->LocalEndpoint().port;
      if (net::UdpSocket::Bind("127.0.0.30:" + std::to_string(port)).ok()) return port;
    }
    return 0;
  }
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempDir dir_;
  Options opts_;
  uint16_t discovery_port_ = SharedPort();
  std::vector<net::IpAddress> targets_ = {net::IpAddress::V4(127, 0, 0, 20), net::IpAddress::V4(127, 0, 0, 30)};
  std::atomic<int> searches_{0};
  std::mutex mu_;
  std::vector<std::string> logs_, notes_;
  std::string saved_edition_;
  LauncherEnvironment env_ = DefaultLauncherEnvironment();
};

TEST_F(ReferenceHubTest, ClientFindsTheHubInOneSearch) {
  RunningHub hub("127.0.0.20", discovery_port_, "教室中控");
  ASSERT_EQ(hub.error(), "");
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  // Not searching means a hub was found; not local means it is taken as another computer, although
  // it runs in this process.
  EXPECT_FALSE(choice.searching);
  EXPECT_FALSE(choice.local);
  EXPECT_EQ(choice.addr, hub.addr());
  EXPECT_EQ(choice.console, "http://" + hub.addr() + "/");
  EXPECT_EQ(searches_.load(), 1);
  EXPECT_TRUE(notes_.empty());

  std::optional<HubInfo> info = ProbeHub(choice.addr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.6.7");
  EXPECT_EQ(info->hub_name, "教室中控");
  EXPECT_TRUE(HubHealthy(choice.console));
  // No node of that identity has registered: the online request answers
  // 404, the state has no such entry.
  EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), choice.console, "lab pc/7"));
}

TEST_F(ReferenceHubTest, TwoHubsOfTheSameVersionTheFirstIsChosenAndTheOtherReported) {
  RunningHub first("127.0.0.20", discovery_port_, "一");
  RunningHub second("127.0.0.30", discovery_port_, "二");
  ASSERT_EQ(first.error(), "");
  ASSERT_EQ(second.error(), "");
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_EQ(choice.addr, first.addr());
  EXPECT_EQ(searches_.load(), 1);
  EXPECT_TRUE(Logged("警告：區網內有多個 Hub。本機連 " + first.addr() + "；另外還有 " + second.addr() + "（0.6.7）。"));
  ASSERT_EQ(notes_.size(), 1u);
  // A note is stored as title, bar, text, so this prefix covers the whole title and the start of
  // the text.
  EXPECT_TRUE(notes_[0].starts_with("Lumenvale 偵測到多個中控台|本機連到 " + first.addr() + "，區網內另有 " +
                                    second.addr() + "（0.6.7）。"));
}

TEST_F(ReferenceHubTest, ExactVersionWinsOverACompatibleHubThatSortsFirst) {
  testing::StandInHttp newer(testing::StandInHttp::Info("0.6.9"), "127.0.0.20:0");
  const std::string newer_port = newer.addr().substr(newer.addr().rfind(':') + 1);
  testing::StandInResponder newer_discovery(
      {{testing::StandInResponder::Json("lumenvale/1", "新版", "0.6.9", std::stoi(newer_port)), 0ms, ""}},
      "127.0.0.20:" + std::to_string(discovery_port_));
  ASSERT_EQ(newer_discovery.error(), "");
  RunningHub exact("127.0.0.30", discovery_port_, "教室中控");
  ASSERT_EQ(exact.error(), "");
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_EQ(choice.addr, exact.addr());
  EXPECT_TRUE(Logged("另外還有 " + newer.addr() + "（0.6.9）。"));
}

}  // namespace
}  // namespace lv::desktop
