// The console operations against real windows and the real default-browser
// path (under Wine, whose URL handler calls the host's xdg-open).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/utf8.h"
#include "desktop/console.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

std::wstring Wide(std::string_view text) {
  const std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// Top-level windows of the browser's class and of another, owned by a
// thread of their own that pumps their messages (ShowWindowAsync is
// carried out there).
class WindowThread {
 public:
  struct Spec {
    std::string class_name;
    std::string title;
    int show;  // SW_SHOWMINNOACTIVE, SW_SHOWNOACTIVATE, SW_HIDE
  };

  explicit WindowThread(std::vector<Spec> specs) : thread_([this, specs] { Run(specs); }) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return created_; });
  }
  ~WindowThread() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window(size_t i) const { return windows_[i]; }

 private:
  void Run(const std::vector<Spec>& specs) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue
    for (const Spec& spec : specs) {
      const std::wstring class_name = Wide(spec.class_name);
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = class_name.c_str();
      RegisterClassW(&wc);  // already registered for the second window
      HWND window = CreateWindowExW(0, class_name.c_str(), Wide(spec.title).c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 300,
                                    200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      if (window != nullptr) ShowWindow(window, spec.show);
      windows_.push_back(window);
    }
    {
      std::lock_guard lock(mu_);
      thread_id_ = GetCurrentThreadId();
      created_ = true;
    }
    ready_.notify_all();
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    for (HWND window : windows_) {
      if (window != nullptr) DestroyWindow(window);
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  bool created_ = false;
  DWORD thread_id_ = 0;
  std::vector<HWND> windows_;
  std::thread thread_;
};

template <class F>
bool WaitUntil(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(FocusExistingConsoleTest, RestoresTheMinimisedConsoleWindowOnly) {
  ASSERT_FALSE(FocusExistingConsole()) << "a console window is already open on this desktop";
  const std::string browser(kBrowserWindowClass);
  WindowThread windows({
      {browser, "Lumenvale 中控台 - Microsoft Edge", SW_SHOWNOACTIVATE},  // an ordinary tab
      {"LvOtherClass", "Lumenvale", SW_SHOWNOACTIVATE},                   // not a browser window
      {browser, "Lumenvale", SW_HIDE},                                    // not visible
  });
  for (size_t i = 0; i < 3; ++i) ASSERT_NE(windows.window(i), nullptr);
  EXPECT_FALSE(FocusExistingConsole());

  WindowThread console({{browser, "Lumenvale 中控台", SW_SHOWMINNOACTIVE}});
  ASSERT_NE(console.window(0), nullptr);
  ASSERT_TRUE(IsIconic(console.window(0)));
  EXPECT_TRUE(FocusExistingConsole());
  EXPECT_TRUE(WaitUntil([&] { return !IsIconic(console.window(0)); }));
}

// rundll32 url.dll,FileProtocolHandler hands the address to the system's
// handler; under Wine that is the host's xdg-open, which the test puts on
// PATH as a stand-in that records what it was given.
TEST(OpenBrowserTest, ReachesTheDefaultBrowser) {
  const std::optional<std::string> record = sys::GetEnv("LV_TEST_OPENED_URLS");
  if (!testing::UnderWine() || !record) GTEST_SKIP() << "needs Wine and the stand-in xdg-open (LV_TEST_OPENED_URLS)";
  // Unique to this run: the record file outlives it.
  const std::string url =
      Sprintf("http://127.0.0.1:39100/?from=lumenvale&run=%d-%d", GetCurrentProcessId(), GetTickCount());
  ASSERT_OK(OpenBrowser(url));
  std::string opened;
  EXPECT_TRUE(WaitUntil([&] {
    Result<std::string> text = fs::ReadFile(*record);
    opened = text.ok() ? *text : "";
    return opened.find(url) != std::string::npos;
  })) << opened;
}

// The prompt's PowerShell is the one in System32, found and run with the
// environment given. Only under Wine, whose PowerShell is a stub that shows
// nothing and answers nothing: on Windows the box would wait for a person.
TEST(HubPromptTest, RunsThePowerShellOfTheSystem) {
  if (!testing::UnderWine()) GTEST_SKIP() << "the input box would wait for a person";
  ASSIGN_OR_FAIL(ProgramOutput out,
                 RealConsoleSystem().run(Context::Background(), HubPromptCommand("10.0.0.5:39100", sys::Environment()),
                                         kHubAnswerLimit));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(PromptHub(Context::Background(), "10.0.0.5:39100"), std::nullopt);
}

}  // namespace
}  // namespace lv::desktop
