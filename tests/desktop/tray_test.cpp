// The tray's texts and menu, and its loop contract: the handler installed
// with the early actions replayed, clicks raised on threads of their own
// and debounced, published states shown, and a quit request honoured
// whether it came before or after the window. Natively the tray is the
// headless one; the Windows build runs the same cases on the real window.
#include "desktop/tray.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "desktop/instance_files.h"
#include "desktop/tray_actions.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kLimit = 20s;

std::string Repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TrayState State(std::string connection, std::string advertised, bool online) {
  TrayState state;
  state.local_name = "PC-01";
  state.hub_name = "教室總機";
  state.connection_addr = std::move(connection);
  state.advertised_addr = std::move(advertised);
  state.hub_online = online;
  return state;
}

TEST(TrayLabelsTest, LocalAndHubLinesWithTheirFallbacks) {
  TrayState state;
  EXPECT_EQ(LocalLabel(state), "本機：未命名電腦");
  EXPECT_EQ(HubLabel(state), "目前總機：未命名總機");
  state.local_name = "  \t";
  state.hub_name = "\u3000";  // an ideographic space is white space too
  EXPECT_EQ(LocalLabel(state), "本機：未命名電腦");
  EXPECT_EQ(HubLabel(state), "目前總機：未命名總機");
  state.local_name = " PC-01 ";
  state.hub_name = " 教室總機\n";
  EXPECT_EQ(LocalLabel(state), "本機：PC-01");
  EXPECT_EQ(HubLabel(state), "目前總機：教室總機");
}

TEST(TrayLabelsTest, EndpointByAnnouncedAddressAndOnline) {
  struct Case {
    std::string connection, advertised;
    bool online;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:39100", "", true, "連線 10.0.0.5:39100・公告 未確認"},
      {"10.0.0.5:39100", "  ", false, "連線 10.0.0.5:39100・公告 未確認"},
      {"10.0.0.5:39100", "10.0.0.5:39100", true, "連線／公告 10.0.0.5:39100"},
      {"10.0.0.5:39100", "10.0.0.5", true, "連線／公告 10.0.0.5:39100"},  // the port taken from the connection
      {"10.0.0.5:39100", "192.168.1.9:39100", true, "連線 10.0.0.5:39100・公告 192.168.1.9:39100"},
      {"10.0.0.5:39100", "10.0.0.5:39100", false, "上次連線／公告 10.0.0.5:39100"},
      {"10.0.0.5:39100", "192.168.1.9:39100", false, "連線 10.0.0.5:39100・上次公告 192.168.1.9:39100"},
      {"", "192.168.1.9:39100", true, "連線 未知端點・公告 192.168.1.9:39100"},
      {" 10.0.0.5:39100 ", "10.0.0.5:39100", true, "連線／公告 10.0.0.5:39100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection + " / " + c.advertised);
    EXPECT_EQ(EndpointLabel(State(c.connection, c.advertised, c.online)), c.label);
  }
}

TEST(TrayLabelsTest, RoleAndTooltip) {
  TrayState state = State("127.0.0.1:39100", "10.0.0.5:39100", true);
  state.local_hub = true;
  EXPECT_EQ(RoleLabel(state), "這台就是總機・已連線・連線 127.0.0.1:39100・公告 10.0.0.5:39100");
  state.local_hub = false;
  state.hub_online = false;
  EXPECT_EQ(RoleLabel(state), "這台連線到遠端總機・離線／重連中・連線 127.0.0.1:39100・上次公告 10.0.0.5:39100");
  EXPECT_EQ(Tooltip(state), "Lumenvale・總機 教室總機・連線 127.0.0.1:39100・上次公告 10.0.0.5:39100");
  state.hub_name = "";
  EXPECT_EQ(Tooltip(state), "Lumenvale・總機 未命名總機・連線 127.0.0.1:39100・上次公告 10.0.0.5:39100");

  // A long hub name: the tip is cut to 127 units, the last one "…".
  state.hub_name = Repeat("名", 200);
  const std::u16string tip = Utf8ToUtf16(Tooltip(state));
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip.back(), u'…');
  EXPECT_EQ(tip.substr(0, 15), u"Lumenvale・總機 名名");
}

TEST(TrayLabelsTest, TruncateUtf16NeverSplitsAPair) {
  const std::string pair = "\U0001F600";  // two UTF-16 units
  struct Case {
    std::string name;
    std::string text;
    int limit;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"200 characters", Repeat("a", 200), 127, Repeat("a", 126) + "…"},
      {"a pair across the cut", Repeat("a", 125) + pair + Repeat("b", 10), 127, Repeat("a", 125) + "…"},
      {"a pair just before the cut", Repeat("a", 124) + pair + Repeat("b", 10), 127, Repeat("a", 124) + pair + "…"},
      {"fits exactly", Repeat("a", 127), 127, Repeat("a", 127)},
      {"a pair that fits", Repeat("a", 125) + pair, 127, Repeat("a", 125) + pair},
      {"limit one", "abc", 1, "…"},
      {"limit zero", "abc", 0, ""},
      {"negative limit", "abc", -3, ""},
      {"a pair alone at limit two", pair, 2, pair},
      {"two pairs at limit two", pair + pair, 2, "…"},
      {"limit two cutting a pair", "a" + pair, 2, "a…"},
      {"limit two cutting a pair at once", pair + "a", 2, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = TruncateUtf16(c.text, c.limit);
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(Utf8ToUtf16(cut).size(), static_cast<size_t>(std::max(c.limit, 0)));
  }
}

TEST(TrayLabelsTest, CopyUtf16EndsInANul) {
  char16_t tip[128];
  std::fill(std::begin(tip), std::end(tip), u'x');
  CopyUtf16(tip, "總機 A");
  EXPECT_EQ(std::u16string(tip), u"總機 A");

  char16_t small[4];
  CopyUtf16(small, "abcdef");
  EXPECT_EQ(std::u16string(small, 4), std::u16string(u"abc\0", 4));
  CopyUtf16(std::span<char16_t>(), "abc");  // nothing to write into

  // The tooltip always fits with its end.
  TrayState state = State("10.0.0.5:39100", "", true);
  state.hub_name = Repeat("\U0001F600", 100);
  CopyUtf16(tip, Tooltip(state));
  EXPECT_EQ(Utf8ToUtf16(Tooltip(state)), std::u16string(tip));
}

TEST(TrayMenuTest, ThreeGreyLinesAndFourCommands) {
  TrayState state = State("10.0.0.5:39100", "10.0.0.5:39100", true);
  state.local_name = "";
  const std::vector<TrayMenuItem> items = TrayMenuItems(state);
  struct Expected {
    uint32_t flags, command;
    std::string text;
  };
  const std::vector<Expected> expected = {
      {3, 0, "本機：未命名電腦"},
      {3, 0, "目前總機：教室總機"},
      {3, 0, "這台連線到遠端總機・已連線・連線／公告 10.0.0.5:39100"},
      {0x800, 0, ""},
      {0, 1, "開啟 Lumenvale 視窗"},
      {0, 2, "切換總機…"},
      {0, 3, "恢復自動尋找"},
      {0x800, 0, ""},
      {0, 4, "停止並結束 Lumenvale"},
  };
  ASSERT_EQ(items.size(), expected.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(items[i].flags, expected[i].flags);
    EXPECT_EQ(items[i].command, expected[i].command);
    EXPECT_EQ(items[i].text, expected[i].text);
  }
}

TEST(TrayMenuTest, IconEvents) {
  const std::vector<std::pair<uint32_t, TrayEventResponse>> cases = {
      {0x7B, TrayEventResponse::kMenu},     {0x205, TrayEventResponse::kMenu},    {0x202, TrayEventResponse::kOpen},
      {0x203, TrayEventResponse::kOpen},    {0x400, TrayEventResponse::kOpen},    {0x401, TrayEventResponse::kOpen},
      {0x200, TrayEventResponse::kNothing}, {0x201, TrayEventResponse::kNothing}, {0x204, TrayEventResponse::kNothing},
      {0, TrayEventResponse::kNothing},
  };
  for (auto [event, response] : cases) EXPECT_EQ(WindowsTrayEventAction(event), response) << event;
}

// The actions that reached the handler, and on which threads.
class Actions {
 public:
  ActionHandler Handler() {
    return [this](Action action) {
      std::lock_guard lock(mu_);
      seen_.push_back(action);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  bool WaitCount(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLimit, [&] { return seen_.size() >= count; });
  }
  std::vector<Action> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Action> seen_;
  std::vector<std::thread::id> threads_;
};

// A tray running on a thread of its own, as the launcher's main thread
// runs it.
class RunningTray {
 public:
  RunningTray(Tray& tray, ActionHandler handler, TrayState state) : tray_(tray) {
    thread_ = std::thread([this, handler = std::move(handler), state = std::move(state)] {
      window_thread_ = std::this_thread::get_id();
      result_ = tray_.Run(handler, state);
      ended_.Cancel();
    });
  }
  ~RunningTray() {
    if (thread_.joinable()) {
      tray_.RequestQuit();
      thread_.join();
    }
  }
  bool WaitWindow() {
    const Clock::time_point deadline = Clock::now() + kLimit;
    while (tray_.WindowHandle() == 0) {
      if (ended_.context().Done() || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The tray's end and its error.
  Error Join() {
    EXPECT_TRUE(ended_.context().WaitFor(kLimit)) << "the tray did not end";
    thread_.join();
    return result_;
  }
  std::thread::id WindowThread() const { return window_thread_; }

 private:
  Tray& tray_;
  std::thread thread_;
  std::thread::id window_thread_;
  Error result_;
  CancelSource ended_;
};

TEST(TrayLoopTest, AQuitRequestedBeforeTheWindowIsHonouredOnceItExists) {
  Actions actions;
  TrayActionDispatch dispatch;
  TrayQuitLatch quit;
  Tray tray(dispatch, quit);
  // Before the tray: queued actions and a held quit.
  dispatch.Invoke(Action::kReload);
  dispatch.Invoke(Action::kOpen);
  tray.RequestQuit();
  tray.Update(State("10.0.0.5:39100", "", false));  // kept, not shown
  EXPECT_EQ(tray.WindowHandle(), 0u);

  RunningTray running(tray, actions.Handler(), State("10.0.0.5:39100", "", true));
  EXPECT_OK(running.Join());
  EXPECT_EQ(actions.Seen(), (std::vector<Action>{Action::kReload, Action::kOpen}));
  EXPECT_EQ(actions.Threads(), std::vector<std::thread::id>(2, running.WindowThread()))
      << "replayed on the tray's thread as it starts";
  EXPECT_EQ(tray.WindowHandle(), 0u);
  EXPECT_FALSE(tray.Post(kTrayCallbackMessage, 1, kTrayEventLeftUp)) << "no window any more";

  // The latch was cleared with the window: a later request is held again.
  tray.RequestQuit();
  EXPECT_TRUE(quit.Publish(1));
}

TEST(TrayLoopTest, ClicksOpenOnceOnAnotherThreadAndQuitEndsTheLoop) {
  Actions actions;
  TrayActionDispatch dispatch;
  TrayQuitLatch quit;
  Tray tray(dispatch, quit);
  RunningTray running(tray, actions.Handler(), State("10.0.0.5:39100", "", true));
  ASSERT_TRUE(running.WaitWindow());
  // One click as the shell reports it: several events.
  for (uint32_t event : {kTrayEventLeftUp, kTrayEventSelect, kTrayEventLeftDouble, kTrayEventKeySelect}) {
    ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, static_cast<intptr_t>(event)));
  }
  ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, 0x200));  // a mouse move: nothing
  ASSERT_TRUE(actions.WaitCount(1));
  tray.RequestQuit();
  EXPECT_OK(running.Join());
  EXPECT_EQ(actions.Seen(), std::vector<Action>{Action::kOpen});
  ASSERT_EQ(actions.Threads().size(), 1u);
  EXPECT_NE(actions.Threads()[0], running.WindowThread()) << "a click never runs on the window's thread";
}

#ifndef _WIN32
// The headless menu stands for the person choosing, so the menu's path is
// followed to the handler natively; the Windows build drives the real menu.
TEST(HeadlessTrayTest, TheMenuShowsTheLatestStateAndHandsOnTheChoice) {
  Actions actions;
  TrayActionDispatch dispatch;
  TrayQuitLatch quit;
  std::mutex mu;
  std::vector<std::vector<TrayMenuItem>> shown;
  std::vector<uint32_t> answers = {0, 4, 3};
  Tray tray(dispatch, quit, [&](const std::vector<TrayMenuItem>& items) {
    std::lock_guard lock(mu);
    shown.push_back(items);
    const uint32_t answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  RunningTray running(tray, actions.Handler(), State("10.0.0.5:39100", "10.0.0.5:39100", true));
  ASSERT_TRUE(running.WaitWindow());
  // Nothing chosen: no action. Then Stop, from a right click and from the
  // context-menu key, after a new state.
  ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, kTrayEventRightUp));
  tray.Update(State("10.0.0.5:39100", "10.0.0.5:39100", false));
  ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, kTrayEventRightUp));
  ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, kTrayEventContextMenu));
  ASSERT_TRUE(actions.WaitCount(2));
  tray.RequestQuit();
  EXPECT_OK(running.Join());

  std::vector<Action> seen = actions.Seen();
  std::sort(seen.begin(), seen.end());  // raised on two threads
  EXPECT_EQ(seen, (std::vector<Action>{Action::kResumeSearch, Action::kStop}));
  for (std::thread::id id : actions.Threads()) EXPECT_NE(id, running.WindowThread());
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0][2].text, "這台連線到遠端總機・已連線・連線／公告 10.0.0.5:39100");
  EXPECT_EQ(shown[1][2].text, "這台連線到遠端總機・離線／重連中・上次連線／公告 10.0.0.5:39100");
}

TEST(HeadlessTrayTest, AStopFromTheMenuEndsTheTrayThroughTheLatch) {
  // The launcher's own action handler behind the tray: the menu's Stop, on
  // its own thread, writes the stop marker, stops hub and node, and asks
  // the tray to quit; no restart can follow it.
  lv::testing::TempDir dir;
  DesktopCoordination c;
  LauncherEnvironment env;
  std::vector<std::string> stopped;
  env.with_managed_stop_ownership = [](const std::function<Error()>& op) { return op(); };
  env.stop_managed_one = [&](std::string_view data_dir, std::string_view name) {
    EXPECT_EQ(data_dir, dir.path());
    stopped.emplace_back(name);
    return Error();
  };
  Tray tray(c.dispatch, c.quit, [](const std::vector<TrayMenuItem>&) { return 4u; });
  TrayRun run{c, env, Options{}, HubChoice{}, [&] { tray.RequestQuit(); }};
  run.options.data_dir = dir.path();
  RunningTray running(
      tray, [&](Action action) { HandleTrayAction(run, action); }, State("10.0.0.5:39100", "", true));
  ASSERT_TRUE(running.WaitWindow());
  ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, kTrayEventRightUp));
  EXPECT_OK(running.Join());
  EXPECT_TRUE(c.lifecycle.Result().stopped);
  EXPECT_EQ(stopped, (std::vector<std::string>{"hub", "node"}));
  ASSIGN_OR_FAIL(const bool marker, DesktopStopRequested(dir.path()));
  EXPECT_TRUE(marker);
  EXPECT_FALSE(c.action_gate.CommitTrayRestart(dir.path(), TrayStopOperations(env), [] {}));
}
#endif

}  // namespace
}  // namespace lv::desktop
