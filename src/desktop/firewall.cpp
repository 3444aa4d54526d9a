/*
 * Builds netsh argument lists and runs them one command at a time through a runner that the caller
 * supplies. Installing first removes the known rules, then adds the table's rules for the hub
 * program beside this executable, and removes them again if an add fails. The real runner turns a
 * missing tool, a timeout or a non-zero exit status into an error. An Error tests true when it
 * holds a failure, which the branches here rely on.
 */
#include "desktop/firewall.h"

#include "base/format.h"
#include "base/text.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace lv::desktop {

std::vector<std::string> FirewallAddArgs(const FirewallRule& rule, std::string_view program_path) {
  return {"advfirewall",
          "firewall",
          "add",
          "rule",
          "name=" + std::string(rule.name),
          "dir=in",
          "action=allow",
          "enable=yes",
          "profile=any",
          "protocol=" + std::string(rule.protocol),
          "localport=" + std::string(rule.local_port),
          "remoteip=" + std::string(kFirewallRemoteAddresses),
          "program=" + std::string(program_path)};
}

std::vector<std::string> FirewallDeleteArgs(std::string_view name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)};
}

std::vector<std::string> FirewallShowArgs(std::string_view name) {
  return {"advfirewall", "firewall", "show", "rule", "name=" + std::string(name)};
}

Error RemoveFirewallRulesWith(const FirewallCommandRunner& run) {
  for (const FirewallRuleSelector& selector : kFirewallRuleSelectors) {
    // netsh deletes every rule that carries the name, so one call also clears duplicates.
    Error deleted = run(kFirewallTool, FirewallDeleteArgs(selector.value));
    if (!deleted) continue;
    // netsh fails a delete of a rule that is not there; only a rule that
    // still shows up makes the failure real.
    if (run(kFirewallTool, FirewallShowArgs(selector.value))) continue;
    return Errorf("移除 Lumenvale 防火牆規則 %q：%w", selector.value, deleted);
  }
  return Error();
}

Error ApplyFirewallRules(std::string_view program_path, const FirewallCommandRunner& run) {
  // netsh adds a second rule under an existing name instead of replacing the first, so adding
  // without this removal would pile up copies.
  if (Error err = RemoveFirewallRulesWith(run)) return Errorf("重設既有 Lumenvale 防火牆規則：%w", err);
  for (const FirewallRule& rule : kFirewallRules) {
    Error added = run(kFirewallTool, FirewallAddArgs(rule, program_path));
    if (!added) continue;
    Error failed = Errorf("建立 %s：%w", rule.name, added);
    // If the third add fails, the two rules already added go too. The add's error comes first, and
    // a failed cleanup is joined to it.
    if (Error cleanup = RemoveFirewallRulesWith(run)) return Join({failed, Errorf("失敗後清理規則：%w", cleanup)});
    return failed;
  }
  return Error();
}

Error InstallFirewallRules() {
  Result<std::string> self = sys::ExecutablePath();
  if (!self) return Errorf("取得安裝位置：%w", self.error());
  return ApplyFirewallRules(path::Join({path::Dir(*self), kFirewallHubProgram}), RunFirewallCommand);
}

Error RunFirewallCommand(std::string_view program, const std::vector<std::string>& args) {
  return RunFirewallCommandWithin(kFirewallCommandTimeout, program, args);
}

Error RunFirewallCommandWithin(Clock::duration limit, std::string_view program, const std::vector<std::string>& args) {
  Result<std::string> found = sys::LookPath(program);
  if (!found) return found.error();
  // The limit covers this one command, so a run of several commands can take longer in total.
  CancelSource bounded(Context::Background(), limit);
  proc::Command command;
  command.program = *found;
  command.args = args;
  command.hide_window = true;
  command.creation_flags = proc::kCreateNoWindow;
  Result<proc::CombinedOutput> ran = proc::RunCombined(bounded.context(), std::move(command));
  // Checked before the result, so that a command cut off by the limit is reported as a timeout and
  // not as an ordinary failure or exit status.
  if (Error done = bounded.context().Err()) return Errorf("%s 執行逾時：%w", program, done);
  if (!ran) return ran.error();
  if (ran->exit_code == 0) return Error();
  Error status = Errorf("exit status %d", ran->exit_code);
  // netsh's words are outside text: they reach the log line whole, so
  // they are escaped and cut here, where they enter.
  const std::string_view output = TrimSpace(ran->output);
  if (output.empty()) return status;
  return Errorf("%w：%s", status, Printable(output));
}

}  // namespace lv::desktop
