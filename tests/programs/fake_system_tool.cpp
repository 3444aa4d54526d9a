// A stand-in for the Windows tools the launcher and the node drive (netsh,
// schtasks, whoami), built once under each name into a folder of its own
// that the tests put on the search path. It answers like the real tool in
// English, keeps the rules or tasks it "has" in a state file, and records
// every call, so that a test sees what a program asked and what it left.
//
// Environment:
//   LV_FAKE_TOOL_LOG    file to which every call is appended as one line:
//                       the tool's name and each argument, separated by \x1f
//   LV_FAKE_TOOL_STATE  file with the names of the existing rules or tasks,
//                       one per line
//   LV_FAKE_TOOL_FAIL   a call whose arguments, joined by spaces, contain
//                       this text fails (exit status 1, "fake failure")
//   LV_FAKE_TOOL_HANG   such a call does not end (for at most a minute)
//   LV_FAKE_TOOL_HOSTILE  such a call fails with output full of control
//                       characters and over a megabyte long
//   LV_FAKE_TOOL_ELEVATED  "1": whoami lists the high integrity level
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv {
namespace {

std::string Env(const char* name) { return sys::GetEnv(name).value_or(""); }

bool CallMatches(const char* variable, const std::string& joined) {
  const std::string needle = Env(variable);
  return !needle.empty() && joined.find(needle) != std::string::npos;
}

std::vector<std::string> ReadState() {
  std::vector<std::string> names;
  const std::string text = fs::ReadFile(Env("LV_FAKE_TOOL_STATE")).value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

void WriteState(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  (void)fs::WriteFile(Env("LV_FAKE_TOOL_STATE"), text);
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The value after `flag` ("/tn" name), or "".
std::string After(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (EqualFoldAscii(args[i], flag)) return args[i + 1];
  }
  return "";
}

int Say(std::string_view text, int status) {
  sys::WriteStdout(text);
  return status;
}

int Netsh(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule" ||
      !args[4].starts_with("name=")) {
    return Say("The following command was not found.\r\n", 1);
  }
  const std::string name = args[4].substr(5);
  std::vector<std::string> rules = ReadState();
  const std::string_view verb = args[2];
  if (verb == "add") {
    rules.push_back(name);
    WriteState(rules);
    return Say("Ok.\r\n\r\n", 0);
  }
  if (!Has(rules, name)) return Say("\r\nNo rules match the specified criteria.\r\n\r\n", 1);
  if (verb == "show") return Say("\r\nRule Name:    " + name + "\r\nEnabled:      Yes\r\nOk.\r\n", 0);
  if (verb == "delete") {
    std::erase(rules, name);
    WriteState(rules);
    return Say("\r\nDeleted 1 rule(s).\r\nOk.\r\n\r\n", 0);
  }
  return Say("The following command was not found.\r\n", 1);
}

int Schtasks(const std::vector<std::string>& args) {
  constexpr std::string_view kMissing = "ERROR: The system cannot find the file specified.\r\n";
  const std::string name = After(args, "/tn");
  std::vector<std::string> tasks = ReadState();
  const std::string verb = args.empty() ? "" : ToLowerAscii(args[0]);
  if (verb == "/create") {
    if (!Has(tasks, name)) tasks.push_back(name);
    WriteState(tasks);
    return Say("SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n", 0);
  }
  if (verb == "/query" && name.empty()) {
    // The whole listing, as CSV without a header: every task of every
    // folder, found or not.
    std::string listing = "\"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag\",\"N/A\",\"Ready\"\r\n";
    for (const std::string& task : tasks) listing += "\"\\" + task + "\",\"N/A\",\"Running\"\r\n";
    return Say(listing, 0);
  }
  if (!Has(tasks, name)) return Say(kMissing, 1);
  if (verb == "/run") return Say("SUCCESS: Attempted to run the scheduled task \"" + name + "\".\r\n", 0);
  if (verb == "/end")
    return Say("SUCCESS: The scheduled task \"" + name + "\" has been terminated successfully.\r\n", 0);
  if (verb == "/query" && Has(args, "CSV")) {
    // Verbose, as CSV without a header: the task runs since /run (last
    // result 267009).
    return Say(
        "\"LAB-PC-07\",\"\\" + name +
            "\",\"N/A\",\"Running\",\"Interactive only\",\"2026/12/18 9:00:00\",\"267009\",\"LAB-PC-07\\admin\"\r\n",
        0);
  }
  if (verb == "/query") {
    return Say("\r\nFolder: \\\r\nHostName:      LAB-PC-07\r\nTaskName:      \\" + name +
                   "\r\nNext Run Time: N/A\r\nStatus:        Running\r\nLogon Mode:    Interactive only\r\n",
               0);
  }
  if (verb == "/delete") {
    std::erase(tasks, name);
    WriteState(tasks);
    return Say("SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n", 0);
  }
  return Say("ERROR: Invalid argument/option.\r\n", 1);
}

int Whoami(const std::vector<std::string>&) {
  const std::string level = Env("LV_FAKE_TOOL_ELEVATED") == "1"
                                ? "Mandatory Label\\High Mandatory Level   Label  S-1-16-12288\r\n"
                                : "Mandatory Label\\Medium Mandatory Level Label  S-1-16-8192\r\n";
  return Say("\r\nGROUP INFORMATION\r\n-----------------\r\n\r\nEveryone  Well-known group S-1-1-0\r\n" + level, 0);
}

int Main(const std::vector<std::string>& args) {
  std::string tool = ToLowerAscii(path::Base(sys::ExecutablePath().value_or("netsh")));
  if (tool.ends_with(".exe")) tool.resize(tool.size() - 4);
  std::string joined, line = tool;
  for (const std::string& arg : args) {
    joined += (joined.empty() ? "" : " ") + arg;
    line += "\x1f" + arg;
  }
  if (const std::string log = Env("LV_FAKE_TOOL_LOG"); !log.empty()) (void)fs::AppendFile(log, line + "\n");

  if (CallMatches("LV_FAKE_TOOL_HANG", joined)) {
    // Killed by the caller's time limit; gives up by itself after a minute.
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 3;
  }
  if (CallMatches("LV_FAKE_TOOL_HOSTILE", joined)) {
    std::string output = "\x1b[2J\x1b]0;owned\x07\r\n2026/11/11 11:19:20 forged line\n\xe2\x80\xae";
    output.append(1 << 20, 'A');
    return Say(output, 1);
  }
  if (CallMatches("LV_FAKE_TOOL_FAIL", joined)) return Say("fake failure\r\n", 1);
  if (tool == "netsh") return Netsh(args);
  if (tool == "schtasks") return Schtasks(args);
  if (tool == "whoami") return Whoami(args);
  return Say("unknown tool\n", 1);
}

}  // namespace
}  // namespace lv

int main(int argc, char** argv) { return lv::Main(lv::sys::CommandLineArgs(argc, argv)); }
