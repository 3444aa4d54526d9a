// The window watchdog on Windows. user32 and kernel32 are bound by name
// at first use (user32 only from the system folder), so that a node that
// never plays a broadcast never loads user32. The Win32 results are
// ignored apart from the style reads: a failed attempt is repeated at the
// next check.
#include <windows.h>

#include "base/log.h"
#include "node/placement.h"

namespace lv::node {

namespace {

using EnumWindowsFn = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
using GetWindowThreadProcessIdFn = DWORD(WINAPI*)(HWND, LPDWORD);
using IsWindowVisibleFn = BOOL(WINAPI*)(HWND);
using GetWindowLongWFn = LONG(WINAPI*)(HWND, int);
using SetWindowPosFn = BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT);
using GetForegroundWindowFn = HWND(WINAPI*)();
using SetForegroundWindowFn = BOOL(WINAPI*)(HWND);
using BringWindowToTopFn = BOOL(WINAPI*)(HWND);
using AttachThreadInputFn = BOOL(WINAPI*)(DWORD, DWORD, BOOL);
using KeybdEventFn = void(WINAPI*)(BYTE, BYTE, DWORD, ULONG_PTR);
using GetCurrentThreadIdFn = DWORD(WINAPI*)();

// The values of GWL_EXSTYLE and WS_EX_TOPMOST: IsTopmost reads the extended style and tests this
// one bit.
constexpr int kGwlExStyle = -20;
constexpr LONG kWsExTopmost = 0x8;
// HWND_TOPMOST is the number -1 cast to a handle. It is const rather than constexpr because a
// reinterpret_cast is not allowed in a constant expression.
const HWND kHwndTopmost = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
// With both flags set SetWindowPos ignores its position and size arguments, so the four zeros
// passed with them neither move nor shrink the window.
constexpr UINT kSwpNoSizeNoMove = 0x0001 | 0x0002;
constexpr BYTE kVkAlt = 18;
constexpr DWORD kKeyUp = 0x0002;
// At most 20 polls of 25 ms, so one attempt waits no more than about half a second for the topmost
// style to show.
constexpr int kTopmostPolls = 20;
constexpr auto kTopmostPollPause = std::chrono::milliseconds(25);
// The attempt after which the operator is told that the window stays
// covered.
constexpr int kWarnAttempt = 4;

struct Api {
  EnumWindowsFn enum_windows = nullptr;
  GetWindowThreadProcessIdFn get_window_thread_process_id = nullptr;
  IsWindowVisibleFn is_window_visible = nullptr;
  GetWindowLongWFn get_window_long = nullptr;
  SetWindowPosFn set_window_pos = nullptr;
  GetForegroundWindowFn get_foreground_window = nullptr;
  SetForegroundWindowFn set_foreground_window = nullptr;
  BringWindowToTopFn bring_window_to_top = nullptr;
  AttachThreadInputFn attach_thread_input = nullptr;
  KeybdEventFn keybd_event = nullptr;
  GetCurrentThreadIdFn get_current_thread_id = nullptr;

  // A single missing function makes the whole table unusable, so the code that gets a table may
  // call through each pointer without testing it.
  bool Complete() const {
    return enum_windows && get_window_thread_process_id && is_window_visible && get_window_long && set_window_pos &&
           get_foreground_window && set_foreground_window && bring_window_to_top && attach_thread_input &&
           keybd_event && get_current_thread_id;
  }
};

template <class Fn>
Fn Bind(HMODULE module, const char* name) {
  // A library that failed to load gives null for each of its names, which Complete then turns into
  // no table at all.
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Null when a function is missing; every entry point then does nothing.
const Api* Functions() {
  // Initialised once, even when several threads arrive together. A failure is kept as well: later
  // calls get the same null and do not try to load again.
  static const Api* api = []() -> const Api* {
    // Static, because the pointer handed out must stay valid after the lambda has returned.
    static Api a;
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // kernel32 is mapped into every Win32 process, so its handle is looked up without loading
    // anything.
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    a.enum_windows = Bind<EnumWindowsFn>(user32, "EnumWindows");
    a.get_window_thread_process_id = Bind<GetWindowThreadProcessIdFn>(user32, "GetWindowThreadProcessId");
    a.is_window_visible = Bind<IsWindowVisibleFn>(user32, "IsWindowVisible");
    a.get_window_long = Bind<GetWindowLongWFn>(user32, "GetWindowLongW");
    a.set_window_pos = Bind<SetWindowPosFn>(user32, "SetWindowPos");
    a.get_foreground_window = Bind<GetForegroundWindowFn>(user32, "GetForegroundWindow");
    a.set_foreground_window = Bind<SetForegroundWindowFn>(user32, "SetForegroundWindow");
    a.bring_window_to_top = Bind<BringWindowToTopFn>(user32, "BringWindowToTop");
    a.attach_thread_input = Bind<AttachThreadInputFn>(user32, "AttachThreadInput");
    a.keybd_event = Bind<KeybdEventFn>(user32, "keybd_event");
    a.get_current_thread_id = Bind<GetCurrentThreadIdFn>(kernel32, "GetCurrentThreadId");
    return a.Complete() ? &a : nullptr;
  }();
  return api;
}

// Travels through EnumWindows as the callback's LPARAM: the table and process id go in, the window
// comes out.
struct Search {
  const Api* api;
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK VisitWindow(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  // Stays 0 if the window vanishes before its owner can be read, and so does not match the
  // player's process.
  DWORD owner = 0;
  search->api->get_window_thread_process_id(window, &owner);
  if (owner != search->pid || !search->api->is_window_visible(window)) return TRUE;
  search->found = window;
  // FALSE ends the enumeration at the first match. EnumWindows then reports failure too, so
  // FindWindowOf goes by `found` and not by the call's result.
  return FALSE;
}

// The first visible top-level window of the process, or null.
HWND FindWindowOf(const Api& api, DWORD pid) {
  Search search{&api, pid};
  api.enum_windows(VisitWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A failed style read gives 0 and so counts as not topmost, which leads to another attempt rather
// than to a false success.
bool IsTopmost(const Api& api, HWND window) { return (api.get_window_long(window, kGwlExStyle) & kWsExTopmost) != 0; }

// Taps Alt, joins this thread's input state to that of the foreground window's thread, raises the
// window and detaches again.
void ForceForegroundWith(const Api& api, HWND window) {
  // A simulated Alt press is what lets a background process move the
  // foreground at all.
  api.keybd_event(kVkAlt, 0, 0, 0);
  // The release must follow the press, or the system would go on treating Alt as held down.
  api.keybd_event(kVkAlt, 0, kKeyUp, 0);
  const DWORD self = api.get_current_thread_id();
  DWORD foreground_thread = 0;
  // There may be no foreground window, for instance while activation is changing. The thread id
  // then stays 0 and nothing is attached.
  if (HWND foreground = api.get_foreground_window()) {
    foreground_thread = api.get_window_thread_process_id(foreground, nullptr);
  }
  // A thread cannot be attached to itself, so this is skipped when the foreground already belongs
  // to the calling thread.
  const bool attach = foreground_thread != 0 && foreground_thread != self;
  if (attach) api.attach_thread_input(self, foreground_thread, TRUE);
  api.bring_window_to_top(window);
  api.set_foreground_window(window);
  // Undoes the attachment made above under the same condition; left in place, it would keep the
  // two threads sharing focus and key state.
  if (attach) api.attach_thread_input(self, foreground_thread, FALSE);
}

void GiveFocusWith(const Api& api, HWND window) {
  // Read before the foreground is moved; afterwards it would name the player's own window and
  // there would be nothing to go back to.
  HWND previous = api.get_foreground_window();
  ForceForegroundWith(api, window);
  api.set_window_pos(window, kHwndTopmost, 0, 0, 0, 0, kSwpNoSizeNoMove);
  for (int poll = 0; poll < kTopmostPolls && !IsTopmost(api, window); ++poll) Sleep(kTopmostPollPause.count());
  // The person at the machine keeps working where they were.
  if (previous != nullptr && previous != window) ForceForegroundWith(api, previous);
}

}  // namespace

void ForceForeground(WindowHandle window) {
  if (const Api* api = Functions()) ForceForegroundWith(*api, reinterpret_cast<HWND>(window));
}

void GiveFocus(WindowHandle window) {
  if (const Api* api = Functions()) GiveFocusWith(*api, reinterpret_cast<HWND>(window));
}

void KeepOnTop(int pid, const Context& stop, PlacementTimings timings) {
  const Api* api = Functions();
  if (api == nullptr) return;
  Clock::duration wait = timings.search_interval;
  int attempts = 0;
  bool told_topmost = false;
  // Waits before looking, so the first search comes one search interval after the start, and
  // cancelling `stop` cuts a wait short.
  while (!stop.WaitFor(wait)) {
    HWND window = FindWindowOf(*api, static_cast<DWORD>(pid));
    // `wait` is left as it is: 200 ms by default until the window is first seen, 2 s from then on,
    // even if it disappears later.
    if (window == nullptr) continue;
    if (IsTopmost(*api, window)) {
      if (!told_topmost) log::Print("播放視窗已在最上層");
      told_topmost = true;
      wait = timings.check_interval;
      continue;
    }
    GiveFocusWith(*api, window);
    // `attempts` counts from 0, so this follows the fifth attempt: the count is 0, 1, 2, 3 and
    // then 4. It is not reset and moves past 4 at once, so the warning appears no more than once
    // per call.
    if (attempts == kWarnAttempt && !IsTopmost(*api, window)) {
      log::Print("⚠ 播放視窗無法設為最上層，可能被其他全螢幕程式蓋住；仍會持續嘗試");
    }
    wait = timings.check_interval;
    ++attempts;
  }
}

}  // namespace lv::node
