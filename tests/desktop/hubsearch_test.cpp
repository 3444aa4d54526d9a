// The remote search's bounds: what one reply sender, or many forged ones,
// can make the launcher keep, probe and start.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "desktop/hubsearch.h"

namespace lv::desktop {
namespace {

// Candidates built here differ in address and port alone, the two parts that Key() joins as
// "addr:port".
discovery::Candidate From(std::string addr, int64_t port) { return {std::move(addr), "hub", "0.6.7", port}; }

TEST(BoundCandidatesTest, PerSenderAndInAll) {
  struct Case {
    const char* name;
    std::vector<discovery::Candidate> in;
    std::vector<std::string> want;  // Key() of each kept candidate
  };
  std::vector<discovery::Candidate> one_host, many_hosts;
  for (int port = 1; port <= 10; ++port) one_host.push_back(From("10.0.0.5", port));
  one_host.push_back(From("10.0.0.6", 39100));
  // One reply per sender keeps the limit per sender out of play: of 100 candidates the first 64
  // stay, in their order of arrival.
  for (int i = 0; i < 100; ++i) many_hosts.push_back(From("10.0.1." + std::to_string(i), 39100));
  std::vector<std::string> first_64;
  for (int i = 0; i < 64; ++i) first_64.push_back("10.0.1." + std::to_string(i) + ":39100");
  const std::vector<Case> cases = {
      {"one host, many ports", one_host, {"10.0.0.5:1", "10.0.0.5:2", "10.0.0.5:3", "10.0.0.5:4", "10.0.0.6:39100"}},
      {"many hosts", many_hosts, first_64},
      {"own addresses left out",
       {From("127.0.0.1", 39100), From("10.0.0.9", 39100), From("10.0.0.7", 1)},
       {"10.0.0.7:1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const discovery::Candidate& kept : BoundCandidates(c.in, {"127.0.0.1", "10.0.0.9"})) got.push_back(kept.Key());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The search driven with fakes: discovery answers with a flood of
// candidates, the probe counts how many run and how many at once.
class FloodedSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Configure(log::DesktopStyle(), [](std::string_view) {});
    // With no local addresses and no fallback addresses, the probes counted below come from the
    // discovered candidates alone.
    env_.local_ipv4 = [] { return std::vector<net::IpAddress>{}; };
    env_.fallback_hub_addresses = [](const std::set<std::string>&, const std::vector<net::IpAddress>&) {
      return std::vector<std::string>{};
    };
    env_.notify = [](std::string_view, std::string_view) {};
    env_.probe_hub = [this](const Context&, std::string_view) -> std::optional<HubInfo> {
      // The value of this call's own increment is kept, because running_ may change again before
      // the lock is taken. peak_ and probes_ are plain ints and need mu_.
      const int now = ++running_;
      {
        std::lock_guard lock(mu_);
        peak_ = std::max(peak_, now);
        ++probes_;
      }
      // Long enough for the workers to overlap.
      std::this_thread::yield();
      --running_;
      // No probe finds a hub, so the search cannot end early on a hit and the count covers each
      // candidate that was kept.
      return std::nullopt;
    };
  }
  void TearDown() override { log::Configure(log::DesktopStyle()); }

  void Discover(std::vector<discovery::Candidate> candidates) {
    env_.discover_hubs = [candidates](const Context&, Clock::duration, int) { return candidates; };
  }

  LauncherEnvironment env_ = DefaultLauncherEnvironment();
  std::atomic<int> running_{0};
  std::mutex mu_;
  int peak_ = 0;
  int probes_ = 0;
};

TEST_F(FloodedSearchTest, OneHostWithTenThousandPorts) {
  std::vector<discovery::Candidate> flood;
  for (int port = 1; port <= 10000; ++port) flood.push_back(From("10.0.0.5", port));
  Discover(std::move(flood));
  EXPECT_FALSE(FindRemoteHubWithContext(Context::Background(), env_).found);
  EXPECT_EQ(probes_, static_cast<int>(discovery::kMaxRepliesPerSender));
  // An upper bound only: how many probes really overlap depends on the scheduler.
  EXPECT_LE(peak_, static_cast<int>(kProbeWorkers));
}

TEST_F(FloodedSearchTest, TenThousandSenders) {
  std::vector<discovery::Candidate> flood;
  for (int i = 0; i < 10000; ++i) {
    // Dividing by 256 spreads i over two octets, so no address repeats: i = 9999 gives 10.39.15.1.
    // The limit per sender never acts and the total is what is tested.
    flood.push_back(From("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1", 39100));
  }
  Discover(std::move(flood));
  EXPECT_FALSE(FindRemoteHubWithContext(Context::Background(), env_).found);
  EXPECT_EQ(probes_, static_cast<int>(discovery::kMaxCandidates));
  EXPECT_LE(peak_, static_cast<int>(kProbeWorkers));
}

TEST(RunOnWorkersTest, RefusedThreadsAreWorkersFewer) {
  struct Case {
    const char* name;
    int threads_granted;  // -1: every one asked for
    size_t want_ran;
  };
  const std::vector<Case> cases = {
      {"all granted", -1, 50},
      {"two granted", 2, 50},
      {"none granted: no task runs, nothing ends the program", 0, 0},
  };
  for (const Case& c : cases) {
    std::atomic<int> started{0};
    WorkerStarter start = [&](std::function<void()> work) -> std::optional<std::thread> {
      // A refusal is an empty optional, not an exception. With 2 granted, the first two requests
      // get a thread and later ones get none, yet those two workers still have to finish all 50
      // tasks.
      if (c.threads_granted >= 0 && started >= c.threads_granted) return std::nullopt;
      ++started;
      return StartWorkerThread(std::move(work));
    };
    // One counter per task shows a task that ran twice as well as one that was skipped, which the
    // returned total could not.
    std::vector<std::atomic<int>> done(50);
    const size_t ran = RunOnWorkers(
        done.size(), 4, [&](size_t i) { ++done[i]; }, start);
    EXPECT_EQ(ran, c.want_ran) << c.name;
    for (const std::atomic<int>& count : done) EXPECT_EQ(count.load(), c.want_ran == 0 ? 0 : 1) << c.name;
    EXPECT_LE(started.load(), 4) << c.name;
  }
}

}  // namespace
}  // namespace lv::desktop
