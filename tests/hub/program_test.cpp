// lumenvale-hub run as a child process, as the launcher and people run it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "http/client.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "ws/conn.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;

// The path starts from the test executable's own directory, two levels up and then into
// cmd/lumenvale-hub, so the working directory of the test run plays no part.
std::string HubProgram() {
  const std::string here = path::Dir(*sys::ExecutablePath());
  const std::string name = sys::OsName() == "windows" ? "lumenvale-hub.exe" : "lumenvale-hub";
  return path::Join({here, "..", "..", "cmd", "lumenvale-hub", name});
}

// Gives each test its own temporary directory, which holds the child's two output files and
// whatever state or key file the test names. Execute is for runs that end by themselves; StartHub
// is for a hub that stays up until TearDown.
class HubProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("lv-hub-program-");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
  }
  // The hub is killed and waited for before the directory goes, because it still has its output
  // files open there, and Windows may refuse to delete open files. Tests that only use Execute
  // leave running_ unset and skip this.
  void TearDown() override {
    if (running_.pid() > 0) {
      (void)running_.Kill();
      (void)running_.Wait();
    }
    (void)fs::RemoveAll(root_);
  }

  proc::Command Command(std::vector<std::string> args) {
    proc::Command command;
    command.program = HubProgram();
    command.args = std::move(args);
    // Files need no reader while the child runs, and StartHub can look into them at any time. Each
    // run uses the same two names, so output must be read before the next start, as Execute does.
    command.stdout_stream = proc::Stdio::File(Out(), false);
    command.stderr_stream = proc::Stdio::File(Err(), false);
    return command;
  }
  std::string Out() const { return path::Join({root_, "out.txt"}); }
  std::string Err() const { return path::Join({root_, "err.txt"}); }

  // Runs to the end: exit code, standard output, standard error.
  std::tuple<int, std::string, std::string> Execute(std::vector<std::string> args) {
    auto process = proc::Process::Start(Command(std::move(args)));
    EXPECT_TRUE(process.ok()) << process.error().message();
    // EXPECT only records the failure and ASSERT cannot be used in a function that returns a
    // value, so this return keeps the code below from using a process that never started.
    if (!process.ok()) return {-1, "", ""};
    // The answer has two layers: an error from waiting, or an empty value when 30 seconds pass
    // without an exit. Both become -1, which no test expects, so the caller's check fails too.
    auto code = process->WaitFor(30s);
    EXPECT_TRUE(code.ok() && code->has_value()) << "the hub did not end";
    const int exit_code = code.ok() && code->has_value() ? **code : -1;
    return {exit_code, fs::ReadFile(Out()).value_or(""), fs::ReadFile(Err()).value_or("")};
  }

  // Starts the hub and returns the HTTP address from its start-up line.
  std::string StartHub(proc::Command command) {
    auto process = proc::Process::Start(command);
    EXPECT_TRUE(process.ok()) << process.error().message();
    if (!process.ok()) return "";
    // Handed to the fixture before the wait below, so TearDown also stops a hub whose start-up
    // line never appears.
    running_ = std::move(process).value();
    // 300 rounds of 50 ms give the hub about 15 seconds; the file is read afresh each time because
    // it grows meanwhile.
    for (int i = 0; i < 300; ++i) {
      const std::string log = fs::ReadFile(Err()).value_or("");
      const size_t at = log.find("：HTTP ");
      const size_t end = log.find("，", at);
      if (at != std::string::npos && end != std::string::npos) return log.substr(at + 8, end - at - 8);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no start-up line: " << fs::ReadFile(Err()).value_or("");
    return "";
  }

  std::string root_;
  proc::Process running_;
};

TEST_F(HubProgramTest, VersionUsageAndBadFlags) {
  auto [code, out, err] = Execute({"-version"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "lumenvale-hub 0.6.7 (" + std::string(sys::OsName()) + "/" + std::string(sys::ArchName()) + ")\n");

  std::tie(code, out, err) = Execute({"-h"});
  EXPECT_EQ(code, 0);
  // The usage goes to standard error even though asking for it counts as success.
  for (const char* flag : {"-http", "-state", "-addr", "-token", "-discovery", "-console-password", "-media-ports"}) {
    EXPECT_NE(err.find(flag), std::string::npos) << flag << " missing from the usage:\n" << err;
  }

  std::tie(code, out, err) = Execute({"-no-such-flag"});
  EXPECT_EQ(code, 2);

  // In turn: no dash, end before start, a start of zero, an end above 65535, and no numbers. The
  // other flags are valid, so exit code 2 can only come from the range.
  for (const char* range : {"39200", "39399-39200", "0-5", "39200-70000", "a-b"}) {
    std::tie(code, out, err) = Execute({"-media-ports", range, "-http", "127.0.0.1:0", "-discovery", ""});
    EXPECT_EQ(code, 2) << range;
    EXPECT_NE(err.find("應寫成「起-迄」"), std::string::npos) << range << ": " << err;
  }

  // These flags parse, and the failure comes when the hub tries to start, hence 1 where refused
  // arguments give 2.
  std::tie(code, out, err) = Execute({"-http", "not an address", "-discovery", ""});
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Hub 無法啟動"), std::string::npos) << err;
}

// The classroom key: created owner-only beside the state file (or where
// -key says) at the first need, its public half printed for the
// administrator, the same on every later run; a damaged file stops the hub
// and is never replaced.
TEST_F(HubProgramTest, TheClassroomKeyFileIsMadeOnceAndADamagedOneStopsTheHub) {
  const std::string state = path::Join({root_, "state.json"});
  const std::string key_file = path::Join({root_, "hub.key"});
  auto [code, out, err] = Execute({"-classroom-key", "-state", state});
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(out.starts_with("lvk1:")) << out;
  EXPECT_EQ(out.size(), 92u) << out;
  ASSERT_TRUE(fs::ReadFile(key_file).ok());
  EXPECT_TRUE(fs::ReadFile(key_file)->starts_with("lvs1:"));
#ifndef _WIN32  // Windows access lists are checked by the file tests (Wine keeps none)
  EXPECT_TRUE(*fs::OwnerOnly(key_file));
#endif
  // This run finds the file through -key instead of -state. Equal output shows that the key was
  // read back, not made anew.
  auto [again_code, again, again_err] = Execute({"-classroom-key", "-key", key_file});
  EXPECT_EQ(again_code, 0) << again_err;
  EXPECT_EQ(again, out);
  EXPECT_EQ(out.find("lvs1:"), std::string::npos);

  std::tie(code, out, err) = Execute({"-classroom-key"});
  EXPECT_EQ(code, 2) << "no state file and no -key: nowhere to keep a key";

  const std::string damaged = "lvs1:not a key\n";
  ASSERT_FALSE(fs::WriteFile(key_file, damaged));
  // An ordinary start, without -classroom-key, needs the key as well and must stop on the damaged
  // file.
  std::tie(code, out, err) = Execute({"-http", "127.0.0.1:0", "-discovery", "", "-state", state});
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("Hub 無法啟動：教室金鑰檔"), std::string::npos) << err;
  std::tie(code, out, err) = Execute({"-classroom-key", "-state", state});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(*fs::ReadFile(key_file), damaged) << "never replaced";
}

TEST_F(HubProgramTest, ServesAndTakesItsTokenFromTheEnvironment) {
  proc::Command command = Command(
      {"-http", "127.0.0.1:0", "-discovery", "", "-addr", "192.0.2.10", "-state", path::Join({root_, "state.json"})});
  // The child gets the parent's variables first, then the two under test, so it does not lose the
  // rest of its environment.
  command.env = sys::Environment();
  command.env->push_back("LUMENVALE_HUB_TOKEN=from-env");
  command.env->push_back("LUMENVALE_CONSOLE_PASSWORD=console-from-env");
  const std::string address = StartHub(command);
  ASSERT_FALSE(address.empty());

  CancelSource limit(Context::Background(), 10s);
  auto info = http::Get(limit.context(), "http://" + address + "/api/info", 32768);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->status, 200);
  const auto json = nlohmann::json::parse(info->body, nullptr, false);
  EXPECT_EQ(json["version"], "0.6.7");
  EXPECT_EQ(json["hubAddr"], "192.0.2.10:" + address.substr(address.rfind(':') + 1));

  for (const std::string token : {"wrong", "from-env"}) {
    auto conn = ws::Conn::Dial("ws://" + address + "/ctl", {}, 10s);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    control::Msg hello;
    hello.type = "hello";
    // The two ids differ so that the roster check at the end can only be met by the accepted node.
    hello.id = token == "wrong" ? "pc-refused" : "pc-welcome";
    hello.token = token;
    ASSERT_FALSE((*conn)->WriteJSON(hello));
    control::Msg answer;
    ASSERT_FALSE((*conn)->ReadJSON(&answer));
    EXPECT_EQ(answer.type, token == "wrong" ? "error" : "welcome") << token;
  }
  EXPECT_NE(fs::ReadFile(Err()).value_or("").find("token 不符"), std::string::npos);
  // The console password "console-from-env" contains the token "from-env", so one search covers
  // both secrets.
  EXPECT_EQ(fs::ReadFile(Err()).value_or("").find("from-env"), std::string::npos)
      << "neither the token nor the console password is ever logged";
  EXPECT_NE(fs::ReadFile(Err()).value_or("").find("已設定主控台密碼"), std::string::npos);
  // The roster is written a moment after the greeting.
  const std::string state = path::Join({root_, "state.json"});
  bool saved = false;
  // The first look comes without a pause, then up to 499 pauses of 20 ms, about 10 seconds. A
  // state file that cannot be read yet counts as not saved.
  for (int i = 0; i < 500 && !saved; i++) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    saved = fs::ReadFile(state).value_or("").find("pc-welcome") != std::string::npos;
  }
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace lv::hub
