// The autostart installer against recorded answers of schtasks and whoami:
// the calls it makes, the files it leaves, and what it prints.
#include "node/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "node/config.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "support/support.h"

namespace lv::node::service {
namespace {

using Args = std::vector<std::string>;

// The elevated answer carries the SID S-1-16-12288, the well-known high mandatory level; kMedium
// below carries S-1-16-8192 instead. Fixture hands this one out by default, so a test starts
// elevated unless it replaces the answer.
constexpr std::string_view kElevated =
    "GROUP INFORMATION\r\n-----------------\r\nMandatory Label\\High Mandatory Level Label S-1-16-12288\r\n";
constexpr std::string_view kMedium = "Mandatory Label\\Medium Mandatory Level Label S-1-16-8192\r\n";
constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.\r\n";

// Answers by the whole call ("schtasks /query /fo CSV /nh"), or else by
// the tool and its first argument ("whoami /groups", "schtasks /create"); a
// call without an answer succeeds silently.
class FakeTools {
 public:
  // The returned function keeps a pointer to this object and looks answers up at call time. A test
  // can therefore change `answers` after the runner has been handed out, but the FakeTools must
  // stay at its address for as long as the runner is used.
  ToolRunner Runner() {
    return [this](std::string_view tool, const Args& args) {
      Args call{std::string(tool)};
      call.insert(call.end(), args.begin(), args.end());
      // Recorded before the lookup, so a call that has no answer still shows up in `calls`.
      calls.push_back(call);
      // The whole call is tried first because the two schtasks queries share the first argument
      // `/query`; a shorter key could not tell them apart. Arguments are joined by single spaces
      // without quoting, so keys must be spelled the same way, in the same order.
      std::string whole(tool);
      for (const std::string& arg : args) whole += " " + arg;
      if (auto it = answers.find(whole); it != answers.end()) return it->second;
      auto it = answers.find(std::string(tool) + (args.empty() ? "" : " " + args[0]));
      return it == answers.end() ? ToolOutput{} : it->second;
    };
  }
  std::map<std::string, ToolOutput> answers;
  // In call order, the tool's name first, so comparing the whole vector also checks the sequence
  // and that nothing extra ran.
  std::vector<Args> calls;
};

// A tool that ran and exited with failure: the text it printed is kept beside the error, and the
// expected messages further down quote both.
ToolOutput Failed(std::string_view output) { return {std::string(output), Errorf("exit status 1")}; }

// A temporary ProgramData, an elevated whoami, this program's path in a
// temporary folder, and the node's request.
struct Fixture {
  // The callbacks capture `this`, so a Fixture must not be copied or moved once built; the table
  // tests below construct a new one in place for each case. They read `exe`, `out` and `err` when
  // called, not when set up.
  Fixture() {
    // Created as a real file, since an install whose executable does not exist fails, as the end
    // of InstallFailures shows.
    exe = dir.File("app/lumenvale-node.exe");
    tools.answers["whoami /groups"] = {std::string(kElevated), Error()};
    env.run_tool = tools.Runner();
    env.program_data = dir.Dir("ProgramData");
    env.executable_path = [this]() -> Result<std::string> { return exe; };
    env.write_stdout = [this](std::string_view text) { out += text; };
    env.write_stderr = [this](std::string_view text) { err += text; };
    request.task_name = "lumenvale-node";
    request.display_name = "Lumenvale 教室節點";
    request.kind = "agent";
    // Built from `env.program_data`, which has to be assigned before this line.
    request.config_path = path::Join({env.program_data, "Lumenvale", "node.json"});
    request.args = {"-config", request.config_path};
  }

  // Passes `request` and `env` as they are now, so a test edits them first and then calls this.
  AutostartOutcome Subcommand(std::string_view command) { return service::Run({std::string(command)}, request, env); }

  std::string Launcher() const { return LauncherPath(env, "lumenvale-node"); }
  std::string StopShortcut() const { return path::Join({StartMenuDir(env), kStopShortcut}); }

  testing::TempDir dir;
  std::string exe;
  FakeTools tools;
  // Declared after `tools`, so it is destroyed first and its runner never outlives the object it
  // points to.
  Environment env;
  AutostartRequest request;
  // Text is appended and never reset here; a test that runs several commands on one fixture has to
  // clear what it compares again.
  std::string out, err;
};

// Inheriting lets simple tests use the members directly, while Fixture stays a plain struct that
// table tests can create once per case.
class ServiceTest : public ::testing::Test, public Fixture {};

// The match is on the exact first argument: other case, a longer word, or `install` in second
// place is not handled. An unhandled call must run no tool and print nothing.
TEST_F(ServiceTest, OnlyTheThreeSubcommandsAreHandled) {
  for (const Args& args : std::vector<Args>{{}, {"start"}, {"INSTALL"}, {"installs"}, {"", "install"}}) {
    AutostartOutcome outcome = service::Run(args, request, env);
    EXPECT_FALSE(outcome.handled) << (args.empty() ? "(none)" : args[0]);
  }
  EXPECT_TRUE(tools.calls.empty());
  EXPECT_EQ(out + err, "");
}

TEST_F(ServiceTest, InstallRegistersTheLauncherAndStartsIt) {
  request.args = {"-config", request.config_path, "-hub", "10.0.0.5:39100"};
  AutostartOutcome outcome = Subcommand("install");
  ASSERT_EQ(outcome.exit_code, 0) << err;
  EXPECT_TRUE(outcome.handled);
  EXPECT_EQ(out, "已把 Lumenvale 教室節點 設成開機自啟並啟動。\n移除：lumenvale-node uninstall\n");
  EXPECT_EQ(err, "");

  const std::string launcher = Launcher();
  EXPECT_EQ(launcher, path::Join({env.program_data, "Lumenvale", "lumenvale-node-launch.vbs"}));
  // The order matters: elevation is checked before anything is registered, and the task must exist
  // before it can be run. `/f` replaces a task of the same name, so installing again works. The
  // task's command names only the launcher; the node's own arguments are inside the script.
  EXPECT_EQ(tools.calls, (std::vector<Args>{
                             {"whoami", "/groups"},
                             {"schtasks", "/create", "/tn", "lumenvale-node", "/sc", "onlogon", "/rl", "highest", "/f",
                              "/tr", "wscript.exe //B //Nologo " + proc::QuoteWindowsArg(launcher)},
                             {"schtasks", "/run", "/tn", "lumenvale-node"},
                         }));
  ASSIGN_OR_FAIL(std::string script, fs::ReadFile(launcher));
  // This compares with the same two functions the installer can use, so it shows which folder and
  // arguments were passed in. The literal checks below and the next test pin the text itself.
  EXPECT_EQ(script, LauncherScript(path::Dir(exe), BuildTaskCommand(exe, request.args)));
  EXPECT_NE(script.find("\r\noShell.CurrentDirectory = \"" + path::Dir(exe) + "\"\r\n"), std::string::npos);
  // In the script's Run call, 0 hides the window and False returns without waiting for the node to
  // end.
  EXPECT_NE(script.find(" -config " + request.config_path + " -hub 10.0.0.5:39100\", 0, False\r\n"), std::string::npos)
      << script;
  EXPECT_TRUE(testing::IsOwnerOnly(launcher));
  ASSIGN_OR_FAIL(std::string stop, fs::ReadFile(StopShortcut()));
  // `/end` stops the running task but leaves it registered, so the node still starts at the next
  // logon.
  EXPECT_EQ(stop, "@echo off\r\nschtasks /end /tn \"lumenvale-node\"\r\n");
  EXPECT_EQ(path::Base(StartMenuDir(env)), "Lumenvale");
  EXPECT_EQ(StartMenuDir(env),
            path::Join({env.program_data, "Microsoft", "Windows", "Start Menu", "Programs", "Lumenvale"}));
}

// Two quoting layers are pinned separately: first Windows command-line rules, then VBScript string
// rules, where each double quote is doubled. For example `my "ff"` becomes `my \"ff\"` in the
// command and `my \""ff\""` in the script.
TEST_F(ServiceTest, LauncherBytesForAwkwardArguments) {
  const std::string exe = R"(C:\Program Files\Lumenvale\lumenvale-node.exe)";
  const Args args = {"-config", R"(C:\Program Files\Lumenvale\node.json)",
                     "-ffmpeg", R"(C:\tools\my "ff"\ffmpeg.exe)",
                     "-hub",    R"(D:\trailing slash\)",
                     "",        R"(plain\path\)"};
  const std::string command = BuildTaskCommand(exe, args);
  // `D:\trailing slash\` has a space and is quoted, so its last backslash is doubled to keep it
  // from escaping the closing quote. `plain\path\` needs no quotes and stays unchanged. The empty
  // argument becomes `""`, as it would otherwise vanish from the command line.
  EXPECT_EQ(command,
            R"("C:\Program Files\Lumenvale\lumenvale-node.exe" -config "C:\Program Files\Lumenvale\node.json" )"
            R"(-ffmpeg "C:\tools\my \"ff\"\ffmpeg.exe" -hub "D:\trailing slash\\" "" plain\path\)");
  EXPECT_EQ(LauncherScript(R"(C:\Program Files\Lumenvale)", command),
            "' Lumenvale 登入啟動器（自動產生，勿手改）\r\n"
            "Dim oShell\r\n"
            "Set oShell = CreateObject(\"WScript.Shell\")\r\n"
            "oShell.CurrentDirectory = \"C:\\Program Files\\Lumenvale\"\r\n"
            R"(oShell.Run """C:\Program Files\Lumenvale\lumenvale-node.exe"" -config ""C:\Program )"
            R"(Files\Lumenvale\node.json"" -ffmpeg ""C:\tools\my \""ff\""\ffmpeg.exe"" -hub ""D:\trailing )"
            R"(slash\\"" """" plain\path\", 0, False)"
            "\r\n");
  // With an empty folder the CurrentDirectory line is left out altogether, rather than set to an
  // empty string.
  EXPECT_EQ(LauncherScript("", "a.exe"),
            "' Lumenvale 登入啟動器（自動產生，勿手改）\r\nDim oShell\r\nSet oShell = "
            "CreateObject(\"WScript.Shell\")\r\noShell.Run \"a.exe\", 0, False\r\n");
}

TEST_F(ServiceTest, TokenGoesIntoTheConfigurationNotTheCommand) {
  request.args = {"-config", request.config_path, "-hub", "10.0.0.5:39100"};
  // The space and quotes also check that the token survives being written to the configuration and
  // loaded back.
  request.token = "s3cret \"token\"";
  ASSERT_EQ(Subcommand("install").exit_code, 0) << err;
  ASSIGN_OR_FAIL(Config config, LoadConfig(request.config_path));
  EXPECT_EQ(config.token, request.token);
  EXPECT_EQ(config.hub, "127.0.0.1:39100");  // the node writes its own overrides at start
  EXPECT_TRUE(testing::IsOwnerOnly(request.config_path));
  ASSIGN_OR_FAIL(std::string script, fs::ReadFile(Launcher()));
  // The option name is searched for as well, so neither the script nor the printed text may
  // mention `-token`, even without its value.
  for (const std::string& text : {script, out + err}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("-token"), std::string::npos);
  }
  for (const Args& call : tools.calls) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
  }

  // A relative configuration path is the one the task's node will open,
  // from its working folder.
  request.config_path = "relative.json";
  request.token = "other";
  ASSERT_EQ(Subcommand("install").exit_code, 0) << err;
  // The launcher sets its current directory to the executable's folder, so a relative path has to
  // be resolved there and not against the installer's own working directory.
  ASSIGN_OR_FAIL(Config relative, LoadConfig(path::Join({path::Dir(exe), "relative.json"})));
  EXPECT_EQ(relative.token, "other");
}

#ifndef _WIN32
// A launcher planted before the install (here a link to another file) is
// replaced, never written through.
TEST_F(ServiceTest, PlantedLauncherIsReplaced) {
  const std::string victim = dir.File("victim.txt", "untouched");
  // The link can only be created once its folder exists, so the install also meets a folder that
  // is already there.
  dir.Dir("ProgramData/Lumenvale");
  std::filesystem::create_symlink(victim, Launcher());
  ASSERT_EQ(Subcommand("install").exit_code, 0) << err;
  EXPECT_EQ(fs::ReadFile(victim).value_or(""), "untouched");
  // Lstat describes the entry itself; following a link would describe the victim file and hide
  // that the link was still in place.
  ASSIGN_OR_FAIL(fs::FileInfo info, fs::Lstat(Launcher()));
  EXPECT_FALSE(info.is_link);
  EXPECT_TRUE(testing::IsOwnerOnly(Launcher()));
}
#endif

TEST_F(ServiceTest, NonElevatedInstallCreatesNothing) {
  // Three ways of not being shown as elevated: a medium level, a high level printed by a whoami
  // that failed, and a whoami that could not be started. The second shows that the text does not
  // count when the call returned an error.
  for (const ToolOutput& whoami : {ToolOutput{std::string(kMedium), Error()}, Failed(std::string(kElevated)),
                                   ToolOutput{"", Errorf("exec: \"whoami\": executable file not found in $PATH")}}) {
    tools.calls.clear();
    err.clear();
    tools.answers["whoami /groups"] = whoami;
    // With a token set, an install that wrote the configuration before checking elevation would
    // leave a file behind, and the empty-folder check below would catch it.
    request.token = "s3cret";
    AutostartOutcome outcome = Subcommand("install");
    EXPECT_TRUE(outcome.handled);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(err,
              "安裝失敗：service: 安裝 \"lumenvale-node\" 需要系統管理員權限，請在「以系統管理員身分執行」的命令列重跑"
              "（建立 /rl highest 或 /ru SYSTEM 的排程工作，非提權會被拒）\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(tools.calls, (std::vector<Args>{{"whoami", "/groups"}}));
    ASSIGN_OR_FAIL(std::vector<std::string> made, fs::ReadDir(env.program_data));
    EXPECT_TRUE(made.empty());
  }
}

TEST_F(ServiceTest, InstallFailures) {
  struct Case {
    const char* what;
    // Receives the case's own fixture and must change that one, not the test's, which these cases
    // do not run against.
    std::function<void(Fixture&)> setup;
    std::string error;
  };
  // Each case breaks one step and expects that step's message, with the tool's text appended.
  // Trailing line ends are trimmed, while control characters inside are printed as escapes:
  // `line`, CR, LF, ESC stays on one line as `line\r\n\x1b`. A refused start still counts as
  // failure although the task has been created, and its message says so.
  const std::vector<Case> cases = {
      {"no name", [](Fixture& t) { t.request.task_name = ""; },
       "service: Config.Name 不能是空的（排程工作名稱就靠它）"},
      {"own path unknown",
       [](Fixture& t) { t.env.executable_path = []() -> Result<std::string> { return Errorf("no proc"); }; },
       "service: 找不到自己的執行檔路徑：no proc"},
      {"create refused",
       [](Fixture& t) { t.tools.answers["schtasks /create"] = Failed("ERROR: Access is denied.\r\n"); },
       "service: 建立排程工作失敗：exit status 1：ERROR: Access is denied."},
      {"start refused",
       [](Fixture& t) { t.tools.answers["schtasks /run"] = Failed("ERROR: The task is disabled.\r\n"); },
       "service: 排程已建立但立即啟動失敗（下次登入／開機仍會跑）：exit status 1：ERROR: The task is disabled."},
      {"hostile tool output",
       [](Fixture& t) { t.tools.answers["schtasks /create"] = Failed("line\r\n\x1b[31mforged\n"); },
       "service: 建立排程工作失敗：exit status 1：line\\r\\n\\x1b[31mforged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture t;
    c.setup(t);
    EXPECT_EQ(t.Subcommand("install").exit_code, 1);
    EXPECT_EQ(t.err, "安裝失敗：" + c.error + "\n");
    EXPECT_EQ(t.out, "");
  }

  // Join only builds the path, so no such file exists. Install is called directly here because Run
  // yields just an exit code and text, while this checks that the wrapped error still matches
  // kErrNotExist.
  request.executable = dir.Join("gone.exe");
  Error missing = Install(request, env);
  EXPECT_TRUE(Is(missing, fs::kErrNotExist));
  EXPECT_TRUE(missing.message().starts_with("service: 執行檔不存在 " + dir.Join("gone.exe") + "："))
      << missing.message();
}

TEST_F(ServiceTest, MissingStartMenuEntryIsOnlyAWarning) {
  // A file named `Microsoft` blocks the Start Menu path, so its folders cannot be created, while
  // the launcher's folder beside it is unaffected.
  dir.File("ProgramData/Microsoft", "a file where the folder should be");
  AutostartOutcome outcome = Subcommand("install");
  EXPECT_EQ(outcome.exit_code, 0);
  // Only the beginning is compared, because the reason after it comes from the failed file
  // operation.
  EXPECT_TRUE(err.starts_with("提醒：開始選單捷徑沒建成（不影響自啟）：")) << err;
  EXPECT_TRUE(out.starts_with("已把 Lumenvale 教室節點 設成開機自啟並啟動。\n"));
}

// These must match the calls word for word. A query phrased differently would miss its key and get
// the fake's silent success with no output, which can look like an unrelated failure.
constexpr std::string_view kListAll = "schtasks /query /fo CSV /nh";
constexpr std::string_view kQueryOne = "schtasks /query /tn lumenvale-node /v /fo CSV /nh";
// The whole listing with and without the task, in English and in Chinese:
// only the task names count.
const std::string kListedEn = "\r\n\"\\Lumenvale-Node\",\"N/A\",\"Ready\"\r\n\"\\Other\",\"N/A\",\"Ready\"\r\n";
const std::string kListedZh = "\"\\lumenvale-node\",\"不適用\",\"正在執行\"\r\n";
// Near misses that must not count: a longer name with the same beginning, the same name inside
// another folder, and the name in a line that is not a CSV row.
const std::string kNotListed =
    "\"\\lumenvale-node-old\",\"N/A\",\"Ready\"\r\n\"\\Microsoft\\lumenvale-node\",\"N/A\",\"Ready\"\r\n"
    "INFO: lumenvale-node\r\n";
// The verbose row: host, name, next run, status, logon mode, last run, last result, ...
std::string VerboseRow(std::string_view status, std::string_view last_result) {
  // Status and last result vary because the status text is translated by Windows while the result
  // code is not.
  return Sprintf(
      "\"PC-01\",\"\\lumenvale-node\",\"N/A\",\"%s\",\"Interactive only\",\"2026/12/18 9:00:00\",\"%s\","
      "\"PC-01\\teacher\"\r\n",
      status, last_result);
}

// Status first looks for the name in the full listing and then reads the task's verbose rows. The
// English listing spells it `\Lumenvale-Node`, so case is ignored and the leading backslash is
// allowed for.
TEST_F(ServiceTest, StatusDecidesFromExitStatusesNamesAndResultCodes) {
  struct Case {
    const char* what;
    ToolOutput list_all;
    // Left empty in the cases that the listing alone settles.
    ToolOutput query_one;
    std::string printed;  // standard output, or standard error when failing
    int exit_code;
  };
  // Running is recognised by 267009 in the result column, which is why the Chinese row gives the
  // same answer as the English one. A task can have several rows, and Ready followed by Running
  // counts as running. When the tool is missing there is no output to quote, so that message ends
  // at the colon.
  const std::vector<Case> cases = {
      {"running",
       {kListedEn, Error()},
       {VerboseRow("Running", "267009"), Error()},
       "Lumenvale 教室節點：已安裝自啟／執行中\n",
       0},
      {"ready",
       {kListedEn, Error()},
       {VerboseRow("Ready", "0"), Error()},
       "Lumenvale 教室節點：已安裝自啟／沒在跑\n",
       0},
      {"translated texts",
       {kListedZh, Error()},
       {VerboseRow("正在執行", "267009"), Error()},
       "Lumenvale 教室節點：已安裝自啟／執行中\n",
       0},
      {"a second trigger's row runs",
       {kListedEn, Error()},
       {VerboseRow("Ready", "0") + VerboseRow("Running", "267009"), Error()},
       "Lumenvale 教室節點：已安裝自啟／執行中\n",
       0},
      {"not listed, other folders and like names aside",
       {kNotListed, Error()},
       {},
       "Lumenvale 教室節點：未安裝自啟／沒在跑\n",
       0},
      {"the listing fails, in any language",
       Failed("錯誤: 存取被拒。\r\n"),
       {},
       "查詢失敗：service: 列出排程工作失敗：exit status 1：錯誤: 存取被拒。\n",
       1},
      {"tool missing",
       {"", Errorf("exec: \"schtasks\": executable file not found in %%PATH%%")},
       {},
       "查詢失敗：service: 列出排程工作失敗：exec: \"schtasks\": executable file not found in %PATH%：\n",
       1},
      {"listed but the query fails",
       {kListedEn, Error()},
       Failed("ERROR: Access is denied.\r\n"),
       "查詢失敗：service: 查詢排程工作失敗：exit status 1：ERROR: Access is denied.\n",
       1},
      {"listed but the answer is not CSV",
       {kListedEn, Error()},
       {"TaskName: lumenvale-node\r\n", Error()},
       "查詢失敗：service: 查詢排程工作失敗：看不懂 schtasks 的回答：TaskName: lumenvale-node\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture t;
    t.tools.answers[std::string(kListAll)] = c.list_all;
    t.tools.answers[std::string(kQueryOne)] = c.query_one;
    AutostartOutcome outcome = t.Subcommand("status");
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(c.exit_code == 0 ? t.out : t.err, c.printed);
  }
  // An empty name is refused with an error of its own instead of being searched for in the
  // listing.
  EXPECT_EQ(Status("", env).error().message(), "service: Status 需要 name");
}

// A failed delete does not say why in a language-independent way, so the listing decides: still
// listed means refused, not listed means there was nothing to remove. The second conclusion holds
// only when elevated, since another account may simply not see the task.
TEST_F(ServiceTest, UninstallSaysRemovedOnlyWhenTheTaskWasDeleted) {
  struct Case {
    const char* what;
    ToolOutput deleted;
    ToolOutput list_all;
    bool elevated;
    int exit_code;
    std::string printed;  // standard output, or standard error when failing
  };
  const ToolOutput refused = Failed("錯誤: 存取被拒。\r\n");
  // The last case pins which error is reported when both calls fail: the one from the delete, not
  // the one from the listing.
  const std::vector<Case> cases = {
      {"deleted",
       {"SUCCESS: The scheduled task \"lumenvale-node\" was successfully deleted.\r\n", Error()},
       {},
       true,
       0,
       "已移除 Lumenvale 教室節點 的開機自啟。\n"},
      {"there was none",
       Failed(kNotFound),
       {kNotListed, Error()},
       true,
       0,
       "Lumenvale 教室節點 沒有安裝開機自啟，不必移除。\n"},
      {"refused while the task stays",
       refused,
       {kListedEn, Error()},
       true,
       1,
       "移除失敗：service: 刪除排程工作失敗：exit status 1：錯誤: 存取被拒。\n"},
      {"refused, and out of sight of an account that is not elevated",
       Failed(kNotFound),
       {kNotListed, Error()},
       false,
       1,
       "移除失敗：service: 刪除排程工作失敗：exit status 1：ERROR: The system cannot find the file specified."
       "（這個帳戶看不到它；請在「以系統管理員身分執行」的命令列重跑）\n"},
      {"the listing fails too", refused, Failed("錯誤: 存取被拒。\r\n"), true, 1,
       "移除失敗：service: 刪除排程工作失敗：exit status 1：錯誤: 存取被拒。\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture t;
    // Put in place beforehand without an install, so each case starts with the launcher and both
    // Start Menu entries present.
    const std::vector<std::string> files = {
        t.dir.File("ProgramData/Lumenvale/lumenvale-node-launch.vbs"),
        t.dir.File("ProgramData/Microsoft/Windows/Start Menu/Programs/Lumenvale/停止廣播.cmd"),
        t.dir.File("ProgramData/Microsoft/Windows/Start Menu/Programs/Lumenvale/Lumenvale 中控台.url"),
    };
    if (!c.elevated) t.tools.answers["whoami /groups"] = {std::string(kMedium), Error()};
    // Stopping fails in every case, including the one that deletes the task, so a task that cannot
    // be ended must not keep uninstall from going on.
    t.tools.answers["schtasks /end"] = Failed(kNotFound);
    // Keyed by the first argument only, so this test does not fix how the rest of the delete call
    // is written.
    t.tools.answers["schtasks /delete"] = c.deleted;
    t.tools.answers[std::string(kListAll)] = c.list_all;
    AutostartOutcome outcome = t.Subcommand("uninstall");
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(c.exit_code == 0 ? t.out : t.err, c.printed);
    // The files go with the task, and stay while it does.
    for (const std::string& file : files) EXPECT_EQ(fs::Stat(file).ok(), c.exit_code != 0) << file;
  }
  EXPECT_EQ(Uninstall("", env).error().message(), "service: Uninstall 需要 name");
}

}  // namespace
}  // namespace lv::node::service
