// The real tray on Windows (under Wine with the Xvfb display in the Windows
// build): the hidden window and its notification icon, the icon's menu
// driven with the keyboard as a person would, its choice reaching the
// launcher's router, and the icon coming back when the taskbar does.
#include <windows.h>

#include <shellapi.h>

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/tray.h"
#include "platform/syserror.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kLimit = 20s;

bool WaitUntil(const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + kLimit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

HWND AsWindow(TrayQuitLatch::Window window) { return reinterpret_cast<HWND>(window); }

// Whether the shell holds the tray's icon: only an icon that is there can
// be modified.
bool IconShown(HWND window) {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof(icon);
  icon.hWnd = window;
  icon.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &icon) != 0;
}

// The popup menu on the screen, or null.
HWND ShownMenu() {
  for (HWND menu = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); menu != nullptr;
       menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) {
    if (IsWindowVisible(menu)) return menu;
  }
  return nullptr;
}

// Opens the icon's menu and presses `keys` in it.
void ChooseFromMenu(Tray& tray, std::initializer_list<WPARAM> keys) {
  ASSERT_TRUE(tray.Post(kTrayCallbackMessage, 1, kTrayEventRightUp));
  HWND menu = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return (menu = ShownMenu()) != nullptr; })) << "the menu did not open";
  for (WPARAM key : keys) PostMessageW(menu, WM_KEYDOWN, key, 0);
  ASSERT_TRUE(WaitUntil([] { return ShownMenu() == nullptr; })) << "the menu did not close";
}

class Actions {
 public:
  ActionHandler Handler() {
    return [this](Action action) {
      std::lock_guard lock(mu_);
      seen_.push_back(action);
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

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Action> seen_;
};

class TrayWin32Test : public ::testing::Test {
 protected:
  void Start(ActionHandler handler) {
    TrayState state;
    state.local_name = "PC-01";
    state.hub_name = "教室總機";
    state.connection_addr = "127.0.0.1:39100";
    state.hub_online = true;
    thread_ = std::thread([this, handler = std::move(handler), state] {
      result_ = tray_.Run(handler, state);
      ended_.Cancel();
    });
    ASSERT_TRUE(WaitUntil([&] { return tray_.WindowHandle() != 0 || ended_.context().Done(); }));
    ASSERT_NE(tray_.WindowHandle(), 0u) << result_.message();
  }
  Error Stop() {
    tray_.RequestQuit();
    EXPECT_TRUE(ended_.context().WaitFor(kLimit));
    thread_.join();
    return result_;
  }
  void TearDown() override {
    if (thread_.joinable()) {
      EXPECT_OK(Stop());
    }
  }

  DesktopCoordination c_;
  Tray tray_{c_.dispatch, c_.quit};
  std::thread thread_;
  Error result_;
  CancelSource ended_;
};

TEST_F(TrayWin32Test, AHiddenWindowWithTheIconUntilItCloses) {
  Actions actions;
  Start(actions.Handler());
  HWND window = AsWindow(tray_.WindowHandle());
  EXPECT_EQ(FindWindowW(L"LumenvaleTrayWindow", L"Lumenvale"), window);
  EXPECT_FALSE(IsWindowVisible(window));
  // NIM_ADD succeeded: the shell holds the icon.
  ASSERT_TRUE(WaitUntil([&] { return IconShown(window); }));
  tray_.Update(TrayState{});  // a new tip for the icon, on the window's thread

  EXPECT_OK(Stop());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(IconShown(window)) << "the icon goes with the window";
  EXPECT_EQ(tray_.WindowHandle(), 0u);
}

TEST_F(TrayWin32Test, MenuChoicesReachTheRouterAndNoChoiceRaisesNothing) {
  Actions actions;
  c_.router.Set(actions.Handler());
  Start(c_.router.HandleHook());
  // From the bottom: "停止並結束 Lumenvale", then "恢復自動尋找".
  ChooseFromMenu(tray_, {VK_UP, VK_RETURN});
  ASSERT_TRUE(actions.WaitCount(1));
  ChooseFromMenu(tray_, {VK_UP, VK_UP, VK_RETURN});
  ASSERT_TRUE(actions.WaitCount(2));
  // Closed without a choice; the click after it is the next action.
  ChooseFromMenu(tray_, {VK_ESCAPE});
  ASSERT_TRUE(tray_.Post(kTrayCallbackMessage, 1, kTrayEventLeftUp));
  ASSERT_TRUE(actions.WaitCount(3));
  EXPECT_OK(Stop());
  EXPECT_EQ(actions.Seen(), (std::vector<Action>{Action::kStop, Action::kResumeSearch, Action::kOpen}));
}

TEST_F(TrayWin32Test, TheIconComesBackWithTheTaskbar) {
  Actions actions;
  Start(actions.Handler());
  HWND window = AsWindow(tray_.WindowHandle());
  ASSERT_TRUE(WaitUntil([&] { return IconShown(window); }));
  // The shell restarts and has lost the icon.
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof(icon);
  icon.hWnd = window;
  icon.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
  ASSERT_FALSE(IconShown(window));
  ASSERT_TRUE(tray_.Post(RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
  EXPECT_TRUE(WaitUntil([&] { return IconShown(window); }));
}

TEST_F(TrayWin32Test, AStopFromTheMenuClosesTheTrayThroughTheLatch) {
  bool marker = false;
  StopOperations ops;
  ops.write_stop_request = [&](std::string_view) {
    marker = true;
    return Error();
  };
  ops.stop_requested = [&](std::string_view) -> Result<bool> { return marker; };
  ops.stop_managed = [](std::string_view) { return Error(); };
  Start([&](Action action) {
    if (action != Action::kStop || !c_.action_gate.BeginStop()) return;
    const Error err = PrepareTrayStop("data", c_.lifecycle, ops);
    c_.action_gate.FinishStop(err.ok());
    if (!err) tray_.RequestQuit();
  });
  HWND window = AsWindow(tray_.WindowHandle());
  ChooseFromMenu(tray_, {VK_UP, VK_RETURN});
  ASSERT_TRUE(ended_.context().WaitFor(kLimit)) << "the stop did not close the tray";
  thread_.join();
  EXPECT_OK(result_);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(c_.lifecycle.Result().stopped);
}

TEST(TrayWin32SetupTest, AWindowClassThatCannotBeRegisteredIsReportedToTheUser) {
  // The class name is taken already, so the tray cannot register its own.
  WNDCLASSEXW taken{};
  taken.cbSize = sizeof(taken);
  taken.lpfnWndProc = DefWindowProcW;
  taken.hInstance = GetModuleHandleW(nullptr);
  taken.lpszClassName = L"LumenvaleTrayWindow";
  ASSERT_NE(RegisterClassExW(&taken), 0);
  DesktopCoordination c;
  Tray tray(c.dispatch, c.quit);
  const Error err = tray.Run([](Action) {}, TrayState{});
  UnregisterClassW(L"LumenvaleTrayWindow", GetModuleHandleW(nullptr));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Windows 無法註冊 Lumenvale 系統匣視窗：", 0), 0u) << err.message();
  EXPECT_GT(err.message().size(), std::string_view("Windows 無法註冊 Lumenvale 系統匣視窗：").size());
  const auto* cause = As<sys::SysError>(err);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->call(), "RegisterClassExW");
  EXPECT_EQ(tray.WindowHandle(), 0u);
  EXPECT_FALSE(c.quit.Publish(1)) << "no window was published";
}

}  // namespace
}  // namespace lv::desktop
