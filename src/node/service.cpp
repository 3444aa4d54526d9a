#include "node/service.h"

#include <optional>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "node/config.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace lv::node {
namespace service {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// The tools' own words, as one safe line inside our error texts.
std::string Said(const ToolOutput& ran) { return Printable(TrimSpace(ran.output)); }

// schtasks translates its texts, and says "ERROR:" for a missing task and
// for a refusal alike: what it says is never read for a decision. Its exit
// status and its CSV listings are: task names and result codes are not
// translated.

// The fields of one CSV line as schtasks writes them: every field quoted,
// a quote inside doubled. Nothing if the line is not of that form.
std::optional<std::vector<std::string>> CsvFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    std::string field;
    for (++i;; ++i) {
      if (i >= line.size()) return std::nullopt;
      if (line[i] != '"') {
        field += line[i];
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        ++i;
        break;
      }
    }
    fields.push_back(std::move(field));
    if (i == line.size()) return fields;
    if (line[i] != ',') return std::nullopt;
    ++i;
  }
}

// The CSV rows of a listing, blank and malformed lines left out.
std::vector<std::vector<std::string>> CsvRows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = TrimSpace(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    if (std::optional<std::vector<std::string>> fields = CsvFields(line)) rows.push_back(std::move(*fields));
  }
  return rows;
}

// Whether the task is in this account's view of the scheduler: the whole
// listing, which succeeds whether or not the task exists.
Result<bool> TaskListed(std::string_view task_name, const Environment& env) {
  const ToolOutput ran = env.run_tool("schtasks", {"/query", "/fo", "CSV", "/nh"});
  if (ran.err) return Errorf("service: 列出排程工作失敗：%w：%s", ran.err, Said(ran));
  const std::string wanted = "\\" + std::string(task_name);
  for (const std::vector<std::string>& row : CsvRows(ran.output)) {
    if (EqualFoldAscii(row.front(), wanted)) return true;
  }
  return false;
}

// The "Last Result" of a running task (SCHED_S_TASK_RUNNING), the seventh
// field of the verbose listing.
constexpr std::string_view kTaskRunningResult = "267009";
constexpr size_t kLastResultField = 6;

std::string VbsString(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) {
    if (c == '"') literal += '"';
    literal += c;
  }
  literal += '"';
  return literal;
}

std::string StopShortcutContent(std::string_view task_name) {
  return "@echo off\r\nschtasks /end /tn \"" + std::string(task_name) + "\"\r\n";
}

ToolOutput RunTool(std::string_view tool, const std::vector<std::string>& args) {
  Result<std::string> found = sys::LookPath(tool);
  if (!found) return {"", found.error()};
  proc::Command command;
  command.program = *found;
  command.args = args;
  command.hide_window = true;
  command.creation_flags = proc::kCreateNoWindow;
  Result<proc::CombinedOutput> ran = proc::RunCombined(Context::Background(), std::move(command));
  if (!ran) return {"", ran.error()};
  if (ran->exit_code != 0) return {std::move(ran->output), Errorf("exit status %d", ran->exit_code)};
  return {std::move(ran->output), Error()};
}

// The secret goes where only the owner, SYSTEM and Administrators can read
// it: the configuration file the task's node reads, resolved as the task
// will resolve it, from its working folder.
Error StoreToken(const AutostartRequest& request, std::string_view work_dir) {
  const std::string file = path::IsAbs(request.config_path) ? request.config_path
                                                            : path::Join({work_dir, request.config_path});
  Result<Config> config = LoadConfig(file);
  if (!config) return Errorf("service: 讀設定檔失敗 %s：%w", file, config.error());
  config->token = request.token;
  if (Error err = SaveConfig(file, *config)) return Errorf("service: 把控制面密鑰存進設定檔失敗 %s：%w", file, err);
  return Error();
}

// The start-menu entry that ends the running task; only a convenience.
Error WriteStopShortcut(const Environment& env, std::string_view task_name) {
  const std::string dir = StartMenuDir(env);
  LV_TRY(fs::MkdirAll(dir, 0755));
  return fs::WriteFile(path::Join({dir, kStopShortcut}), StopShortcutContent(task_name));
}

void RemoveArtefacts(const Environment& env, std::string_view task_name) {
  (void)fs::Remove(LauncherPath(env, task_name));
  (void)fs::Remove(path::Join({StartMenuDir(env), kConsoleShortcut}));
  (void)fs::Remove(path::Join({StartMenuDir(env), kStopShortcut}));
}

}  // namespace

Environment DefaultEnvironment() {
  Environment env;
  env.run_tool = RunTool;
  env.program_data = sys::GetEnv("ProgramData").value_or("");
  if (env.program_data.empty()) env.program_data = "C:\\ProgramData";
  env.executable_path = sys::ExecutablePath;
  env.write_stdout = sys::WriteStdout;
  env.write_stderr = sys::WriteStderr;
  return env;
}

std::string LauncherPath(const Environment& env, std::string_view task_name) {
  return path::Join({env.program_data, "Lumenvale", std::string(task_name) + "-launch.vbs"});
}

std::string StartMenuDir(const Environment& env) {
  return path::Join({env.program_data, "Microsoft", "Windows", "Start Menu", "Programs", "Lumenvale"});
}

std::string BuildTaskCommand(std::string_view executable, const std::vector<std::string>& args) {
  return proc::BuildWindowsCommandLine(executable, args);
}

std::string LauncherScript(std::string_view work_dir, std::string_view command) {
  std::string script = "' Lumenvale 登入啟動器（自動產生，勿手改）";
  script += kCrlf;
  script += "Dim oShell";
  script += kCrlf;
  script += "Set oShell = CreateObject(\"WScript.Shell\")";
  script += kCrlf;
  if (!work_dir.empty()) {
    script += "oShell.CurrentDirectory = " + VbsString(work_dir);
    script += kCrlf;
  }
  script += "oShell.Run " + VbsString(command) + ", 0, False";
  script += kCrlf;
  return script;
}

bool IsElevated(const Environment& env) {
  const ToolOutput ran = env.run_tool("whoami", {"/groups"});
  if (ran.err) return false;
  // The mandatory label of the token: high or system integrity.
  return ran.output.find("S-1-16-12288") != std::string::npos || ran.output.find("S-1-16-16384") != std::string::npos;
}

Result<std::string> ResolveExec(const AutostartRequest& request, const Environment& env) {
  std::string exe = request.executable;
  if (exe.empty()) {
    Result<std::string> self = env.executable_path();
    if (!self) return Errorf("service: 找不到自己的執行檔路徑：%w", self.error());
    exe = std::move(*self);
  }
  Result<std::string> absolute = fs::Absolute(exe);
  if (!absolute) return Errorf("service: 執行檔不存在 %s：%w", exe, absolute.error());
  if (Result<fs::FileInfo> info = fs::Stat(*absolute); !info) {
    return Errorf("service: 執行檔不存在 %s：%w", *absolute, info.error());
  }
  return *absolute;
}

Error Install(const AutostartRequest& request, const Environment& env) {
  if (request.task_name.empty()) return Errorf("service: Config.Name 不能是空的（排程工作名稱就靠它）");
  if (!IsElevated(env)) {
    return Errorf(
        "service: 安裝 %q 需要系統管理員權限，請在「以系統管理員身分執行」的命令列重跑（建立 /rl highest 或 /ru "
        "SYSTEM 的排程工作，非提權會被拒）",
        request.task_name);
  }
  LV_ASSIGN_OR_RETURN(const std::string exe, ResolveExec(request, env));
  const std::string work_dir = request.work_dir.empty() ? path::Dir(exe) : request.work_dir;
  if (Error err = fs::MkdirAll(work_dir, 0755)) return Errorf("service: 建工作目錄失敗 %s：%w", work_dir, err);
  if (!request.token.empty()) LV_TRY(StoreToken(request, work_dir));

  const std::string data_dir = path::Join({env.program_data, "Lumenvale"});
  if (Error err = fs::MkdirAll(data_dir, 0755)) return Errorf("service: 建資料目錄失敗 %s：%w", data_dir, err);
  const std::string launcher = LauncherPath(env, request.task_name);
  // Owner, SYSTEM and Administrators only, like the configuration file:
  // nobody else gets to read or change what runs elevated at log-on. A new
  // file replaces the old one, so that a file somebody else placed there
  // first (and would still own) is not reused.
  if (Error err = fs::WriteFileAtomic(launcher, LauncherScript(work_dir, BuildTaskCommand(exe, request.args)),
                                      fs::Access::kOwnerOnly)) {
    return Errorf("service: 寫登入啟動器失敗 %s：%w", launcher, err);
  }
  const std::string task_command = BuildTaskCommand("wscript.exe", {"//B", "//Nologo", launcher});
  const ToolOutput created = env.run_tool(
      "schtasks", {"/create", "/tn", request.task_name, "/sc", "onlogon", "/rl", "highest", "/f", "/tr", task_command});
  if (created.err) return Errorf("service: 建立排程工作失敗：%w：%s", created.err, Said(created));
  const ToolOutput started = env.run_tool("schtasks", {"/run", "/tn", request.task_name});
  if (started.err) {
    return Errorf("service: 排程已建立但立即啟動失敗（下次登入／開機仍會跑）：%w：%s", started.err, Said(started));
  }
  if (Error err = WriteStopShortcut(env, request.task_name)) {
    env.write_stderr(Sprintf("提醒：開始選單捷徑沒建成（不影響自啟）：%v\n", err));
  }
  return Error();
}

Result<bool> Uninstall(std::string_view task_name, const Environment& env) {
  if (task_name.empty()) return Errorf("service: Uninstall 需要 name");
  const std::string name(task_name);
  (void)env.run_tool("schtasks", {"/end", "/tn", name});
  const ToolOutput deleted = env.run_tool("schtasks", {"/delete", "/tn", name, "/f"});
  if (!deleted.err) {
    RemoveArtefacts(env, task_name);
    return true;
  }
  // The delete failed: either there was nothing to delete, or it was refused.
  // A listing that fails as well leaves it a failure: the delete's own
  // words say the more.
  Result<bool> listed = TaskListed(task_name, env);
  if (!listed || *listed) return Errorf("service: 刪除排程工作失敗：%w：%s", deleted.err, Said(deleted));
  // A task made elevated may be out of sight of an account that is not.
  if (!IsElevated(env)) {
    return Errorf("service: 刪除排程工作失敗：%w：%s（這個帳戶看不到它；請在「以系統管理員身分執行」的命令列重跑）",
                  deleted.err, Said(deleted));
  }
  RemoveArtefacts(env, task_name);
  return false;
}

Result<TaskStatus> Status(std::string_view task_name, const Environment& env) {
  if (task_name.empty()) return Errorf("service: Status 需要 name");
  LV_ASSIGN_OR_RETURN(const bool listed, TaskListed(task_name, env));
  if (!listed) return TaskStatus{};
  const ToolOutput ran = env.run_tool("schtasks", {"/query", "/tn", std::string(task_name), "/v", "/fo", "CSV", "/nh"});
  if (ran.err) return Errorf("service: 查詢排程工作失敗：%w：%s", ran.err, Said(ran));
  const std::vector<std::vector<std::string>> rows = CsvRows(ran.output);
  if (rows.empty() || rows.front().size() <= kLastResultField) {
    return Errorf("service: 查詢排程工作失敗：看不懂 schtasks 的回答：%s", Said(ran));
  }
  TaskStatus status;
  status.installed = true;
  // One row per trigger; any of them may say it runs.
  for (const std::vector<std::string>& row : rows) {
    if (row.size() > kLastResultField && TrimSpace(row[kLastResultField]) == kTaskRunningResult) status.running = true;
  }
  return status;
}

AutostartOutcome Run(const std::vector<std::string>& args, const AutostartRequest& request, const Environment& env) {
  if (args.empty()) return {};
  const std::string& command = args.front();
  if (command == "install") {
    if (Error err = Install(request, env)) {
      env.write_stderr(Sprintf("安裝失敗：%v\n", err));
      return {true, 1};
    }
    env.write_stdout(Sprintf("已把 %s 設成開機自啟並啟動。\n", request.display_name));
    env.write_stdout(Sprintf("移除：%s uninstall\n", request.task_name));
    return {true, 0};
  }
  if (command == "uninstall") {
    Result<bool> removed = Uninstall(request.task_name, env);
    if (!removed) {
      env.write_stderr(Sprintf("移除失敗：%v\n", removed.error()));
      return {true, 1};
    }
    env.write_stdout(*removed ? Sprintf("已移除 %s 的開機自啟。\n", request.display_name)
                              : Sprintf("%s 沒有安裝開機自啟，不必移除。\n", request.display_name));
    return {true, 0};
  }
  if (command == "status") {
    Result<TaskStatus> status = Status(request.task_name, env);
    if (!status) {
      env.write_stderr(Sprintf("查詢失敗：%v\n", status.error()));
      return {true, 1};
    }
    env.write_stdout(Sprintf("%s：%s／%s\n", request.display_name, status->installed ? "已安裝自啟" : "未安裝自啟",
                             status->running ? "執行中" : "沒在跑"));
    return {true, 0};
  }
  return {};
}

}  // namespace service

AutostartOutcome RunAutostart(const std::vector<std::string>& args, const AutostartRequest& request) {
  return service::Run(args, request, service::DefaultEnvironment());
}

}  // namespace lv::node
