// The player on Windows (under Wine in the Windows build) with the real
// window watchdog: the FFplay stand-in shows its window, another window
// takes the top, and within about two checks the player is on top again
// while the foreground is back with the other window.
#include <windows.h>

#include <gtest/gtest.h>

#include "node/player.h"
#include "platform/sys.h"
#include "player_support.h"
#include "support/support.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;
using playertest::HubStandin;
using playertest::StreamBuilder;

constexpr uint64_t kFrame = 33333;

// Waits for `done` while handling this thread's window messages.
bool PumpUntil(const std::function<bool()>& done, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

bool Topmost(HWND window) { return (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

// A plain window of this test, standing for whatever the person at the
// machine works in.
HWND MakeOtherWindow() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"LumenvaleOtherWindow";
  RegisterClassW(&window_class);
  return CreateWindowExW(0, window_class.lpszClassName, L"Other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 400, 300,
                         nullptr, nullptr, window_class.hInstance, nullptr);
}

TEST(PlayerWin32Test, KeepsTheWindowOnTopAndTheFocusWhereItWas) {
  testing::TempDir dir;
  ASSERT_OK(sys::SetEnv("LV_STANDIN_REPORT", dir.Join("report.txt")));
  playertest::LogCapture log;
  playertest::NoteLog notes;
  StreamBuilder stream;
  stream.VideoConfig().AudioConfig().Frame(0, true);
  for (int i = 1; i <= 10; ++i) stream.Frame(i * kFrame, i % 5 == 1).Audio(i * kFrame);
  HubStandin hub(HubStandin::SendAndHold(stream.bytes()));

  PlayerEnvironment env;
  env.timings.startup_discard = 0ms;
  const std::string standin = testing::TestProgramDir() + "/node_ffplay_standin.exe";
  auto player = Player::Start(Context::Background(), hub.Address(), notes.Callback(),
                              PlayOptions{standin, std::nullopt, "", true}, env);

  HWND window = nullptr;
  ASSERT_TRUE(
      PumpUntil([&] { return (window = FindWindowW(L"LumenvalePlayerStandin", L"Lumenvale 廣播")) != nullptr; }, 20s));
  ASSERT_TRUE(PumpUntil([&] { return log.Count("播放視窗已在最上層") == 1; }, 10s)) << log.All();

  // Another program takes the top and the focus.
  HWND other = MakeOtherWindow();
  ASSERT_NE(other, nullptr);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  SetWindowPos(other, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetForegroundWindow(other);
  ASSERT_TRUE(PumpUntil([&] { return !Topmost(window) && GetForegroundWindow() == other; }, 5s));

  // The next check (every 2 s) puts the player back on top and the
  // foreground back where it was.
  EXPECT_TRUE(PumpUntil([&] { return Topmost(window) && GetForegroundWindow() == other; }, 6s))
      << "topmost " << Topmost(window) << ", foreground is the other window " << (GetForegroundWindow() == other);
  EXPECT_EQ(log.Count("播放視窗已在最上層"), 1u);
  EXPECT_EQ(log.Count("⚠ 播放視窗無法設為最上層"), 0u);

  // The viewer closes the window: the player ends for good.
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return notes.Count(std::string(kPlayerClosedNote), true) == 1; }, 20s)) << log.All();
  player->Stop();
  DestroyWindow(other);
  EXPECT_EQ(hub.Connections(), 1);
  (void)sys::UnsetEnv("LV_STANDIN_REPORT");
}

}  // namespace
}  // namespace lv::node
