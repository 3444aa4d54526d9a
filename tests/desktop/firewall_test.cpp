// The firewall rules: the netsh calls in order, what a failure at each step
// leaves behind, and the real runner against a stand-in netsh.
#include "desktop/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A netsh that holds rules by name: add makes one, delete fails for a name
// it does not have, show succeeds only for a name it has. `fail_call`
// fails the call of that number (0-based) whatever it is; `stuck` names a
// rule whose delete fails although it exists.
class FakeNetsh {
 public:
  FirewallCommandRunner Runner() {
    return [this](std::string_view program, const Args& args) { return Run(program, args); };
  }

  Error Run(std::string_view program, const Args& args) {
    EXPECT_EQ(program, "netsh.exe");
    const size_t number = calls.size();
    calls.push_back(args);
    if (failing_calls.contains(number)) return Errorf("exit status 1：fake failure");
    const std::string name = args[4].substr(5);  // "name=..."
    if (args[2] == "add") {
      rules.insert(name);
      return Error();
    }
    if (!rules.contains(name)) return Errorf("exit status 1：No rules match the specified criteria.");
    if (args[2] == "delete") {
      if (name == stuck)
        return Errorf("exit status 1：The requested operation requires elevation (Run as administrator).");
      rules.erase(name);
    }
    return Error();
  }

  // The verbs and names of the calls: "delete Lumenvale Control TCP".
  std::vector<std::string> Verbs() const {
    std::vector<std::string> out;
    for (const Args& call : calls) out.push_back(call[2] + " " + call[4].substr(5));
    return out;
  }

  std::set<std::string> rules;
  std::set<size_t> failing_calls;
  std::string stuck;
  std::vector<Args> calls;
};

const std::string kHub = "C:\\Program Files\\Lumenvale\\lumenvale-hub.exe";

// Every selector's delete, each followed by a show when the rule is absent.
std::vector<std::string> RemovalOfNothing() {
  std::vector<std::string> out;
  for (const FirewallRuleSelector& selector : kFirewallRuleSelectors) {
    out.push_back("delete " + std::string(selector.value));
    out.push_back("show " + std::string(selector.value));
  }
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> AddsOf(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back("add " + std::string(kFirewallRules[i].name));
  return out;
}

TEST(FirewallTest, ArgumentListsAreExact) {
  EXPECT_EQ(FirewallAddArgs(kFirewallRules[1], kHub),
            (Args{"advfirewall", "firewall", "add", "rule", "name=Lumenvale Media TCP", "dir=in", "action=allow",
                  "enable=yes", "profile=any", "protocol=TCP", "localport=39200-39399",
                  "remoteip=10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7", "program=" + kHub}));
  EXPECT_EQ(FirewallDeleteArgs("lumenvale-hub.exe"),
            (Args{"advfirewall", "firewall", "delete", "rule", "name=lumenvale-hub.exe"}));
  EXPECT_EQ(FirewallShowArgs("Lumenvale-Control-TCP"),
            (Args{"advfirewall", "firewall", "show", "rule", "name=Lumenvale-Control-TCP"}));

  std::vector<std::string> table;
  for (const FirewallRule& rule : kFirewallRules) {
    table.push_back(Sprintf("%s|%s|%s", rule.name, rule.protocol, rule.local_port));
  }
  EXPECT_EQ(table,
            (std::vector<std::string>{"Lumenvale Control TCP|TCP|39100", "Lumenvale Media TCP|TCP|39200-39399",
                                      "Lumenvale Discovery UDP|UDP|39101", "Lumenvale Bonjour mDNS UDP|UDP|5353"}));
  std::vector<std::string> selectors;
  for (const FirewallRuleSelector& s : kFirewallRuleSelectors)
    selectors.push_back(Sprintf("%s=%s", s.property, s.value));
  EXPECT_EQ(selectors, (std::vector<std::string>{"DisplayName=Lumenvale Control TCP", "DisplayName=Lumenvale Media TCP",
                                                 "DisplayName=Lumenvale Discovery UDP",
                                                 "DisplayName=Lumenvale Bonjour mDNS UDP", "Name=Lumenvale-Control-TCP",
                                                 "Name=Lumenvale-Media-TCP", "Name=Lumenvale-Discovery-UDP",
                                                 "DisplayName=lumenvale-hub", "DisplayName=lumenvale-hub.exe"}));
}

TEST(FirewallTest, InstallingTwiceLeavesOneCopyOfEachRule) {
  FakeNetsh netsh;
  ASSERT_OK(ApplyFirewallRules(kHub, netsh.Runner()));
  EXPECT_EQ(netsh.Verbs(), Concat(RemovalOfNothing(), AddsOf(4)));
  for (size_t i = 0; i < kFirewallRules.size(); ++i) {
    EXPECT_EQ(netsh.calls[18 + i], FirewallAddArgs(kFirewallRules[i], kHub));
  }

  netsh.calls.clear();
  ASSERT_OK(ApplyFirewallRules(kHub, netsh.Runner()));
  // The table's rules exist now: their deletes succeed without a show.
  std::vector<std::string> expected = {"delete Lumenvale Control TCP", "delete Lumenvale Media TCP",
                                       "delete Lumenvale Discovery UDP", "delete Lumenvale Bonjour mDNS UDP"};
  const std::vector<std::string> rest = RemovalOfNothing();
  expected.insert(expected.end(), rest.begin() + 8, rest.end());
  EXPECT_EQ(netsh.Verbs(), Concat(expected, AddsOf(4)));
  EXPECT_EQ(netsh.rules.size(), 4u);
}

TEST(FirewallTest, RemovingWhatIsNotThereSucceeds) {
  FakeNetsh netsh;
  ASSERT_OK(RemoveFirewallRulesWith(netsh.Runner()));
  EXPECT_EQ(netsh.Verbs(), RemovalOfNothing());

  // Older rules under the names this program never makes go as well.
  netsh.calls.clear();
  netsh.rules = {"Lumenvale-Media-TCP", "lumenvale-hub.exe", "Someone Else's Rule"};
  ASSERT_OK(RemoveFirewallRulesWith(netsh.Runner()));
  EXPECT_EQ(netsh.rules, (std::set<std::string>{"Someone Else's Rule"}));
}

// A failed add at each position: the error names that rule and netsh's
// words, and what had been added is gone again.
TEST(FirewallTest, FailedAddRemovesWhatWasAdded) {
  for (size_t failing = 0; failing < kFirewallRules.size(); ++failing) {
    SCOPED_TRACE(kFirewallRules[failing].name);
    FakeNetsh netsh;
    netsh.rules = {"lumenvale-hub"};
    netsh.failing_calls = {17 + failing};  // the old rule's delete needs no show
    Error err = ApplyFirewallRules(kHub, netsh.Runner());
    EXPECT_EQ(err.message(), Sprintf("建立 %s：exit status 1：fake failure", kFirewallRules[failing].name));
    EXPECT_TRUE(netsh.rules.empty());
    const std::vector<std::string> verbs = netsh.Verbs();
    ASSERT_GT(verbs.size(), 17 + failing);
    EXPECT_EQ(verbs[17 + failing], "add " + std::string(kFirewallRules[failing].name));
    // After the failed add, one whole removal and nothing else.
    const std::vector<std::string> cleanup(verbs.begin() + 18 + failing, verbs.end());
    EXPECT_EQ(cleanup.size(), 18 - failing) << "each added rule's delete needs no show";
    EXPECT_TRUE(
        std::none_of(cleanup.begin(), cleanup.end(), [](const std::string& v) { return v.starts_with("add "); }));
  }
}

TEST(FirewallTest, FailedCleanUpIsReportedAfterTheFirstFailure) {
  FakeNetsh netsh;
  netsh.failing_calls = {20};           // the third add
  netsh.stuck = "Lumenvale Media TCP";  // and then its rule cannot be deleted
  Error err = ApplyFirewallRules(kHub, netsh.Runner());
  EXPECT_EQ(err.message(),
            "建立 Lumenvale Discovery UDP：exit status 1：fake failure\n"
            "失敗後清理規則：移除 Lumenvale 防火牆規則 \"Lumenvale Media TCP\"：exit status 1：The requested "
            "operation requires elevation (Run as administrator).");
  // The removal stopped at the stuck rule: later selectors were not tried.
  EXPECT_EQ(netsh.Verbs().back(), "show Lumenvale Media TCP");
}

TEST(FirewallTest, RuleThatCannotBeDeletedStopsTheInstallBeforeAnyAdd) {
  FakeNetsh netsh;
  netsh.rules = {"Lumenvale Control TCP", "Lumenvale-Control-TCP"};
  netsh.stuck = "Lumenvale Control TCP";
  Error err = ApplyFirewallRules(kHub, netsh.Runner());
  EXPECT_EQ(err.message(),
            "重設既有 Lumenvale 防火牆規則：移除 Lumenvale 防火牆規則 \"Lumenvale Control TCP\"：exit status 1：The "
            "requested operation requires elevation (Run as administrator).");
  EXPECT_EQ(netsh.Verbs(), (std::vector<std::string>{"delete Lumenvale Control TCP", "show Lumenvale Control TCP"}));
}

// The real runner, against the stand-in netsh built beside the tests.
class FirewallRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = path::Join({testing::TestProgramDir(), "..", "programs", "fake-tools", "netsh.exe"});
    ASSERT_OK(fs::Stat(fake_));
    ASSERT_OK(sys::SetEnv("LV_FAKE_TOOL_STATE", dir_.Join("rules.txt")));
  }
  void TearDown() override {
    for (const char* name : {"LV_FAKE_TOOL_STATE", "LV_FAKE_TOOL_HANG", "LV_FAKE_TOOL_HOSTILE"}) {
      (void)sys::UnsetEnv(name);
    }
  }

  testing::TempDir dir_;
  std::string fake_;
};

TEST_F(FirewallRunnerTest, SuccessFailureAndMissingProgram) {
  EXPECT_OK(RunFirewallCommand(fake_, FirewallAddArgs(kFirewallRules[0], "x.exe")));
  EXPECT_OK(RunFirewallCommand(fake_, FirewallShowArgs(kFirewallRules[0].name)));
  Error missing = RunFirewallCommand(fake_, FirewallShowArgs("none"));
  EXPECT_EQ(missing.message(), "exit status 1：No rules match the specified criteria.");

  Error absent = RunFirewallCommand(dir_.Join("netsh.exe"), FirewallShowArgs("none"));
  EXPECT_NE(absent.message().find("executable file not found"), std::string::npos) << absent.message();
}

TEST_F(FirewallRunnerTest, HungNetshIsKilledAndReportedAsATimeOut) {
  ASSERT_OK(sys::SetEnv("LV_FAKE_TOOL_HANG", "delete"));
  Error err = RunFirewallCommandWithin(300ms, fake_, FirewallDeleteArgs("x"));
  EXPECT_TRUE(Is(err, kErrDeadlineExceeded));
  EXPECT_EQ(err.message(), fake_ + " 執行逾時：context deadline exceeded");
}

TEST_F(FirewallRunnerTest, HostileOutputIsEscapedAndBounded) {
  ASSERT_OK(sys::SetEnv("LV_FAKE_TOOL_HOSTILE", "show"));
  const std::string message = RunFirewallCommand(fake_, FirewallShowArgs("x")).message();
  EXPECT_TRUE(message.starts_with("exit status 1：\\x1b[2J\\x1b]0;owned\\x07\\r\\n2026/11/11 11:19:20 forged line\\n"))
      << message;
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_EQ(message.find('\x1b'), std::string::npos);
  EXPECT_FALSE(HasHiddenCharacter(message));
  EXPECT_LT(message.size(), 1024u);
  EXPECT_TRUE(message.ends_with("bytes)")) << message;
}

}  // namespace
}  // namespace lv::desktop
