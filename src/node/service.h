// The autostart installer: the "install", "uninstall" and "status"
// subcommands, which register the node as a Task Scheduler task that starts
// it hidden at every log-on (through a generated VBScript launcher), report
// on that task and remove it.
//
// The control-plane secret never goes on the task's command line or into
// the launcher, which any user can read back (`schtasks /query /v` shows the
// command): install stores it in the node's configuration file instead,
// which only its owner, SYSTEM and Administrators can read, and the node
// reads it from there at every start.
//
// The system tools (schtasks, whoami) run through a replaceable runner, so
// that every decision on their answers can be tested with recorded output.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv::node {

struct AutostartRequest {
  std::string task_name;  // also the stem of the launcher's file name
  std::string display_name;
  std::string kind;
  std::string executable;         // empty: the running program
  std::string work_dir;           // empty: the executable's folder
  std::vector<std::string> args;  // for the started program
  // Stored in the configuration file at `config_path` by install, never
  // passed on the command line.
  std::string token;
  std::string config_path;
};

struct AutostartOutcome {
  bool handled = false;
  int exit_code = 0;
};

// Handles the subcommand among `args`, if any, with the real system; other
// arguments are left for the node to ignore.
AutostartOutcome RunAutostart(const std::vector<std::string>& args, const AutostartRequest& request);

namespace service {

// What a tool said: its standard output and error together, and success,
// "exit status N", or why it could not be run.
struct ToolOutput {
  std::string output;
  Error err;
};

// Runs a system tool (a bare name, found on the search path), without a
// time limit.
using ToolRunner = std::function<ToolOutput(std::string_view tool, const std::vector<std::string>& args)>;

// Everything the installer reaches outside the process.
struct Environment {
  ToolRunner run_tool;
  // The ProgramData folder: the launcher goes in its "Lumenvale" folder,
  // the start-menu entries below it.
  std::string program_data;
  std::function<Result<std::string>()> executable_path;
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
};

// The real tools and folders: %ProgramData% (or C:\ProgramData), this
// program's own path, the process's standard streams.
Environment DefaultEnvironment();

// Looks only at the first argument: "install", "uninstall" or "status" is
// carried out and its outcome printed (exit code 0 or 1); anything else is
// not handled.
AutostartOutcome Run(const std::vector<std::string>& args, const AutostartRequest& request, const Environment& env);

Error Install(const AutostartRequest& request, const Environment& env);
// True when a task was deleted, false when there was none to delete (as
// far as an elevated account can see); a refused delete is an error.
Result<bool> Uninstall(std::string_view task_name, const Environment& env);

struct TaskStatus {
  bool installed = false;
  bool running = false;
};
Result<TaskStatus> Status(std::string_view task_name, const Environment& env);

// The absolute path of the executable to register; it must exist.
Result<std::string> ResolveExec(const AutostartRequest& request, const Environment& env);

// The task's command line: the executable and each argument quoted by the
// Microsoft C run-time rule (proc::QuoteWindowsArg), joined by spaces.
std::string BuildTaskCommand(std::string_view executable, const std::vector<std::string>& args);

// The launcher script: starts `command` hidden, without waiting, from
// `work_dir` when it is not empty.
std::string LauncherScript(std::string_view work_dir, std::string_view command);

// The files install makes.
std::string LauncherPath(const Environment& env, std::string_view task_name);
std::string StartMenuDir(const Environment& env);
inline constexpr std::string_view kStopShortcut = "停止廣播.cmd";
inline constexpr std::string_view kConsoleShortcut = "Lumenvale 中控台.url";

// Whether this process runs elevated: `whoami /groups` succeeds and lists
// the high or the system integrity level.
bool IsElevated(const Environment& env);

}  // namespace service
}  // namespace lv::node
