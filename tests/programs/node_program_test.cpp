// lumenvale-node run as a child process, the way the launcher and people
// run it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "node_environment.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv {
namespace {

using namespace std::chrono_literals;

// The path starts from the test program's own folder and goes up two levels, so the tests find the
// node whatever the working directory is. It depends on the build tree keeping cmd/lumenvale-node
// at that distance.
std::string NodeProgram() {
  const std::string here = testing::TestProgramDir();
#ifdef _WIN32
  return path::Join({here, "..", "..", "cmd", "lumenvale-node", "lumenvale-node.exe"});
#else
  return path::Join({here, "..", "..", "cmd", "lumenvale-node", "lumenvale-node"});
#endif
}

// The -1 stays when the node did not start or did not end in time, so such a run cannot pass a
// check for 0, 1 or 2.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

class NodeProgramTest : public ::testing::Test {
 protected:
  // Each run in a test uses the same out.txt and err.txt, so the output of one run must be read
  // before the next one starts. Collect does that.
  proc::Command Command(std::vector<std::string> args) {
    proc::Command command;
    command.program = NodeProgram();
    command.args = std::move(args);
    command.env = NodeEnvironment();
    command.stdout_stream = proc::Stdio::File(path::Join({root_, "out.txt"}), false);
    command.stderr_stream = proc::Stdio::File(path::Join({root_, "err.txt"}), false);
    return command;
  }

  // The files are read only after the wait, when the node has finished writing. A file that cannot
  // be read counts as empty output, so it shows up in the caller's text checks.
  Outcome Collect(proc::Process& process) {
    Outcome run;
    // There are three outcomes: an error from the wait, an empty optional when the node still runs
    // after 30 seconds, or the exit code. That is why the code is reached through two
    // dereferences.
    Result<std::optional<int>> code = process.WaitFor(30s);
    EXPECT_TRUE(code.ok() && code->has_value()) << "the node did not end";
    if (code.ok() && code->has_value()) run.exit_code = **code;
    run.out = fs::ReadFile(path::Join({root_, "out.txt"})).value_or("");
    run.err = fs::ReadFile(path::Join({root_, "err.txt"})).value_or("");
    return run;
  }

  Outcome Execute(std::vector<std::string> args) {
    Result<proc::Process> process = proc::Process::Start(Command(std::move(args)));
    EXPECT_OK(process);
    if (!process) return {};
    return Collect(*process);
  }

  // Starts the node, waits until it has written its configuration and
  // logged its start, then stops it.
  Outcome StartAndStop(std::vector<std::string> args) {
    Result<proc::Process> process = proc::Process::Start(Command(std::move(args)));
    EXPECT_OK(process);
    if (!process) return {};
    const std::string err_file = path::Join({root_, "err.txt"});
    // Polls at most 300 times 50 ms, about 15 seconds. Running out of tries is no failure here:
    // the node is stopped all the same and the caller's checks on the log tell what was missing.
    for (int i = 0; i < 300; ++i) {
      if (fs::ReadFile(err_file).value_or("").find("設定檔 ") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // The node would run on by itself, so it is killed. The exit code then says nothing about the
    // node, and callers look at its log and configuration instead.
    EXPECT_OK(process->Kill());
    return Collect(*process);
  }

  // Must stay the first member: root_ and config_ are built from it in declaration order, and it
  // is destroyed after them.
  testing::TempDir dir_;
  const std::string root_ = dir_.path();
  // The folder 王小明 is not made here. A first start therefore has to create it, and every path
  // through this file also tries a name outside ASCII.
  const std::string config_ = path::Join({root_, "王小明", "node.json"});
};

TEST_F(NodeProgramTest, VersionNeedsNoConfiguration) {
  // The second form hands over a folder as the configuration file. Reading it could not work, so
  // success shows that the version is printed before the configuration is looked at.
  for (auto args : {std::vector<std::string>{"-version"}, {"--version", "-config", root_}}) {
    Outcome run = Execute(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "lumenvale-node 0.6.7 (" + std::string(sys::OsName()) + "/" + std::string(sys::ArchName()) + ")\n");
  }
}

// Help that was asked for ends with 0, while a wrong command line ends with 2. Both write the
// usage to the error stream, not to the output.
TEST_F(NodeProgramTest, UsageAndBadFlags) {
  Outcome help = Execute({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text :
       {"設定檔位置", "Hub 的位址（host:port），會寫回設定檔", "這台的顯示名稱，只在第一次啟動時用", "控制面密鑰",
        "ffmpeg 的位置（預設自動找）", "列出這台機器有哪些可以擷取的輸入然後結束", "印出版本後結束"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
  Outcome bad = Execute({"-bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(bad.err.find("-config"), std::string::npos);
  // A known flag without its value is a usage error too, with the same exit code as an unknown
  // flag.
  EXPECT_EQ(Execute({"-hub"}).exit_code, 2);
}

TEST_F(NodeProgramTest, ListTouchesNoConfiguration) {
  // No ffmpeg exists at the given path, so the listing must print something and succeed without
  // it.
  Outcome run = Execute({"-list", "-config", config_, "-ffmpeg", path::Join({root_, "ffmpeg"})});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.out.empty());
  // Checks for the "does not exist" error itself, because any other failure of Stat would not
  // prove that nothing was written.
  EXPECT_TRUE(Is(fs::Stat(config_).error(), fs::kErrNotExist));
}

TEST_F(NodeProgramTest, FirstStartWritesConfigurationAndNameOverrideSticks) {
  // No hub is started for this test: what it checks is logged and saved without one.
  Outcome first = StartAndStop({"-config", config_, "-name", "教室 B", "-token", "s3cret", "-hub", "127.0.0.1:1"});
  EXPECT_NE(first.err.find(" [node] lumenvale-node 0.6.7（" + std::string(sys::OsName()) + "/" +
                           std::string(sys::ArchName()) + "）\n"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("／名稱 教室 B／Hub 127.0.0.1:1\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("設定檔 " + config_ + "\n"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("s3cret"), std::string::npos) << "the token must never be logged";
  ASSIGN_OR_FAIL(std::string text, fs::ReadFile(config_));
  EXPECT_NE(text.find("\"name\": \"教室 B\""), std::string::npos);
  // The token has to be in the file although the check above bars it from the log, or later starts
  // without -token would not have it.
  EXPECT_NE(text.find("\"token\": \"s3cret\""), std::string::npos);

  // This start gets neither -name nor -hub, so the values checked below can only have survived in
  // the file.
  StartAndStop({"-config", config_});
  EXPECT_NE(fs::ReadFile(config_)->find("\"name\": \"教室 B\""), std::string::npos);
  EXPECT_NE(fs::ReadFile(config_)->find("\"hub\": \"127.0.0.1:1\""), std::string::npos);
}

TEST_F(NodeProgramTest, MalformedConfigurationIsReportedAndKept) {
  // The node is not run before this, so the folder of config_ has to be made by the test.
  ASSERT_OK(fs::MkdirAll(path::Dir(config_), 0755));
  ASSERT_OK(fs::WriteFile(config_, "{\"hub\": "));
  Outcome run = Execute({"-config", config_});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("[node] 讀不了設定檔：設定檔壞了（" + config_ + "）："), std::string::npos) << run.err;
  // Compares the whole content: a node that replaced the broken file with defaults would destroy
  // settings a person could still repair.
  EXPECT_EQ(*fs::ReadFile(config_), "{\"hub\": ");
}

// The autostart subcommands with a private ProgramData, the search path
// `search` and the extra variables `extra`.
class AutostartProgramTest : public NodeProgramTest {
 protected:
  Outcome Autostart(std::vector<std::string> args, const std::string& search,
                    const std::vector<std::string>& extra = {}) {
    // Command sets up the program and the output files, but its environment is replaced below,
    // since these tests need control of the search path.
    proc::Command command = Command(std::move(args));
    std::vector<std::string> env;
    for (std::string& entry : sys::Environment()) {
      const std::string name = ToLowerAscii(entry.substr(0, entry.find('=')));
      if (name == "path" || name == "programdata" || name.starts_with("lv_fake_tool")) continue;
      env.push_back(std::move(entry));
    }
    // The old entries are gone by now, so the child sees one value for each of these names and not
    // two that compete.
    env.push_back("PATH=" + search);
    env.push_back("ProgramData=" + program_data_);
    env.insert(env.end(), extra.begin(), extra.end());
    command.env = env;
    Result<proc::Process> process = proc::Process::Start(command);
    EXPECT_OK(process);
    if (!process) return {};
    return Collect(*process);
  }

  // Everything below the private ProgramData, as relative paths.
  std::vector<std::string> Made() {
    // Walks the tree with a list of folders still to read, where "" is the root. A file node.json
    // in a folder Lumenvale gives two entries, the folder and the path of the file in it. A folder
    // that cannot be read adds nothing.
    std::vector<std::string> found;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
      const std::string rel = pending.back();
      pending.pop_back();
      for (const std::string& name : fs::ReadDir(path::Join({program_data_, rel})).value_or({})) {
        const std::string child = rel.empty() ? name : path::Join({rel, name});
        found.push_back(child);
        // An entry that Stat cannot look at is still listed, but taken as no folder and not
        // entered.
        if (fs::Stat(path::Join({program_data_, child})).value_or({}).is_directory) pending.push_back(child);
      }
    }
    return found;
  }

  // Made before any run, so an empty answer from Made() means that the node put nothing in it. The
  // three paths below are where the tests expect an installation to write.
  const std::string program_data_ = dir_.Dir("ProgramData");
  const std::string launcher_ = path::Join({program_data_, "Lumenvale", "lumenvale-node-launch.vbs"});
  const std::string stop_ =
      path::Join({program_data_, "Microsoft", "Windows", "Start Menu", "Programs", "Lumenvale", "停止廣播.cmd"});
  const std::string node_json_ = path::Join({program_data_, "Lumenvale", "node.json"});
};

// Compared with the whole error output, so a refused install may not log anything besides this
// text.
constexpr std::string_view kRefusal =
    "安裝失敗：service: 安裝 \"lumenvale-node\" 需要系統管理員權限，請在「以系統管理員身分執行」的命令列重跑"
    "（建立 /rl highest 或 /ru SYSTEM 的排程工作，非提權會被拒）\n";

// With the system's own tools: under Wine, its stubs (whoami /groups names
// only the user, schtasks /query answers nothing with success, schtasks
// /delete fails silently); natively, no tools at all.
TEST_F(AutostartProgramTest, WithTheSystemsTools) {
#ifdef _WIN32
  if (!testing::UnderWine()) GTEST_SKIP() << "would change this computer's scheduled tasks";
  const std::string search = "C:\\windows\\system32;C:\\windows";
#else
  // An empty folder as the whole search path makes every lookup of a tool fail, which gives the
  // "executable file not found" texts below.
  const std::string search = dir_.Dir("empty");
#endif
  Outcome install = Autostart({"-hub", "10.0.0.5:39100", "-token", "s3cret", "install"}, search);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err, kRefusal);
  EXPECT_EQ(install.out, "");
  // The refusal has to come before the first write. Otherwise a failed install would leave files
  // behind, possibly with the token in them.
  EXPECT_TRUE(Made().empty());

  Outcome status = Autostart({"status"}, search);
  Outcome uninstall = Autostart({"uninstall"}, search);
#ifdef _WIN32
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "Lumenvale 教室節點：未安裝自啟／沒在跑\n");
  // Wine's schtasks lists no task and deletes none; its whoami is not
  // elevated, so the delete's failure stands.
  EXPECT_EQ(uninstall.exit_code, 1);
  EXPECT_EQ(uninstall.err,
            "移除失敗：service: 刪除排程工作失敗：exit status 1："
            "（這個帳戶看不到它；請在「以系統管理員身分執行」的命令列重跑）\n");
#else
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.err,
            "查詢失敗：service: 列出排程工作失敗：exec: \"schtasks\": executable file not found in $PATH：\n");
  EXPECT_EQ(uninstall.exit_code, 1);
  EXPECT_EQ(uninstall.err,
            "移除失敗：service: 刪除排程工作失敗：exec: \"schtasks\": executable file not found in $PATH：\n");
#endif
  EXPECT_TRUE(Made().empty());
}

// With stand-ins for schtasks and whoami that keep the task they are given.
TEST_F(AutostartProgramTest, InstallStatusUninstallWithStandInTools) {
  const std::string tools = path::Join({testing::TestProgramDir(), "fake-tools"});
  const std::string calls = dir_.Join("calls.txt");
  // Each Autostart call is a new process, so the task has to live in a file that all the calls
  // name. The second file records how the tools were called.
  std::vector<std::string> extra = {"LV_FAKE_TOOL_STATE=" + dir_.Join("tasks.txt"), "LV_FAKE_TOOL_LOG=" + calls};

  Outcome refused = Autostart({"-token", "s3cret", "install"}, tools, extra);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, kRefusal);
  EXPECT_TRUE(Made().empty());

  extra.push_back("LV_FAKE_TOOL_ELEVATED=1");
  Outcome install =
      Autostart({"-config", node_json_, "-hub", "10.0.0.5:39100", "-token", "s3cret", "install"}, tools, extra);
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.out, "已把 Lumenvale 教室節點 設成開機自啟並啟動。\n移除：lumenvale-node uninstall\n");
  EXPECT_EQ(install.err, "");
  ASSIGN_OR_FAIL(std::string script, fs::ReadFile(launcher_));
  // The hub address is passed on in the launcher, but no -token is. The closing arguments 0 and
  // False start the node with its window hidden and without waiting for it to end.
  EXPECT_TRUE(
      script.ends_with(" -config " + proc::QuoteWindowsArg(node_json_) + " -hub 10.0.0.5:39100\", 0, False\r\n"))
      << script;
  EXPECT_NE(script.find("oShell.CurrentDirectory = \"" + path::Dir(NodeProgram()) + "\"\r\n"), std::string::npos)
      << script;
  ASSIGN_OR_FAIL(std::string recorded, fs::ReadFile(calls));
  // The token may not reach the script, the recorded tool calls or the printed text. The
  // configuration below is the place that holds it.
  for (const std::string& text : {script, recorded, install.out}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  // The record puts \x1f between arguments, so the spaces inside the last one cannot be taken for
  // separators. A hex escape swallows all hex digits after it: an argument that begins with a
  // digit or a to f needs the literal split in front of it.
  EXPECT_NE(
      recorded.find("schtasks\x1f/create\x1f/tn\x1flumenvale-node\x1f/sc\x1fonlogon\x1f/rl\x1fhighest\x1f/f\x1f/tr\x1f"
                    "wscript.exe //B //Nologo " +
                    proc::QuoteWindowsArg(launcher_) + "\n"),
      std::string::npos)
      << recorded;
  ASSIGN_OR_FAIL(std::string config, fs::ReadFile(node_json_));
  EXPECT_NE(config.find("\"token\": \"s3cret\""), std::string::npos) << config;
  // Both files must be closed to other users: the configuration holds the token, and the launcher
  // decides what runs at logon.
  EXPECT_TRUE(testing::IsOwnerOnly(launcher_));
  EXPECT_TRUE(testing::IsOwnerOnly(node_json_));
  ASSIGN_OR_FAIL(std::string stop, fs::ReadFile(stop_));
  EXPECT_EQ(stop, "@echo off\r\nschtasks /end /tn \"lumenvale-node\"\r\n");

  Outcome status = Autostart({"status"}, tools, extra);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "Lumenvale 教室節點：已安裝自啟／執行中\n");

  Outcome uninstall = Autostart({"uninstall"}, tools, extra);
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.err;
  EXPECT_EQ(uninstall.out, "已移除 Lumenvale 教室節點 的開機自啟。\n");
  // Uninstall takes away what install generated, but not the configuration, which a later install
  // can use again.
  EXPECT_FALSE(fs::Stat(launcher_).ok());
  EXPECT_FALSE(fs::Stat(stop_).ok());
  EXPECT_TRUE(fs::Stat(node_json_).ok()) << "the configuration stays";

  status = Autostart({"status"}, tools, extra);
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out, "Lumenvale 教室節點：未安裝自啟／沒在跑\n");
  uninstall = Autostart({"uninstall"}, tools, extra);
  EXPECT_EQ(uninstall.exit_code, 0) << "removing an absent task succeeds";
}

}  // namespace
}  // namespace lv

namespace lv {
namespace {

#ifndef _WIN32
// A hub stand-in written in Python on an independent WebSocket library: it
// prints its port first and then one JSON line per event.
class StandIn {
 public:
  // Debian's own interpreter, where python3-websockets installs.
  static bool Available() { return std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0; }

  // The first argument is a script name in tests/programs and is turned into a full path, so the
  // list may not be empty. The others go to the script as they are. If the start fails, process_
  // stays empty and ReadUntil answers false.
  explicit StandIn(std::vector<std::string> args) {
    proc::Command hub;
    hub.program = "/usr/bin/python3";
    hub.args = std::move(args);
    hub.args[0] = std::string(LV_SOURCE_DIR) + "/tests/programs/" + hub.args[0];
    hub.stdout_stream = proc::Stdio::Pipe();
    Result<proc::Process> started = proc::Process::Start(hub);
    EXPECT_OK(started);
    if (started) process_ = std::move(*started);
  }
  ~StandIn() {
    if (!process_) return;
    (void)process_->Kill();
    (void)process_->Wait();
  }

  // Reads until `marker` has been printed; false when the stand-in ended
  // first.
  bool ReadUntil(std::string_view marker) {
    if (!process_) return false;
    uint8_t buffer[4096];
    while (text_.find(marker) == std::string::npos) {
      Result<size_t> n = process_->StdoutPipe().Read(buffer);
      if (!n.ok() || *n == 0) return false;
      text_.append(reinterpret_cast<char*>(buffer), *n);
    }
    return true;
  }
  std::string Port() {
    if (!ReadUntil("\n")) return "";
    // The 8 is the length of the key with its quotes, colon and space. For {"port": 4711} the key
    // is at 1, the number starts at 9 and the brace at 13, which gives the four characters 4711.
    const size_t port_at = text_.find("\"port\": ") + 8;
    return text_.substr(port_at, text_.find('}', port_at) - port_at);
  }
  const std::string& text() const { return text_; }

 private:
  std::optional<proc::Process> process_;
  std::string text_;
};

// The node speaks to a hub written on an independent WebSocket library.
TEST_F(NodeProgramTest, RegistersWithIndependentHubStandIn) {
  if (!StandIn::Available()) GTEST_SKIP() << "python3-websockets is not installed (scripts/deps installs it)";
  StandIn standin({"hub_standin.py"});
  const std::string port = standin.Port();
  ASSERT_FALSE(port.empty());

  Result<proc::Process> node = proc::Process::Start(Command({"-config", config_, "-hub", "127.0.0.1:" + port}));
  ASSERT_OK(node);
  // The result is kept and the node stopped before anything is asserted, because a failed ASSERT
  // leaves the test at once and would leave the node running.
  const bool done = standin.ReadUntil("\"event\": \"done\"");
  (void)node->Kill();
  (void)node->Wait();
  const std::string& text = standin.text();
  ASSERT_TRUE(done) << text;

  EXPECT_EQ(text.find("\"timeout\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"path\": \"/ctl\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"type\": \"hello\""), std::string::npos);
  EXPECT_NE(text.find("\"platform\": \"" + std::string(sys::OsName()) + "/" + std::string(sys::ArchName()) + "\""),
            std::string::npos);
  EXPECT_NE(text.find("\"version\": \"0.6.7\""), std::string::npos);
  // Three statuses in the first session, then the node comes back.
  size_t statuses = 0;
  // Searching on from at + 1 steps past the match just counted, so each status is counted once.
  for (size_t at = text.find("\"type\": \"status\""); at != std::string::npos;
       at = text.find("\"type\": \"status\"", at + 1)) {
    ++statuses;
  }
  EXPECT_GE(statuses, 3u);
  EXPECT_NE(text.find("\"session\": 2"), std::string::npos) << text;
  const std::string log = fs::ReadFile(path::Join({root_, "err.txt"})).value_or("");
  EXPECT_NE(log.find("已上線：Hub 0.6.7，心跳 30 秒"), std::string::npos) << log;
  EXPECT_NE(log.find("後重連；目前的供流維持不變"), std::string::npos) << log;
}

// The node's resident memory in bytes, from /proc.
size_t ResidentBytes(int pid) {
  // The kernel gives the figure in kB: "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152. strtoull
  // skips the blanks after the label and stops at the unit. A process that is gone gives 0.
  const std::string status = fs::ReadFile(Sprintf("/proc/%d/status", pid)).value_or("");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(status.c_str() + at + 6, nullptr, 10)) * 1024;
}

// A newline at the end adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b". The log check relies on this, since a blank line is not one of the node's own.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A hub that attacks the node over a real connection: the node stays up,
// comes back for the next session, and its log stays its own.
class HostileHubTest : public NodeProgramTest {
 protected:
  struct Run {
    bool survived = false;
    std::string hub_events, log;
    size_t rss_at_hello = 0, rss_after = 0;
  };

  // The order matters: both memory figures and the check for life need the running node, and the
  // log is read after it has ended.
  Run Attack(const std::string& mode) {
    Run run;
    StandIn standin({"hostile_hub.py", mode});
    const std::string port = standin.Port();
    EXPECT_FALSE(port.empty());
    Result<proc::Process> node = proc::Process::Start(Command({"-config", config_, "-hub", "127.0.0.1:" + port}));
    EXPECT_OK(node);
    if (!node) return run;
    if (standin.ReadUntil("\"session\": 1")) run.rss_at_hello = ResidentBytes(node->pid());
    const bool done = standin.ReadUntil("\"event\": \"done\"");
    run.rss_after = ResidentBytes(node->pid());
    // A wait of zero only asks. An empty optional means that the node still runs, so this must
    // come before the kill, and survived also requires that the hub got through its script.
    Result<std::optional<int>> still = node->WaitFor(Clock::duration::zero());
    run.survived = done && still.ok() && !still->has_value();
    (void)node->Kill();
    (void)node->Wait();
    run.hub_events = standin.text();
    run.log = fs::ReadFile(path::Join({root_, "err.txt"})).value_or("");
    return run;
  }

  void SetUp() override {
    if (!StandIn::Available()) GTEST_SKIP() << "python3-websockets is not installed (scripts/deps installs it)";
    NodeProgramTest::SetUp();
  }
};

TEST_F(HostileHubTest, NumbersBeyondAnyTypeEndOnlyTheSession) {
  for (const char* mode : {"huge-welcome", "huge-source"}) {
    Run run = Attack(mode);
    EXPECT_TRUE(run.survived) << mode << "\n" << run.hub_events << run.log;
    EXPECT_NE(run.log.find("控制面斷線（"), std::string::npos) << run.log;
    // A second session shows that the node dropped the connection and came back, not merely that
    // its process was still there.
    EXPECT_NE(run.hub_events.find("\"session\": 2"), std::string::npos) << run.hub_events;
  }
}

TEST_F(HostileHubTest, HubTextsAreEscapedAndCutInTheLog) {
  Run run = Attack("inject");
  ASSERT_TRUE(run.survived) << run.hub_events << run.log.substr(0, 4096);
  // The whole line has to match, and the dot takes neither a newline nor a carriage return, so a
  // raw one from the hub fails here.
  const std::regex ours(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[node\] .*)");
  for (const std::string& line : Lines(run.log)) {
    EXPECT_TRUE(std::regex_match(line, ours)) << "a line the node did not write: " << line.substr(0, 200);
    // Needed besides the pattern: the forged text has the form of a real log line and would match
    // it.
    EXPECT_FALSE(line.starts_with("2026/01/01 00:00:00")) << "a forged line: " << line.substr(0, 200);
    EXPECT_LT(line.size(), 2048u) << "an outside text was not cut: " << line.substr(0, 200);
  }
  // The doubled backslash stands for a backslash and an n in the log, so the hub's line break must
  // appear as visible text within the node's own line.
  EXPECT_NE(run.log.find("已上線：Hub 9\\n2026/01/01 00:00:00 [node] 已停止，心跳 30 秒"), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("Hub 拒絕：壞\\n2026/01/01 00:00:00 [node] 已停止\\x1b[2J\\x00\\u202e\n"), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("收到停止指令（指派 r\\n2026/01/01 00:00:00 [node] 已停止\\r）"), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("Hub 拒絕：長xxx"), std::string::npos);
  EXPECT_NE(run.log.find("Hub 拒絕：END"), std::string::npos);
}

TEST_F(HostileHubTest, FloodCostsFewLogLines) {
  Run run = Attack("flood");
  ASSERT_TRUE(run.survived) << run.hub_events << run.log.substr(0, 4096);
  // Without this check, a flood that never took place would pass the line limit below.
  ASSERT_NE(run.hub_events.find("\"flooded\""), std::string::npos) << run.hub_events;
  const size_t lines = Lines(run.log).size();
  EXPECT_LT(lines, 500u) << run.log.substr(0, 4096);
  // Memory is a figure to read, not to assert: sanitizers and a loaded
  // machine move it.
  std::printf("resident memory through the flood: %zu -> %zu KiB\n", run.rss_at_hello >> 10, run.rss_after >> 10);
}
#endif

}  // namespace
}  // namespace lv
