// The launch in process: a whole launcher on a private loopback control
// port, with a headless tray, real files in a temporary folder, and an
// environment of recorders for everything that would reach programs, the
// network or the user. Nothing here starts a process or leaves loopback.
#include "desktop/launch.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/text.h"
#include "desktop/control.h"
#include "desktop/edition.h"
#include "desktop/instance_files.h"
#include "desktop/process_identity.h"
#include "desktop/settings.h"
#include "desktop/status.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kLocalConsole = "http://127.0.0.1:39100/";

// A loopback port nobody listens on right now.
std::string FreeLoopbackAddr() {
  // Port 0 lets the system choose. The probe closes when the function returns, which frees the
  // number for the launcher.
  Result<net::TcpListener> probe = net::TcpListener::Listen("127.0.0.1:0");
  if (!probe.ok()) return "127.0.0.1:1";
  return Sprintf("127.0.0.1:%d", probe->LocalEndpoint().port);
}

// The question is asked by binding, so the port is taken for a moment and released again before
// the answer is returned.
bool PortFree(const std::string& addr) { return net::TcpListener::Listen(addr).ok(); }

// Polls every 10 ms and returns false at the limit without failing the test, so callers wrap it in
// an expectation. The predicate runs on the calling thread while the launcher works on others, so
// it has to lock what it reads; Count and EventsOf do.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The launcher runs on its own thread and calls the environment's functions from there, and they
// write what they were asked into events_. The test thread waits for an event, sends commands to
// the control port and compares the list. Hooks and error values are set before the launcher
// starts, because they are read without a lock.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)sys::UnsetEnv("LUMENVALE_HUB");
    (void)sys::UnsetEnv("LUMENVALE_ADVERTISE");
    // An address for each test keeps it apart from a launcher that may really run on this
    // computer.
    settings_.control_addr = FreeLoopbackAddr();
    ASSERT_OK(fs::MkdirAll(data_, 0700));
    BuildEnvironment();
  }
  // The edition belongs to the process, not to a launcher, so it is put back before the next test.
  void TearDown() override { SetEdition(kDefaultEdition); }

  // Hubs answer at the addresses in hubs_; the local one once ensured. The
  // node writes its identity when started and is on line at once.
  void BuildEnvironment() {
    env_.local_hub_addr = [] { return std::string(kLocalHubAddr); };
    // Runs the operation directly, without any ownership to acquire first.
    env_.with_managed_stop_ownership = [](const std::function<Error()>& op) { return op(); };
    env_.stop_managed_one = [this](std::string_view, std::string_view name) {
      Record("stop " + std::string(name));
      return Error();
    };
    // The gate is kept real: the tests that stop during the start-up depend on it to let a running
    // step finish and to refuse later ones. Without a gate the step simply runs.
    env_.run_startup_step = [](const DesktopStartupGate* gate, const std::function<Error()>& step) {
      return gate != nullptr ? gate->Run(step) : step();
    };
    env_.start_managed = [this](std::string_view name, std::string_view, const std::vector<std::string>& args,
                                std::string_view data_dir) {
      Record("start " + std::string(name));
      if (name == "node") {
        {
          // The lock covers the copy alone. It has to be gone before on_start_ is called, as a
          // hook may read the events, and mu_ cannot be locked twice by one thread.
          std::lock_guard lock(mu_);
          node_args_ = args;
        }
        // The id written here is the one that node_is_online accepts, so the node counts as on
        // line as soon as it has been started.
        if (Error err = fs::WriteFile(path::Join({data_dir, "node.json"}), R"({"id":"node-1"})")) return err;
      }
      if (on_start_) on_start_(name);
      return Error();
    };
    env_.managed_executable = [](std::string_view name) -> Result<std::string> {
      return "/apps/lumenvale-" + std::string(name);
    };
    env_.managed_process_running = [](std::string_view, std::string_view) -> Result<bool> { return false; };
    env_.managed_executable_pids = [](const std::vector<std::string>&, Pid) -> Result<std::vector<Pid>> {
      return std::vector<Pid>{};
    };
    env_.host_name = [] { return std::string("ROOM-PC7"); };
    env_.ensure_hub_with_startup = [this](const Context&, const DesktopStartupGate*, std::string_view,
                                          std::string_view) {
      // Record takes mu_ itself, so it has to come before the lock_guard; the other way round the
      // thread would block on itself.
      Record("ensure hub");
      std::lock_guard lock(mu_);
      hubs_.insert(std::string(kLocalHubAddr));
      return Error();
    };
    env_.probe_hub = [this](const Context&, std::string_view addr) -> std::optional<HubInfo> {
      // Called before mu_ is taken, because the hook of StopAfterTheNodeStepEndsTheStartUpThere
      // reads the events and so needs the lock.
      if (on_probe_) on_probe_();
      std::lock_guard lock(mu_);
      // Addresses are compared as text, so the local hub is found only under exactly
      // kLocalHubAddr, and only after "ensure hub" has put it there.
      if (!hubs_.contains(std::string(addr))) return std::nullopt;
      return HubInfo{std::string(kVersion), "教室總機", "192.168.48.10:39100", "windows", "amd64"};
    };
    env_.hub_healthy = [](const Context&, std::string_view) { return false; };
    env_.node_is_online = [](const Context&, std::string_view, std::string_view id) { return id == "node-1"; };
    env_.discover_hubs = [](const Context&, Clock::duration, int) -> Result<std::vector<discovery::Candidate>> {
      return std::vector<discovery::Candidate>{};
    };
    env_.local_ipv4 = [] { return std::vector<net::IpAddress>{}; };
    env_.fallback_hub_addresses = [](const std::set<std::string>&, const std::vector<net::IpAddress>&) {
      return std::vector<std::string>{};
    };
    // The command exchange and the listener below are the real ones, so a second launch and the
    // stop command travel over loopback as sockets do.
    env_.send_desktop_command_with_ownership = SendDesktopCommandWithOwnershipAt;
    env_.listen_tcp = [](std::string_view addr) { return net::TcpListener::Listen(addr); };
    env_.notify = [this](std::string_view title, std::string_view text) {
      Record("notify " + std::string(title) + "|" + std::string(text));
    };
    env_.show_message = [this](std::string_view title, std::string_view text) {
      // The hook comes first so that a test can look at the files and the port at the moment the
      // message appears, before the launcher cleans up.
      if (on_message_) on_message_();
      Record("message " + std::string(title) + "|" + std::string(text));
    };
    env_.open_console = [this](std::string_view url) {
      // The address is recorded even when console_error_ makes the call fail, so AwaitTray works
      // in that case too.
      Record("console " + std::string(url));
      return console_error_;
    };
    env_.open_browser = [this](std::string_view url) {
      Record("browser " + std::string(url));
      return Error();
    };
    env_.prompt_hub = [](const Context&, std::string_view) { return std::optional<std::string>(); };
    env_.find_ffmpeg = [this] { return ffmpeg_; };
    env_.local_address = [](std::string_view endpoint) { return endpoint.starts_with("127."); };
    env_.local_computer_name = [] { return std::string("ROOM-PC7"); };
    env_.start_replacement = [this](std::string_view, std::string_view rejoin) {
      // An empty rejoin still leaves the blank, so the event then reads "replacement " with a
      // blank at its end.
      Record("replacement " + std::string(rejoin));
      return Error();
    };
  }

  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so that the caller can compare and print it while the launcher goes on
  // recording.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The recorded events that begin with `prefix`.
  std::vector<std::string> EventsOf(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& event : Events()) {
      if (event.starts_with(prefix)) out.push_back(std::move(event));
    }
    return out;
  }
  size_t Count(const std::string& event) {
    std::vector<std::string> all = Events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }

  Options Opts(std::string edition) const {
    Options o;
    o.data_dir = data_;
    o.edition = std::move(edition);
    return o;
  }

  // The launcher on a thread of its own.
  void StartLauncher(Options o) {
    // The options move into the task, while env_ and settings_ are used in place through this and
    // have to stay unchanged as long as the launcher runs.
    launched_ = std::async(std::launch::async, [this, o = std::move(o)] { RunDesktopLaunch(env_, o, settings_); });
  }
  // Waits for the launcher to end; a launcher that does not end leaves the
  // test no safe way on.
  void AwaitEnd() {
    if (launched_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the launcher did not end; events so far:\n" << ::testing::PrintToString(Events());
      // Returning would not help: the destructor of a future from std::async waits for its task,
      // so the test would hang there without a word.
      std::abort();
    }
    launched_.get();
  }
  // The launcher's start-up is over and its tray handles actions: an
  // "open" reaches the console.
  void AwaitTray(const std::string& console) {
    // Counted before the command is sent, so the console that the start-up opened is not taken for
    // the answer.
    const size_t before = Count("console " + console);
    ASSERT_OK(SendDesktopCommandAt(settings_.control_addr, "open"));
    EXPECT_TRUE(WaitFor([&] { return Count("console " + console) > before; })) << ::testing::PrintToString(Events());
  }
  void Stop() { ASSERT_OK(SendDesktopCommandAt(settings_.control_addr, "stop")); }

  // A missing file reads as empty text, which is how the tests recognise a released claim.
  std::string PidFile() const { return fs::ReadFile(DesktopPIDPath(data_)).value_or(""); }

  testing::TempDir dir_;
  const std::string data_ = dir_.Join("data");
  LaunchSettings settings_;
  LauncherEnvironment env_;
  std::mutex mu_;
  std::vector<std::string> events_;     // guarded by mu_
  std::set<std::string> hubs_;          // guarded by mu_
  std::vector<std::string> node_args_;  // guarded by mu_
  std::string ffmpeg_ = "/apps/ffmpeg";
  Error console_error_;
  std::function<void(std::string_view name)> on_start_;
  std::function<void()> on_probe_;  // set before the launcher starts
  std::function<void()> on_message_;
  // Declared last and so destroyed first: its destructor waits for the launcher while the members
  // that the launcher uses still exist.
  std::future<void> launched_;
};

TEST_F(LaunchTest, ControllerStartsNodeOpensConsoleAndStopsOnCommand) {
  // The marker of an earlier stop must neither end this start-up nor outlive it.
  dir_.File("data/desktop.stop-requested", "old stop\n");
  StartLauncher(Opts("controller"));
  ASSERT_TRUE(WaitFor([&] { return Count("console " + std::string(kLocalConsole)) == 1; }))
      << ::testing::PrintToString(Events());
  // Opening the console is the last event of a start-up, so the whole list can be compared. "stop
  // node" comes before "start node" so that a node left from earlier does not go on beside the new
  // one.
  EXPECT_EQ(Events(), (std::vector<std::string>{"ensure hub", "stop node", "start node",
                                                "console " + std::string(kLocalConsole)}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(node_args_,
              (std::vector<std::string>{"-config", path::Join({data_, "node.json"}), "-hub", std::string(kLocalHubAddr),
                                        "-name", "ROOM-PC7", "-ffmpeg", "/apps/ffmpeg"}));
  }
  EXPECT_EQ(StatusConsole(data_), kLocalConsole);
  ASSIGN_OR_FAIL(std::string status, fs::ReadFile(path::Join({data_, std::string(kStatusFile)})));
  EXPECT_NE(status.find("\"nodeOnlineAtLaunch\": true"), std::string::npos) << status;
  EXPECT_EQ(PidFile(), Sprintf("%d\n", OwnPid()));
  EXPECT_FALSE(fs::Stat(DesktopStopMarkerPath(data_)).ok()) << "an earlier stop marker is cleared";
  EXPECT_FALSE(PortFree(settings_.control_addr));

  // A second launch with no options hands "open" to this one.
  RunDesktopLaunch(env_, Opts(""), settings_);
  EXPECT_TRUE(WaitFor([&] { return Count("console " + std::string(kLocalConsole)) == 2; }));
  AwaitTray(std::string(kLocalConsole));

  Stop();
  AwaitEnd();
  // The first "stop node" belongs to the start-up; the other two events are the stop command,
  // which ends the hub before the node.
  EXPECT_THAT(EventsOf("stop "), ElementsAre("stop node", "stop hub", "stop node"));
  EXPECT_THAT(EventsOf("notify "), IsEmpty());
  EXPECT_THAT(EventsOf("message "), IsEmpty());
  EXPECT_EQ(PidFile(), "") << "the PID file is released";
  // The marker written for this stop stays on disk after the launcher has ended; the next start-up
  // clears it.
  EXPECT_TRUE(fs::Stat(DesktopStopMarkerPath(data_)).ok());
  EXPECT_TRUE(PortFree(settings_.control_addr));
}

TEST_F(LaunchTest, SecondLaunchWithAHubRestartsTheRunningLauncher) {
  StartLauncher(Opts("controller"));
  ASSERT_TRUE(WaitFor([&] { return Count("console " + std::string(kLocalConsole)) == 1; }));
  AwaitTray(std::string(kLocalConsole));
  Options second = Opts("");
  second.hub = "10.0.0.7";
  RunDesktopLaunch(env_, second, settings_);
  // No stop is sent here: the reload from the second launch has to end the first launcher by
  // itself.
  AwaitEnd();
  EXPECT_EQ(ReadDesktopConfig(data_).hub, "10.0.0.7:39100");
  const std::vector<std::string> events = Events();
  ASSERT_GE(events.size(), 3u);
  // Only the end of the list is compared, because AwaitTray has added a console event. The order
  // matters: the replacement starts after both managed programs have been stopped.
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"stop hub", "stop node", "replacement "}));
  EXPECT_THAT(EventsOf("message "), IsEmpty());
  EXPECT_EQ(PidFile(), "") << "released for the replacement";
  EXPECT_TRUE(PortFree(settings_.control_addr));
}

// The new hub cannot be saved: a reload would bring back the old one and
// the second launch would look like a success. The user is told and the
// running launcher goes on untouched.
TEST_F(LaunchTest, SecondLaunchWhoseHubCannotBeSavedRestartsNothing) {
  StartLauncher(Opts("controller"));
  ASSERT_TRUE(WaitFor([&] { return Count("console " + std::string(kLocalConsole)) == 1; }));
  AwaitTray(std::string(kLocalConsole));
  // A folder under the name of the settings file makes the save fail on any platform, without
  // depending on file permissions.
  ASSERT_OK(fs::MkdirAll(path::Join({data_, "desktop.json"}), 0700));  // no file can take its place
  Options second = Opts("");
  second.hub = "10.0.0.7";
  RunDesktopLaunch(env_, second, settings_);
  EXPECT_THAT(EventsOf("message "),
              ElementsAre(HasSubstr("Lumenvale 無法啟動|無法儲存新的總機設定，現有 Lumenvale 維持原本的總機：")));
  EXPECT_THAT(EventsOf("replacement"), IsEmpty());
  // The port is still held, so no reload was sent before the save had succeeded.
  EXPECT_FALSE(PortFree(settings_.control_addr)) << "the running launcher goes on";

  Stop();
  AwaitEnd();
  // Checked again after the end, because a pending reload would show itself only when the launcher
  // finishes.
  EXPECT_THAT(EventsOf("replacement"), IsEmpty());
}

TEST_F(LaunchTest, StopWhileTheNodeStartsLetsTheStartFinishAndEndsBeforeTheTray) {
  on_start_ = [this](std::string_view name) {
    // Acknowledged once the start-up is cancelled; carried out once this
    // start has returned.
    if (name == "node") {
      // Sent from inside the start step, on the thread that runs it. This can return only because
      // the acknowledgement does not wait for the stop to be carried out; waiting for that would
      // block the step on itself.
      EXPECT_OK(SendDesktopCommandAt(settings_.control_addr, "stop"));
    }
  };
  StartLauncher(Opts("controller"));
  AwaitEnd();
  // "start node" is followed by the stop of both programs, so a node whose start was under way is
  // ended as well. No console event follows.
  EXPECT_EQ(Events(), (std::vector<std::string>{"ensure hub", "stop node", "start node", "stop hub", "stop node"}));
  EXPECT_FALSE(fs::Stat(path::Join({data_, std::string(kStatusFile)})).ok());
  EXPECT_TRUE(fs::Stat(DesktopStopMarkerPath(data_)).ok());
  EXPECT_EQ(PidFile(), "");
  EXPECT_TRUE(PortFree(settings_.control_addr));
}

// A stop after the node step, while the hub is asked about itself: the
// start-up ends there, with no status file, notice or console for the
// programs the stop ended.
TEST_F(LaunchTest, StopAfterTheNodeStepEndsTheStartUpThere) {
  ffmpeg_ = "";  // a finished start-up would say that FFmpeg is missing
  // exchange lets exactly one probe send the command, even if several ran at once. The hook refers
  // to this local variable, which is valid because AwaitEnd returns before it goes out of scope.
  std::atomic<bool> sent{false};
  on_probe_ = [this, &sent] {
    // Probes before the node's start pass through unchanged; the first one after it brings the
    // stop.
    if (!EventsOf("start node").empty() && !sent.exchange(true)) {
      EXPECT_OK(SendDesktopCommandAt(settings_.control_addr, "stop"));
    }
  };
  StartLauncher(Opts("controller"));
  AwaitEnd();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(fs::Stat(path::Join({data_, std::string(kStatusFile)})).ok());
  EXPECT_THAT(EventsOf("notify "), IsEmpty());
  EXPECT_THAT(EventsOf("console "), IsEmpty());
  EXPECT_THAT(EventsOf("message "), IsEmpty());
  EXPECT_TRUE(fs::Stat(DesktopStopMarkerPath(data_)).ok());
  EXPECT_EQ(PidFile(), "");
}

TEST_F(LaunchTest, ClientThatFindsNoHubOnlySearches) {
  StartLauncher(Opts("client"));
  // A client without a hub opens no console, so the status file is the sign that its start-up got
  // through.
  ASSERT_TRUE(WaitFor([&] { return fs::Stat(path::Join({data_, std::string(kStatusFile)})).ok(); }));
  ASSIGN_OR_FAIL(std::string status, fs::ReadFile(path::Join({data_, std::string(kStatusFile)})));
  EXPECT_NE(status.find(std::string(kSearchingHubName)), std::string::npos) << status;
  // With no hub found, the status file records no console address that a later launch could open.
  EXPECT_EQ(StatusConsole(data_), "");
  Stop();
  AwaitEnd();
  // ElementsAre with one matcher also checks that the notice appears once, not with every round of
  // the search.
  EXPECT_THAT(EventsOf("notify "), ElementsAre(::testing::StartsWith("notify Lumenvale 正在尋找中控電腦|")));
  EXPECT_THAT(EventsOf("start "), IsEmpty());
  EXPECT_THAT(EventsOf("console "), IsEmpty());
  EXPECT_THAT(EventsOf("browser "), IsEmpty());
  EXPECT_EQ(PidFile(), "");
}

TEST_F(LaunchTest, MissingFFmpegAndAFailingConsoleAreReportedAndStartUpGoesOn) {
  ffmpeg_ = "";
  console_error_ = NewError("no browser");
  StartLauncher(Opts("controller"));
  // The failed console is reported after the FFmpeg notice, so both lists are complete once the
  // message is there.
  ASSERT_TRUE(WaitFor([&] { return !EventsOf("message ").empty(); }));
  EXPECT_THAT(EventsOf("notify "),
              ElementsAre("notify Lumenvale 需要 FFmpeg|中控台已啟動，但這台電腦尚未找到 FFmpeg，因此目前只能當接收端。"
                          "安裝 FFmpeg 後再開一次 Lumenvale，即可擷取本機畫面。"));
  EXPECT_THAT(EventsOf("message "),
              ElementsAre("message Lumenvale 無法啟動|中控台已啟動，但無法自動開啟瀏覽器：no browser\n請手動開啟 " +
                          std::string(kLocalConsole)));
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(node_args_.empty());
    // The name is the last value when the -ffmpeg pair is left out; with FFmpeg its path would be
    // last.
    EXPECT_EQ(node_args_.back(), "ROOM-PC7") << "no -ffmpeg without FFmpeg";
  }
  // The launcher still answers "open" although opening the console fails each time, so neither
  // problem has ended it.
  AwaitTray(std::string(kLocalConsole));
  Stop();
  AwaitEnd();
}

TEST_F(LaunchTest, UnknownEditionIsRefusedAfterTheClaimsWhichAreReleased) {
  bool claimed = false;
  // Evaluated while the message is being shown. After RunDesktopLaunch has returned both claims
  // are gone, and this could no longer be seen.
  on_message_ = [&] { claimed = PidFile() == Sprintf("%d\n", OwnPid()) && !PortFree(settings_.control_addr); };
  // Called directly instead of through StartLauncher, because a refused edition makes the launch
  // return by itself.
  RunDesktopLaunch(env_, Opts("teacher"), settings_);
  EXPECT_TRUE(claimed) << "the control port and the PID file are held when the edition is refused";
  EXPECT_EQ(Events(),
            std::vector<std::string>{"message Lumenvale 無法啟動|不認得的版本 \"teacher\"（只有 controller 與 "
                                     "client）"});
  EXPECT_EQ(PidFile(), "");
  EXPECT_TRUE(PortFree(settings_.control_addr));
}

// A second launch against a holder of the control port that is a launcher
// (it acknowledges and records the action) or is not (it closes without a
// reply).
TEST_F(LaunchTest, SecondLaunchHandsItsWishOver) {
  struct Case {
    std::string what;
    bool launcher;
    std::string hub;
    std::string recorded_console;  // in desktop-status.json; "" for no file
    std::vector<Action> want_actions;
    std::vector<std::string> want_events;
  };
  // Only the beginning of the message; the reason after the colon is left open, and the rows are
  // compared as prefixes.
  const std::string port_taken = "message Lumenvale 無法啟動|本機控制埠 " + settings_.control_addr +
                                 " 已被占用，但對方不是可辨識的 Lumenvale：";
  const Case cases[] = {
      {"open", true, "", "", {Action::kOpen}, {}},
      {"new hub", true, " 10.0.0.7 ", "", {Action::kReload}, {}},
      {"holder is no launcher", false, "", "http://10.0.0.5:39100/", {}, {"browser http://10.0.0.5:39100/"}},
      {"holder is no launcher, nothing recorded", false, "", "", {}, {port_taken}},
      {"new hub, holder is no launcher",
       false,
       "10.0.0.7",
       "",
       {},
       {"message Lumenvale 無法啟動|總機設定已儲存，但現有 "
        "Lumenvale 無法重新載入："}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The rows share one fixture, so the events and both files of the row before are cleared. A
      // leftover console address would turn "nothing recorded" into a browser event.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    (void)fs::Remove(path::Join({data_, std::string(kStatusFile)}));
    (void)fs::Remove(path::Join({data_, std::string(kDesktopConfigFile)}));
    if (!c.recorded_console.empty()) {
      dir_.File("data/" + std::string(kStatusFile), "{\"console\": \"" + c.recorded_console + "\"}");
    }
    // Listening before the launch starts, so the launcher is certain to find the port taken and
    // goes the way of a second launch.
    ASSIGN_OR_FAIL(net::TcpListener holder, net::TcpListener::Listen(settings_.control_addr));
    std::mutex actions_mu;
    std::vector<Action> actions;
    std::thread server([&] {
      if (c.launcher) {
        ServeDesktopInstanceWithHooks(holder, nullptr, [&](Action action) {
          std::lock_guard lock(actions_mu);
          actions.push_back(action);
        });
      } else {
        // Reads the line and gives an empty reply, so the connection closes without the
        // acknowledgement by which a launcher is recognised.
        ServeLineExchanges(holder, std::chrono::seconds(1), 64, [](const LineRead&) { return std::string_view(); });
      }
    });
    Options o = Opts("");
    o.hub = c.hub;
    RunDesktopLaunch(env_, o, settings_);
    // Closing the listener ends the serving loop, so that join can return. After the join, actions
    // is read without its lock because no other thread is left to write it.
    holder.Close();
    server.join();
    EXPECT_EQ(actions, c.want_actions);
    std::vector<std::string> events = Events();
    // Has to stop the test when the sizes differ, since the loop below uses one index for both
    // lists.
    ASSERT_EQ(events.size(), c.want_events.size()) << ::testing::PrintToString(events);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_TRUE(events[i].starts_with(c.want_events[i])) << events[i];
    // The blanks around the typed hub are dropped, and the setting is saved even when the holder
    // cannot be told to reload, which the last row's message says.
    if (!TrimSpace(c.hub).empty()) {
      EXPECT_EQ(ReadDesktopConfig(data_).hub, "10.0.0.7:39100");
    }
    EXPECT_EQ(PidFile(), "") << "a second launch claims nothing";
  }
}

}  // namespace
}  // namespace lv::desktop
