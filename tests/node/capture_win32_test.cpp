// The Windows backend's own calls, on the system it runs on (under Wine
// with an Xvfb screen in the test setup).
#include <windows.h>

#include <gtest/gtest.h>

#include "node/backend.h"
#include "node/capture_win.h"
#include "node/monitors.h"
#include "platform/process.h"
#include "platform/win32/wide.h"
#include "support/support.h"

namespace lv::node {
namespace {

TEST(WinMonitorsTest, FindsAndOrdersTheScreens) {
  ASSIGN_OR_FAIL(std::vector<WinMonitor> monitors, EnumMonitors());
  ASSERT_FALSE(monitors.empty());
  int primaries = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const WinMonitor& m = monitors[i];
    EXPECT_EQ(m.index, static_cast<int>(i));
    EXPECT_GT(m.w, 0);
    EXPECT_GT(m.h, 0);
    if (m.primary) {
      ++primaries;
      EXPECT_EQ(m.x, 0);
      EXPECT_EQ(m.y, 0);
      EXPECT_EQ(m.w, GetSystemMetrics(SM_CXSCREEN));
      EXPECT_EQ(m.h, GetSystemMetrics(SM_CYSCREEN));
    }
  }
  EXPECT_EQ(primaries, 1);

  std::vector<Input> screens = WinScreenInputs(monitors, false);
  ASSERT_EQ(screens.size(), monitors.size());
  for (size_t i = 0; i + 1 < screens.size(); ++i) {
    EXPECT_EQ(screens[i].id, "screen:" + std::to_string(i + 1));
  }
  EXPECT_TRUE(std::any_of(screens.begin(), screens.end(), [](const Input& in) {
    return in.primary && in.name.ends_with("（主）") &&
           in.device == "gdigrab;0;0;" + std::to_string(in.width) + ";" + std::to_string(in.height);
  }));
}

// Run by two_screens.sh on an X server with two screens joined by
// Xinerama. Xvfb puts both at the origin, so their order is the
// enumeration order, the primary one first; left-to-right ordering of
// other layouts is covered by the listing's own tests.
TEST(WinMonitorsTest, TwoScreens) {
  if (!GetEnvironmentVariableW(L"LV_TEST_TWO_SCREENS", nullptr, 0)) GTEST_SKIP() << "needs two_screens.sh";
  ASSIGN_OR_FAIL(std::vector<WinMonitor> monitors, EnumMonitors());
  ASSERT_EQ(monitors.size(), 2u);
  std::vector<Input> screens = WinScreenInputs(monitors, false);
  EXPECT_EQ(screens[0].id, "screen:1");
  EXPECT_EQ(screens[0].name, "螢幕 1（主）");
  EXPECT_EQ(screens[0].device, "gdigrab;0;0;1280;720");
  EXPECT_EQ(screens[1].id, "screen:2");
  EXPECT_EQ(screens[1].name, "螢幕 2");
  EXPECT_EQ(screens[1].device, "gdigrab;0;0;1024;768");
  EXPECT_FALSE(screens[1].primary);
  // GPU capture names each monitor by its enumeration position.
  std::vector<Input> gpu = WinScreenInputs(monitors, true);
  EXPECT_EQ(gpu[0].device, "ddagrab;0");
  EXPECT_EQ(gpu[1].device, "ddagrab;1");
}

TEST(WinMonitorsTest, ProcessBecomesDpiAware) {
  EnsureDPIAware();
  EnsureDPIAware();
  EXPECT_TRUE(IsProcessDPIAware());
}

TEST(WinEmulationTest, NotAnEmulatedProcessHere) {
  // Whether or not this system has IsWow64Process2, an x64 process on an
  // x64 machine is not emulated.
  EXPECT_FALSE(RunningX64OnARM64());
}

TEST(WinBackendTest, ScreensWithoutFFmpeg) {
  WinPlatform platform;
  platform.ffmpeg_looked = true;
  platform.enum_monitors = EnumMonitors;
  WinCapture cap(std::move(platform));
  ASSIGN_OR_FAIL(std::vector<Input> list, cap.List(Context::Background()));
  EXPECT_EQ(list.at(0).id, "screen:1");
  EXPECT_TRUE(list.at(0).device.starts_with("gdigrab;"));
  ASSERT_EQ(cap.Notes().size(), 1u);
  EXPECT_TRUE(cap.Notes()[0].starts_with("找不到 ffmpeg："));
}

// The emulated machine's FFmpeg runs at below-normal priority, without a
// window, when it grabs the screen on the CPU.
TEST(WinPrepareCommandTest, PriorityReachesTheChild) {
  WinPlatform platform;
  platform.ffmpeg_looked = true;
  platform.x64_on_arm64 = true;
  WinCapture cap(std::move(platform));
  const Input screen{"screen:1", "screen", "s", 1280, 720, true, false, "", "gdigrab;0;0;1280;720"};

  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  proc::Command command;
  command.program = win32::Narrow(system) + "\\cmd.exe";
  command.args = {"/c", "set /p line="};  // waits for a line on its input
  command.stdin_stream = proc::Stdio::Pipe();
  cap.PrepareCommand(command, screen);
  ASSIGN_OR_FAIL(proc::Process child, proc::Process::Start(command));
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(handle, nullptr);
  const DWORD priority = GetPriorityClass(handle);
  CloseHandle(handle);
  if (priority == NORMAL_PRIORITY_CLASS && testing::UnderWine()) {
    child.StdinPipe().Close();
    (void)child.WaitFor(std::chrono::seconds(20));
    GTEST_SKIP() << "Wine starts every process at normal priority, whatever CreateProcessW is given";
  }
  EXPECT_EQ(priority, static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  child.StdinPipe().Close();
  Result<std::optional<int>> done = child.WaitFor(std::chrono::seconds(20));
  if (!done.ok() || !done->has_value()) (void)child.Kill();
}

}  // namespace
}  // namespace lv::node
