#include "desktop/choice.h"

#include <gtest/gtest.h>

#include "../discovery/standin.h"
#include "base/log.h"
#include "desktop/edition.h"
#include "desktop/environment.h"
#include "desktop/hubsearch.h"
#include "desktop/startup.h"
#include "platform/fs.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::StandInHttp;
using testing::StandInResponder;

TEST(FallbackHubAddressesTest, DotOneAndDotTwoOfPrivateNetworks) {
  const auto v4 = net::IpAddress::V4;
  EXPECT_EQ(FallbackHubAddresses({"127.0.0.1", "192.168.48.10"}, {v4(192, 168, 48, 10)}),
            (std::vector<std::string>{"192.168.48.1:39100", "192.168.48.2:39100"}));
  EXPECT_EQ(FallbackHubAddresses({"127.0.0.1", "192.168.48.1"}, {v4(192, 168, 48, 1)}),
            std::vector<std::string>{"192.168.48.2:39100"});
  EXPECT_EQ(FallbackHubAddresses({"127.0.0.1", "10.2.3.4", "8.8.8.8", "169.254.1.1"},
                                 {v4(8, 8, 8, 8), v4(169, 254, 1, 1), v4(10, 2, 3, 4)}),
            (std::vector<std::string>{"10.2.3.1:39100", "10.2.3.2:39100"}));
}

TEST(SortStringsUniqueTest, ByteOrderWithoutRepeats) {
  std::vector<std::string> list = {"10.0.0.9:39100", "10.0.0.10:39100", "10.0.0.9:39100", "b", "B"};
  SortStringsUnique(list);
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.10:39100", "10.0.0.9:39100", "B", "b"}));
}

TEST(StartupTest, CancellationAndSleep) {
  CancelSource source;
  EXPECT_FALSE(StartupCancellationError(source.context()));
  // true means the whole time was slept. A null context is accepted and simply cannot be
  // cancelled.
  EXPECT_TRUE(SleepStartup(&source.context(), 1ms));
  EXPECT_TRUE(SleepStartup(nullptr, 1ms));
  source.Cancel();
  EXPECT_TRUE(Is(StartupCancellationError(source.context()), kErrStartupCanceledByStop));
  EXPECT_FALSE(SleepStartup(&source.context(), 10s));
  EXPECT_EQ(kErrStartupCanceledByStop.message(), "Lumenvale startup canceled by Stop");
}

// Every slot that reaches the network or processes is pointed at loopback
// stand-ins or recorders, so no test probes a guessed or real address.
class HubChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_edition_ = Edition();
    SetEdition("client");
    // The sink captures this, so TearDown has to replace it before the fixture is destroyed.
    log::Configure(log::DesktopStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    // A local hub address where nothing answers, until a test puts one there.
    {
      // Binds a port and gives it up at the end of the block, which leaves a well-formed address
      // with no listener behind it.
      StandInHttp closed([](const std::string&) { return StandInHttp::Answer{}; });
      local_addr_ = closed.addr();
    }
    // The slots read the fixture's fields when they are called, so a test can change local_addr_,
    // stop_error_ or guesses_ after SetUp and between two calls.
    env_.local_hub_addr = [this] { return local_addr_; };
    env_.stop_managed_one = [this](std::string_view, std::string_view name) {
      std::lock_guard lock(mu_);
      stops_.push_back(std::string(name));
      return stop_error_;
    };
    env_.ensure_hub_with_startup = [this](const Context&, const DesktopStartupGate*, std::string_view,
                                          std::string_view advertise) {
      std::lock_guard lock(mu_);
      ensures_.push_back(std::string(advertise));
      return ensure_error_;
    };
    env_.notify = [this](std::string_view title, std::string_view text) {
      std::lock_guard lock(mu_);
      notes_.push_back(std::string(title) + "|" + std::string(text));
    };
    // Checks that the search is asked for with the expected port and window, then uses neither and
    // asks the loopback responder for only 300ms.
    env_.discover_hubs = [this](const Context& ctx, Clock::duration window, int port) {
      ++searches_;
      EXPECT_EQ(port, 39101);
      EXPECT_EQ(window, 1500ms);
      const net::IpAddress loopback[] = {net::IpAddress::V4(127, 0, 0, 1)};
      return discovery::FindAt(ctx, 300ms, responder_port_, loopback);
    };
    env_.local_ipv4 = [] { return std::vector<net::IpAddress>{net::IpAddress::V4(127, 0, 0, 44)}; };
    // Records the own addresses it was given and returns guesses_, which has no entries unless a
    // test fills it, so no private network is probed.
    env_.fallback_hub_addresses = [this](const std::set<std::string>& local_set, const std::vector<net::IpAddress>&) {
      local_set_ = local_set;
      return guesses_;
    };
    opts_.data_dir = dir_.path();
  }
  void TearDown() override {
    SetEdition(saved_edition_);
    log::Configure(log::DesktopStyle());
  }

  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const std::string& line : logs_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Answers discovery from `ip` for each HTTP stand-in.
  // Tests that use it skip where loopback senders look alike.
  std::unique_ptr<StandInResponder> Announce(std::vector<std::pair<std::string, const StandInHttp*>> hubs) {
    std::vector<StandInResponder::Reply> replies;
    for (const auto& [ip, hub] : hubs) {
      const std::string port = hub->addr().substr(hub->addr().rfind(':') + 1);
      replies.push_back({StandInResponder::Json("lumenvale/1", "hub", "?", std::stoi(port)), 0ms, ip});
    }
    // The caller has to keep the returned responder while it searches; responder_port_ still holds
    // the old port number after the responder is gone.
    auto responder = std::make_unique<StandInResponder>(std::move(replies));
    responder_port_ = responder->port();
    return responder;
  }

  testing::TempDir dir_;
  Options opts_;
  std::mutex mu_;
  std::vector<std::string> logs_, stops_, ensures_, notes_;
  // Both default to success, so stopping and starting work unless a test sets a failure.
  Error stop_error_, ensure_error_;
  std::string local_addr_;
  int responder_port_ = 9;  // discard port: nothing answers
  std::atomic<int> searches_{0};
  std::vector<std::string> guesses_;
  std::set<std::string> local_set_;
  std::string saved_edition_;
  // The real environment with every slot that reaches the network or
  // processes replaced.
  LauncherEnvironment env_ = DefaultLauncherEnvironment();
};

TEST_F(HubChoiceTest, ExactVersionFirstAndTheOtherIsReported) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  // The newer hub has the lower address and would win by order, so choosing the other one shows
  // that the exact version goes first.
  StandInHttp newer(StandInHttp::Info("0.6.9"), "127.0.0.20:0");
  StandInHttp exact(StandInHttp::Info("0.6.7"), "127.0.0.30:0");
  auto responder = Announce({{"127.0.0.20", &newer}, {"127.0.0.30", &exact}});
  RemoteHub found = FindRemoteHubWithContext(Context::Background(), env_);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.choice.addr, exact.addr());
  EXPECT_EQ(found.choice.console, "http://" + exact.addr() + "/");
  EXPECT_EQ(searches_.load(), 1);
  EXPECT_EQ(found.others, std::vector<std::string>{newer.addr() + "（0.6.9）"});
  // The search reports; telling the user is its caller's choice.
  EXPECT_TRUE(notes_.empty());
  WarnMultipleHubs(env_, found.choice.addr, found.others);
  EXPECT_TRUE(Logged("警告：區網內有多個 Hub。本機連 " + exact.addr() + "；另外還有 " + newer.addr() +
                     "（0.6.9）。教室可能分散在不同中控台，請用 -hub 明確指定。"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "Lumenvale 偵測到多個中控台|本機連到 " + exact.addr() + "，區網內另有 " + newer.addr() +
                           "（0.6.9）。若教室在中控台裡缺少，請用 -hub 指定同一個。");
  EXPECT_EQ(local_set_, (std::set<std::string>{"127.0.0.1", "127.0.0.44"}));
}

TEST_F(HubChoiceTest, SameVersionsTheFirstInOrderWins) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  StandInHttp first(StandInHttp::Info("0.6.7"), "127.0.0.20:0");
  StandInHttp second(StandInHttp::Info("0.6.7"), "127.0.0.30:0");
  StandInHttp third(StandInHttp::Info("0.6.7"), "127.0.0.35:0");
  // Announced as .30, .20, .35, the hubs must come back with .20 chosen and .30, .35 as the
  // others, so the order of the replies does not matter.
  auto responder = Announce({{"127.0.0.30", &second}, {"127.0.0.20", &first}, {"127.0.0.35", &third}});
  RemoteHub found = FindRemoteHubWithContext(Context::Background(), env_);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.choice.addr, first.addr());
  EXPECT_EQ(found.others, (std::vector<std::string>{second.addr() + "（0.6.7）", third.addr() + "（0.6.7）"}));
}

TEST_F(HubChoiceTest, CompatibleVersionWhenNoneIsExact) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  // 0.6.9 differs from the desktop's 0.6.7 only in the last number and is accepted; 0.7.0 in a
  // later test is not.
  StandInHttp compatible(StandInHttp::Info("0.6.9"), "127.0.0.20:0");
  auto responder = Announce({{"127.0.0.20", &compatible}});
  RemoteHub found = FindRemoteHubWithContext(Context::Background(), env_);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.choice.addr, compatible.addr());
  EXPECT_TRUE(notes_.empty());  // only one hub
}

TEST_F(HubChoiceTest, HubAnsweringFromAnOwnAddressIsNotProbed) {
  StandInHttp own(StandInHttp::Info("0.6.7"), "127.0.0.1:0");
  StandInHttp also_own(StandInHttp::Info("0.6.7"), "127.0.0.44:0");
  auto responder = Announce({{"", &own}, {"127.0.0.44", &also_own}});
  RemoteHub found = FindRemoteHubWithContext(Context::Background(), env_);
  EXPECT_FALSE(found.found);
  EXPECT_TRUE(own.paths().empty());
  EXPECT_TRUE(also_own.paths().empty());
}

TEST_F(HubChoiceTest, GuessedAddressesAreProbedToo) {
  StandInHttp guessed(StandInHttp::Info("0.6.7"), "127.0.0.60:0");
  // No responder is announced here and responder_port_ is still 9, so the guess is the only way to
  // this hub.
  guesses_ = {guessed.addr()};
  RemoteHub found = FindRemoteHubWithContext(Context::Background(), env_);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.choice.addr, guessed.addr());
}

TEST_F(HubChoiceTest, OnlyIncompatibleHubsClientKeepsSearching) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  StandInHttp future(StandInHttp::Info("0.7.0"), "127.0.0.20:0");
  auto responder = Announce({{"127.0.0.20", &future}});
  // Finding no usable hub is not an error for a client: the choice succeeds with searching set and
  // no address.
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_TRUE(choice.searching);
  EXPECT_EQ(choice.addr, "");
  EXPECT_EQ(choice.console, "");
  EXPECT_FALSE(choice.local);
  EXPECT_TRUE(Logged("警告：區網內找到 Hub " + future.addr() + "（0.7.0），但版本都與本機桌面 0.6.7 不同，不會連線"));
  EXPECT_TRUE(Logged("被控版：還沒找到中控版的電腦，背景持續尋找中（不會自己開總機）"));
  ASSERT_EQ(notes_.size(), 1u);  // the version warning is not a notification
  EXPECT_EQ(notes_[0],
            "Lumenvale 正在尋找中控電腦|請確認中控版的電腦已開機並在同一個網路。跨網段時，請從 Lumenvale "
            "圖示的選單選「切換總機…」填入它的 IP。");
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(ensures_.empty());  // a client never starts a hub
}

TEST_F(HubChoiceTest, ClientUsesTheFoundHubAfterStoppingItsOwn) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  StandInHttp hub(StandInHttp::Info("0.6.7"), "127.0.0.20:0");
  auto responder = Announce({{"127.0.0.20", &hub}});
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_EQ(choice.addr, hub.addr());
  EXPECT_FALSE(choice.local);
  EXPECT_FALSE(choice.searching);
  EXPECT_EQ(stops_, std::vector<std::string>{"hub"});

  // The responder is still running, so the same hub is found again and the failure comes from the
  // stop. The error keeps its identity under the added prefix.
  stop_error_ = NewError("PID 檔內容無效");
  Result<HubChoice> failed = ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "停止舊本機 Hub：PID 檔內容無效");
  EXPECT_TRUE(Is(failed.error(), stop_error_));
}

TEST_F(HubChoiceTest, ConfiguredHubIsUsedEvenWhenSilent) {
  // A server that answers 503 counts as not reachable. The configured address is kept all the
  // same, without a search, and the own hub is still stopped.
  StandInHttp silent([](const std::string&) { return StandInHttp::Answer{503, ""}; });
  opts_.hub = silent.addr();
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_EQ(choice.addr, silent.addr());
  EXPECT_EQ(choice.console, "http://" + silent.addr() + "/");
  EXPECT_TRUE(Logged("警告：指定的 Hub " + silent.addr() + " 目前連不上；Node 仍照指定連線並持續重試，不另開本機 Hub"));
  EXPECT_EQ(searches_.load(), 0);
  EXPECT_EQ(stops_, std::vector<std::string>{"hub"});
}

TEST_F(HubChoiceTest, ConfiguredHubOfAnotherVersionIsUsedWithAReminder) {
  // The version differs in the middle number, yet a configured address is kept and only a reminder
  // is logged.
  StandInHttp other(StandInHttp::Info("0.5.0"));
  opts_.hub = other.addr();
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_EQ(choice.addr, other.addr());
  EXPECT_TRUE(Logged("提醒：指定的 Hub " + other.addr() + " 版本 0.5.0 與本機桌面 0.6.7 不同，仍照指定連線"));
}

TEST_F(HubChoiceTest, RejoinAddressIsUsedWithoutASearch) {
  StandInHttp hub(StandInHttp::Info("0.5.0"));  // its version is not checked again
  // Spaces, scheme and final slash are stripped, leaving the plain host and port that addr()
  // gives.
  opts_.rejoin = " http://" + hub.addr() + "/ ";
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_EQ(choice.addr, hub.addr());
  EXPECT_EQ(searches_.load(), 0);
}

TEST_F(HubChoiceTest, OldLocalHubIsWaitedForUntilItStopsAnswering) {
  auto answering = std::make_shared<std::atomic<bool>>(true);
  StandInHttp local([answering](const std::string&) {
    return *answering ? StandInHttp::Answer{200, R"({"version":"0.6.7"})"} : StandInHttp::Answer{503, ""};
  });
  // The own hub answers for the first 300ms and then gives 503. The choice must keep asking until
  // then, hence at least two requests.
  local_addr_ = local.addr();
  StandInHttp hub(StandInHttp::Info("0.6.7"));
  opts_.hub = hub.addr();
  std::thread goes_down([answering] {
    std::this_thread::sleep_for(300ms);
    *answering = false;
  });
  Result<HubChoice> choice = ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_);
  // Joined before the first ASSERT, which returns on failure; destroying a thread that is still
  // joinable ends the program.
  goes_down.join();
  ASSERT_OK(choice);
  EXPECT_GE(local.paths().size(), 2u);  // polled until it went down
}

TEST_F(HubChoiceTest, ControllerReusesALocalHubOfItsVersion) {
  SetEdition("controller");
  StandInHttp local(StandInHttp::Info("0.6.7"));
  local_addr_ = local.addr();
  opts_.hub = "10.9.9.9:39100";  // ignored by the controller edition
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_TRUE(choice.local);
  EXPECT_EQ(choice.addr, local.addr());
  EXPECT_EQ(choice.console, "http://" + local.addr() + "/");
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(ensures_.empty());
  EXPECT_EQ(searches_.load(), 0);
}

TEST_F(HubChoiceTest, ControllerReplacesALocalHubOfAnotherVersion) {
  SetEdition("controller");
  // A difference in the last number alone is enough to have the local hub stopped and a new one
  // started, whereas a remote 0.6.9 was accepted above.
  StandInHttp local(StandInHttp::Info("0.6.6"));
  local_addr_ = local.addr();
  env_.hub_healthy = [](const Context&, std::string_view) { return false; };  // went down at once
  opts_.advertise = "192.168.48.10";
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_TRUE(choice.local);
  EXPECT_EQ(stops_, std::vector<std::string>{"hub"});
  EXPECT_EQ(ensures_, std::vector<std::string>{"192.168.48.10"});

  stop_error_ = NewError("拒絕");
  Result<HubChoice> failed = ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "停止舊版本機 Hub：拒絕");
}

TEST_F(HubChoiceTest, ControllerStartsAHubWhenNoneAnswers) {
  SetEdition("controller");
  // local_addr_ is the closed address from SetUp, so the probe fails and the choice goes on to
  // start a hub without stopping one first.
  ASSIGN_OR_FAIL(HubChoice choice, ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_));
  EXPECT_TRUE(choice.local);
  EXPECT_EQ(ensures_.size(), 1u);
  EXPECT_TRUE(stops_.empty());

  ensure_error_ = NewError("找不到必要元件 lumenvale-hub.exe；請重新安裝 Lumenvale");
  Result<HubChoice> failed = ChooseHubWithStartup(Context::Background(), nullptr, opts_, env_);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ensure_error_));
}

TEST_F(HubChoiceTest, CancelledStartUp) {
  CancelSource cancel;
  cancel.Cancel();
  Result<HubChoice> choice = ChooseHubWithStartup(cancel.context(), nullptr, opts_, env_);
  ASSERT_FALSE(choice.ok());
  EXPECT_TRUE(Is(choice.error(), kErrStartupCanceledByStop));
  EXPECT_EQ(searches_.load(), 0);
}

TEST_F(HubChoiceTest, StopDuringTheSearchEndsTheChoiceAsCancelled) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  StandInHttp hub(StandInHttp::Info("0.6.7"), "127.0.0.20:0");
  auto responder = Announce({{"127.0.0.20", &hub}});
  CancelSource cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  Result<HubChoice> choice = ChooseHubWithStartup(cancel.context(), nullptr, opts_, env_);
  stopper.join();
  ASSERT_FALSE(choice.ok());
  EXPECT_TRUE(Is(choice.error(), kErrStartupCanceledByStop));
  EXPECT_TRUE(stops_.empty());
  EXPECT_TRUE(notes_.empty());
}

TEST_F(HubChoiceTest, WaitHubDown) {
  StandInHttp up(StandInHttp::Info("0.6.7"));
  const auto start = Clock::now();
  // The wait has no result: when the limit runs out with the hub still up, it just returns.
  WaitHubDownWithContext(Context::Background(), "http://" + up.addr() + "/", 300ms, env_);
  EXPECT_GE(Clock::now() - start, 300ms);  // still answering: waited the whole limit
  const size_t polls = up.paths().size();
  EXPECT_GE(polls, 2u);

  CancelSource cancel;
  cancel.Cancel();
  // The unchanged request count below shows that a cancelled wait returns before its first poll,
  // whatever the limit.
  WaitHubDownWithContext(cancel.context(), "http://" + up.addr() + "/", 10s, env_);
  EXPECT_EQ(up.paths().size(), polls);  // not even asked once
}

}  // namespace
}  // namespace lv::desktop
