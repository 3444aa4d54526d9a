// The console's gates one by one: which Host names the hub, which Origin
// may change it, how password guesses are slowed, and the log-in sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "http/server.h"
#include "hub/access.h"
#include "support/support.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;

TEST(IsOwnHostTest, OnlyTheHubsNamesAndAddresses) {
  const OwnHosts own{{"hubpc", "hub.school.lan"},
                     {*net::IpAddress::Parse("192.168.1.10"), *net::IpAddress::Parse("fd00::10")}};
  struct Case {
    std::string host;
    bool own;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST:39100", true},
      {"127.0.0.1", true},
      {"127.0.0.1:39100", true},
      {"127.9.9.9:1", true},
      {"[::1]:39100", true},
      {"[::ffff:127.0.0.1]:39100", true},
      {"192.168.1.10:39100", true},
      {"[fd00::10]", true},
      {"hubpc:39100", true},
      {"HubPC", true},
      {"hub.school.lan.:39100", true},
      // A rebound name, however close to the hub's.
      {"evil.example:39100", false},
      {"hubpc.evil.example", false},
      {"hubpc.", true},
      {"192.168.1.11:39100", false},
      {"0.0.0.0:39100", false},
      {"[::]:39100", false},
      {"localhost.evil.example", false},
      // Not an authority at all.
      {"", false},
      {"hubpc/x", false},
      {"user@hubpc", false},
      {"hubpc:port", false},
      {"[::1", false},
      {"hubpc:39100 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnHost(c.host, own), c.own) << c.host;
}

TEST(IsSameOriginTest, APresentOriginMustBeTheHubItself) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1:39100", true},
      {"http://127.0.0.1:39100", "127.0.0.1:39100", true},
      {"HTTP://HubPC:39100", "hubpc:39100", true},
      {"http://hubpc", "hubpc:80", true},
      {"http://hubpc:80", "hubpc", true},
      {"http://evil.example:39100", "127.0.0.1:39100", false},
      {"http://127.0.0.1:8080", "127.0.0.1:39100", false},
      {"https://127.0.0.1:39100", "127.0.0.1:39100", false},
      {"null", "127.0.0.1:39100", false},
      {"", "127.0.0.1:39100", false},
      {"http://127.0.0.1:39100/", "127.0.0.1:39100", false},
      {"http://127.0.0.1:39100", "", false},
  };
  for (const Case& c : cases) {
    // IsSameOrigin gets a view into c.origin, which stays alive for the whole pass of the loop.
    const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    EXPECT_EQ(IsSameOrigin(origin, c.host), c.allowed) << c.origin.value_or("(none)") << " for " << c.host;
  }
}

// A clock the test moves by hand.
struct ManualClock {
  // Starts an hour past the epoch, so a default-constructed time point lies in the past and not at
  // the present moment.
  Clock::time_point now = Clock::time_point() + 1h;
  // The returned function keeps a pointer to this clock, so the clock has to outlive what reads
  // it. The tests declare it first, which destroys it last.
  std::function<Clock::time_point()> Reader() {
    return [this] { return now; };
  }
};

TEST(LoginThrottleTest, EachFailureDoublesTheWaitUpToTheLimit) {
  ManualClock clock;
  LoginThrottle throttle({.first_delay = 1s, .max_delay = 60s, .now = clock.Reader()});
  const std::string key = "10.0.0.5";
  // Held for as long as the delays say: 1, 2, 4, ... 60 s.
  const std::vector<Clock::duration> delays = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // Each pass fails once, then looks 1 ms before the hold ends and again right at its end. For i =
  // 2 the hold is 4 s: after 3.999 s Take still answers 1 ms, and the next pass must get a turn at
  // once. Asking early must not lengthen the hold, or that next Take would wait.
  for (size_t i = 0; i < delays.size(); i++) {
    const LoginThrottle::Turn turn = throttle.Take(key);
    ASSERT_EQ(turn.wait, 0s) << i;
    EXPECT_EQ(throttle.Failed(turn.slot), i + 1);
    clock.now += delays[i] - 1ms;
    EXPECT_EQ(throttle.Take(key).wait, 1ms) << i;
    clock.now += 1ms;
  }
  // A minute of guessing from here on gets one try.
  int tries = 0;
  // Of the 60 steps the first gets its turn and fails, which holds the key for 60 s. The steps at
  // 1 to 59 s are all turned away, and the loop ends just as the hold does.
  for (auto end = clock.now + 60s; clock.now < end; clock.now += 1s) {
    const LoginThrottle::Turn turn = throttle.Take(key);
    if (turn.wait > 0s) continue;
    tries++;
    throttle.Failed(turn.slot);
  }
  EXPECT_EQ(tries, 1);
  // The right password after the wait still works, and clears the record.
  clock.now += 60s;
  const LoginThrottle::Turn turn = throttle.Take(key);
  EXPECT_EQ(turn.wait, 0s);
  throttle.Succeeded(turn.slot);
  EXPECT_EQ(throttle.size(), 0u);
  // Other computers were never held.
  EXPECT_EQ(throttle.Take("10.0.0.6").wait, 0s);
}

TEST(LoginThrottleTest, GuessesSentSideBySideWaitForTheFirst) {
  ManualClock clock;
  LoginThrottle throttle({.first_delay = 1s, .now = clock.Reader()});
  const LoginThrottle::Turn first = throttle.Take("10.0.0.5");
  EXPECT_EQ(first.wait, 0s);
  // The first turn has been neither failed nor passed yet, so a second guess must wait while that
  // answer is open. Otherwise many guesses sent at once would all be judged before the first
  // failure counted.
  EXPECT_GT(throttle.Take("10.0.0.5").wait, 0s);
  throttle.Succeeded(first.slot);
  EXPECT_EQ(throttle.Take("10.0.0.5").wait, 0s);
}

TEST(LoginThrottleTest, AFullTableSlowsNewcomersTogether) {
  ManualClock clock;
  LoginThrottle throttle({.first_delay = 1s, .max_entries = 3, .forget_after = 10min, .now = clock.Reader()});
  // Three failures fill max_entries, so "d" no longer finds room for a record of its own.
  for (std::string key : {"a", "b", "c"}) throttle.Failed(throttle.Take(key).slot);
  // New computers share one record: one guess passes, the next waits.
  const LoginThrottle::Turn d = throttle.Take("d");
  EXPECT_EQ(d.slot, LoginThrottle::kSharedSlot);
  throttle.Failed(d.slot);
  EXPECT_GT(throttle.Take("e").wait, 0s);
  // What the table held is not pushed out.
  EXPECT_GT(throttle.Take("a").wait, 0s);
  // Three records of their own plus the shared one make 4, the most the table may hold however
  // many keys arrive.
  EXPECT_LE(throttle.size(), 4u);
  // Records long past their delay make room again.
  clock.now += 11min;
  // 11 minutes exceed forget_after (10 minutes), so the old records give way and "f" gets a slot
  // under its own key, not the shared one.
  EXPECT_EQ(throttle.Take("f").slot, "f");
  EXPECT_LE(throttle.size(), 4u);
}

TEST(LoginThrottleTest, AddressKeysCountAnIpv6NetworkAsOneComputer) {
  ManualClock clock;
  LoginThrottle throttle({.first_delay = 1s, .now = clock.Reader()});
  // The first two addresses agree in their first four groups (64 bits) and differ from the fifth
  // on, yet share one record. The third differs in the fourth group and is not held.
  throttle.Failed(throttle.Take(net::AddressKey(*net::IpAddress::Parse("2001:db8:1:2::1"))).slot);
  EXPECT_GT(throttle.Take(net::AddressKey(*net::IpAddress::Parse("2001:db8:1:2:ffff::9"))).wait, 0s);
  EXPECT_EQ(throttle.Take(net::AddressKey(*net::IpAddress::Parse("2001:db8:1:3::1"))).wait, 0s);
}

TEST(ConsoleSessionsTest, TokensAreRandomBoundedAndEnd) {
  ManualClock clock;
  ConsoleSessions sessions({.max_sessions = 3, .lifetime = 1h, .now = clock.Reader()});
  std::vector<std::string> tokens;
  // Creating at 1 s steps gives each session a different age, so it is certain which one the limit
  // of 3 pushes out: the first of the four.
  for (int i = 0; i < 4; i++) {
    ASSIGN_OR_FAIL(std::string token, sessions.Create());
    EXPECT_EQ(token.size(), 64u);
    tokens.push_back(token);
    clock.now += 1s;
  }
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
  // The oldest made room for the newest.
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_FALSE(sessions.Valid(tokens[0]));
  EXPECT_TRUE(sessions.Valid(tokens[3]));
  EXPECT_FALSE(sessions.Valid(""));
  EXPECT_FALSE(sessions.Valid(tokens[3].substr(0, 63)));
  sessions.End(tokens[3]);
  EXPECT_FALSE(sessions.Valid(tokens[3]));
  EXPECT_TRUE(sessions.Valid(tokens[2]));
  // tokens[2] was made at second 2 and the clock stood at second 4, so it is now 1 h 2 s old, past
  // its lifetime of 1 h.
  clock.now += 1h;
  EXPECT_FALSE(sessions.Valid(tokens[2]));
}

TEST(CookieValuesTest, FindsTheNamedCookieAmongOthers) {
  const std::vector<std::string_view> headers = {"a=1; lv_console=abc ; b=2", "lv_console=\"def\"", "xlv_console=no",
                                                 "lv_console"};
  // Values come from all headers in their order, without the surrounding blanks or quotes. The
  // name has to match whole, so "xlv_console" does not count, and neither does a bare "lv_console"
  // without "=".
  const std::vector<std::string_view> want = {"abc", "def"};
  EXPECT_EQ(CookieValues(headers, "lv_console"), want);
  EXPECT_TRUE(CookieValues({}, "lv_console").empty());
}

}  // namespace
}  // namespace lv::hub
