// The Windows firewall rules that let the other classroom computers reach
// the hub: inbound allow rules for lumenvale-hub.exe, limited to private
// address ranges, made and removed with netsh on the installer's request.
//
// Installing always deletes every rule this program knows of first, so
// repeated installs leave one copy of each rule, and a failed install
// removes what it had added. Nothing here asks for elevation: the caller
// must already hold administrator rights.
//
// The command runner is passed in, so that the rule logic runs against a
// recording fake in tests instead of the system tool.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lv::desktop {

struct FirewallRule {
  std::string_view name;
  std::string_view protocol;
  std::string_view local_port;  // a port or a range "a-b"
};

// Added in this order.
inline constexpr std::array<FirewallRule, 4> kFirewallRules = {{
    {"Lumenvale Control TCP", "TCP", "39100"},
    {"Lumenvale Media TCP", "TCP", "39200-39399"},
    {"Lumenvale Discovery UDP", "UDP", "39101"},
    {"Lumenvale Bonjour mDNS UDP", "UDP", "5353"},
}};

inline constexpr std::string_view kFirewallRemoteAddresses = "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fc00::/7";
inline constexpr std::string_view kFirewallHubProgram = "lumenvale-hub.exe";
inline constexpr std::string_view kFirewallTool = "netsh.exe";
inline constexpr Clock::duration kFirewallCommandTimeout = std::chrono::seconds(20);

// A rule to delete. Only the value reaches the command line (as the rule
// name); the property says what kind of identifier it is.
struct FirewallRuleSelector {
  std::string_view property;  // "DisplayName" or "Name"
  std::string_view value;
};

// One selector per rule of the table, then names this program never makes
// but removes as well, in this order.
inline constexpr std::array<FirewallRuleSelector, 9> kFirewallRuleSelectors = {{
    {"DisplayName", kFirewallRules[0].name},
    {"DisplayName", kFirewallRules[1].name},
    {"DisplayName", kFirewallRules[2].name},
    {"DisplayName", kFirewallRules[3].name},
    {"Name", "Lumenvale-Control-TCP"},
    {"Name", "Lumenvale-Media-TCP"},
    {"Name", "Lumenvale-Discovery-UDP"},
    {"DisplayName", "lumenvale-hub"},
    {"DisplayName", "lumenvale-hub.exe"},
}};

// Runs `program` with `args`; success is an exit status of 0.
using FirewallCommandRunner = std::function<Error(std::string_view program, const std::vector<std::string>& args)>;

// The netsh argument lists, one element per argument.
std::vector<std::string> FirewallAddArgs(const FirewallRule& rule, std::string_view program_path);
std::vector<std::string> FirewallDeleteArgs(std::string_view name);
std::vector<std::string> FirewallShowArgs(std::string_view name);

// Finds lumenvale-hub.exe beside this program (not checked for existence)
// and applies the rules with RunFirewallCommand.
Error InstallFirewallRules();

// Deletes the old rules, then adds the table's rules for `program_path`;
// after a failed add, removes every rule again.
Error ApplyFirewallRules(std::string_view program_path, const FirewallCommandRunner& run);

// Deletes every rule named by the selectors. A delete that fails for a
// rule that still exists stops the removal there.
Error RemoveFirewallRulesWith(const FirewallCommandRunner& run);

// The real runner: `program` found on the search path, hidden, its output
// captured, killed after kFirewallCommandTimeout. A failure carries the
// tool's output, made safe to print.
Error RunFirewallCommand(std::string_view program, const std::vector<std::string>& args);
// The same with another time limit.
Error RunFirewallCommandWithin(Clock::duration limit, std::string_view program, const std::vector<std::string>& args);

}  // namespace lv::desktop
