// The tray on Windows: a hidden window that owns the notification icon,
// the icon's menu and the message loop, all on the thread that runs Run.
// The window finds its tray through the window's user data, so nothing of
// it is process-wide.
#include <windows.h>

#include <shellapi.h>

#include "base/scope_guard.h"
#include "desktop/tray.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "platform/syserror.h"
#include "platform/win32/wide.h"

namespace lv::desktop {

namespace {

constexpr wchar_t kClassName[] = L"LumenvaleTrayWindow";
constexpr UINT kIconId = 1;
constexpr UINT kIconFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;       // 0x87
constexpr UINT kMenuTrackFlags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;  // 0x182
// At log-on the launcher may start before the shell's taskbar exists, and
// the shell refuses the icon until it does. The tray then keeps its window,
// tries again on this timer and on "TaskbarCreated", and gives up only after
// kAddIconPatienceMs.
constexpr UINT_PTR kAddIconTimer = 1;
constexpr UINT kAddIconRetryMs = 250;
constexpr ULONGLONG kAddIconPatienceMs = 30000;

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full notification-icon record");
static_assert(sizeof(WNDCLASSEXW) == 80);

// The failure of a Win32 call with the text the user reads: `what` and the
// system's own text, the call kept as the cause.
Error WindowsFailure(std::string_view what, std::string call, DWORD code) {
  return WrapError(std::string(what) + sys::SystemErrorText(code), {sys::CodeError(std::move(call), "", code)});
}

HWND AsWindow(TrayQuitLatch::Window window) { return reinterpret_cast<HWND>(window); }

void PostClose(TrayQuitLatch::Window window) { PostMessageW(AsWindow(window), WM_CLOSE, 0, 0); }

}  // namespace

struct Tray::Platform {
  explicit Platform(Tray& owner) : tray(owner) {}

  Tray& tray;
  // The rest is touched on the window's thread only.
  HWND window = nullptr;
  UINT taskbar_created = 0;
  NOTIFYICONDATAW icon{};
  TrayState current;
  bool icon_from_file = false;
  bool icon_added = false;
  ULONGLONG add_deadline = 0;
  Error add_failure;  // set when the shell refused the icon for good

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  HICON LoadLumenvaleIcon(HINSTANCE instance);
  void SetTip() { CopyUtf16(std::span<char16_t>(reinterpret_cast<char16_t*>(icon.szTip), 128), Tooltip(current)); }
  void AddIcon() {
    Shell_NotifyIconW(NIM_ADD, &icon);
    SetVersion();
  }
  void SetVersion() {
    icon.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &icon);
  }
  void ShowMenu();
  // One more attempt at showing the icon while the shell refuses it.
  void RetryAddIcon();
};

LRESULT CALLBACK Tray::Platform::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* platform = reinterpret_cast<Platform*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (platform == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return platform->Handle(window, message, wparam, lparam);
}

LRESULT Tray::Platform::Handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (taskbar_created != 0 && message == taskbar_created) {
    // The shell (re)started: it forgot the icon, or is ready for it now.
    if (icon_added) {
      AddIcon();
    } else {
      RetryAddIcon();
    }
    return 0;
  }
  switch (message) {
    case WM_TIMER:
      if (wparam == kAddIconTimer) RetryAddIcon();
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd, kAddIconTimer);
      if (icon_added) Shell_NotifyIconW(NIM_DELETE, &icon);
      tray.quit_.Clear(reinterpret_cast<TrayQuitLatch::Window>(hwnd));
      tray.window_.store(0);
      window = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case kTrayCallbackMessage:
      switch (WindowsTrayEventAction(static_cast<uint32_t>(lparam) & 0xFFFF)) {
        case TrayEventResponse::kMenu: ShowMenu(); break;
        case TrayEventResponse::kOpen: tray.dispatch_.Raise(Action::kOpen); break;
        case TrayEventResponse::kNothing: break;
      }
      return 0;
    case kTrayStateMessage:
      if (std::optional<TrayState> published = tray.Published()) {
        current = *published;
        SetTip();
        Shell_NotifyIconW(NIM_MODIFY, &icon);
      }
      return 0;
    default: return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

void Tray::Platform::RetryAddIcon() {
  if (icon_added || window == nullptr) return;
  if (Shell_NotifyIconW(NIM_ADD, &icon)) {
    icon_added = true;
    KillTimer(window, kAddIconTimer);
    SetVersion();
    return;
  }
  const DWORD code = GetLastError();
  if (GetTickCount64() < add_deadline) return;
  add_failure = WindowsFailure("Windows 無法加入 Lumenvale 系統匣圖示：", "Shell_NotifyIconW", code);
  DestroyWindow(window);
}

void Tray::Platform::ShowMenu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  ScopeGuard destroy_menu = [&] { DestroyMenu(menu); };
  for (const TrayMenuItem& item : TrayMenuItems(current)) {
    const std::wstring text = win32::Widen(item.text);
    AppendMenuW(menu, item.flags, item.command, item.flags == kMenuSeparator ? nullptr : text.c_str());
  }
  POINT at{};
  GetCursorPos(&at);
  SetForegroundWindow(window);
  const BOOL chosen = TrackPopupMenu(menu, kMenuTrackFlags, at.x, at.y, 0, window, nullptr);
  // Without it the menu of a notification icon may not close when the user
  // clicks elsewhere.
  PostMessageW(window, WM_NULL, 0, 0);
  if (chosen != 0) tray.dispatch_.Raise(static_cast<Action>(chosen));
}

HICON Tray::Platform::LoadLumenvaleIcon(HINSTANCE instance) {
  if (Result<std::string> self = sys::ExecutablePath(); self.ok()) {
    const std::wstring file = win32::Widen(path::Join({path::Dir(*self), "Lumenvale.ico"}));
    auto* loaded = static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
    if (loaded != nullptr) {
      icon_from_file = true;
      return loaded;
    }
  }
  if (HICON own = LoadIconW(instance, IDI_APPLICATION)) return own;
  return LoadIconW(nullptr, IDI_APPLICATION);
}

Tray::Tray(TrayActionDispatch& dispatch, TrayQuitLatch& quit, HeadlessMenu menu)
    : dispatch_(dispatch), quit_(quit), menu_(std::move(menu)), platform_(std::make_unique<Platform>(*this)) {}

Tray::~Tray() = default;

Error Tray::Run(ActionHandler handler, const TrayState& state) {
  dispatch_.SetHandler(std::move(handler));
  Platform& p = *platform_;
  p.current = state;
  {
    std::lock_guard lock(published_mu_);
    published_ = state;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  p.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = Platform::WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  if (RegisterClassExW(&window_class) == 0) {
    return WindowsFailure("Windows 無法註冊 Lumenvale 系統匣視窗：", "RegisterClassExW", GetLastError());
  }
  ScopeGuard unregister = [&] { UnregisterClassW(kClassName, instance); };

  HWND window = CreateWindowExW(0, kClassName, L"Lumenvale", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return WindowsFailure("Windows 無法建立 Lumenvale 系統匣視窗：", "CreateWindowExW", GetLastError());
  }
  p.window = window;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&p));
  const auto handle = reinterpret_cast<TrayQuitLatch::Window>(window);
  window_.store(handle);
  const bool quit_pending = quit_.Publish(handle);

  p.icon = NOTIFYICONDATAW{};
  p.icon.cbSize = sizeof(NOTIFYICONDATAW);
  p.icon.hWnd = window;
  p.icon.uID = kIconId;
  p.icon.uFlags = kIconFlags;
  p.icon.uCallbackMessage = kTrayCallbackMessage;
  p.icon_from_file = false;
  p.icon.hIcon = p.LoadLumenvaleIcon(instance);
  ScopeGuard destroy_icon = [&] {
    if (p.icon_from_file) DestroyIcon(p.icon.hIcon);
    p.icon = NOTIFYICONDATAW{};
  };
  p.SetTip();

  p.icon_added = false;
  p.add_failure = Error();
  p.add_deadline = GetTickCount64() + kAddIconPatienceMs;
  if (Shell_NotifyIconW(NIM_ADD, &p.icon)) {
    p.icon_added = true;
    p.SetVersion();
  } else if (SetTimer(window, kAddIconTimer, kAddIconRetryMs, nullptr) == 0) {
    const DWORD code = GetLastError();
    DestroyWindow(window);
    MSG leftover;
    PeekMessageW(&leftover, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    return WindowsFailure("Windows 無法加入 Lumenvale 系統匣圖示：", "SetTimer", code);
  }
  // A quit asked for before the window existed is honoured now, with or
  // without the icon.
  if (quit_pending) PostClose(handle);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return std::move(p.add_failure);
}

void Tray::RequestQuit() { quit_.Request(PostClose); }

bool Tray::Post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  const TrayQuitLatch::Window window = window_.load();
  return window != 0 && PostMessageW(AsWindow(window), message, wparam, lparam) != 0;
}

}  // namespace lv::desktop
