// The tray: the launcher's one notification-area icon while it runs. The
// tooltip says which hub this computer uses and how it reaches it; a left
// click opens the console; a right click opens a menu of three information
// lines and four commands. The tray performs none of the commands: each
// becomes an action value raised through the dispatch (desktop/coordination.h)
// on a thread of its own, so that a long action never blocks the window.
//
// The hidden window, its procedure, the menu and the message loop all live
// on the thread that calls Run. Other threads reach the window only by
// posting messages (Update, RequestQuit, Post).
//
// On Windows this is the real notification icon (tray_win32.cpp). Other
// systems have no notification area: there a headless window runs the same
// loop contract (tray_posix.cpp) so that the coordination around it is
// tested natively.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/action.h"
#include "desktop/coordination.h"

namespace lv::desktop {

// Window messages of the tray window.
inline constexpr uint32_t kTrayCallbackMessage = 0x8025;  // the icon's events (WM_APP + 37)
inline constexpr uint32_t kTrayStateMessage = 0x8026;     // a new state was published (WM_APP + 38)

// The icon's events, in the low 16 bits of the callback's second parameter.
inline constexpr uint32_t kTrayEventContextMenu = 0x7B;  // WM_CONTEXTMENU
inline constexpr uint32_t kTrayEventLeftUp = 0x202;      // WM_LBUTTONUP
inline constexpr uint32_t kTrayEventLeftDouble = 0x203;  // WM_LBUTTONDBLCLK
inline constexpr uint32_t kTrayEventRightUp = 0x205;     // WM_RBUTTONUP
inline constexpr uint32_t kTrayEventSelect = 0x400;      // NIN_SELECT
inline constexpr uint32_t kTrayEventKeySelect = 0x401;   // NIN_KEYSELECT

enum class TrayEventResponse { kNothing, kMenu, kOpen };
TrayEventResponse WindowsTrayEventAction(uint32_t event);

// The texts of a state. Every field is trimmed of white space first.
std::string LocalLabel(const TrayState& state);
std::string HubLabel(const TrayState& state);
std::string RoleLabel(const TrayState& state);
std::string EndpointLabel(const TrayState& state);
// Cut to 127 UTF-16 units, so that it fits the icon's tip with its end.
std::string Tooltip(const TrayState& state);

// `text` cut to at most `limit` UTF-16 units, ending in "…" when cut, and
// never splitting a surrogate pair.
std::string TruncateUtf16(std::string_view text, int limit);
// `text` as NUL-terminated UTF-16 in `dest`; the last unit that fits becomes
// the NUL when it is too long. An empty `dest` is left alone.
void CopyUtf16(std::span<char16_t> dest, std::string_view text);

// The menu items, in order, with the flags and command ids AppendMenuW takes.
inline constexpr uint32_t kMenuString = 0;
inline constexpr uint32_t kMenuGrayed = 3;  // MF_GRAYED | MF_DISABLED
inline constexpr uint32_t kMenuSeparator = 0x800;
struct TrayMenuItem {
  uint32_t flags = 0;
  uint32_t command = 0;  // the action value; 0 for none
  std::string text;
};
std::vector<TrayMenuItem> TrayMenuItems(const TrayState& state);

// Where there is no notification area, stands for the person at the menu:
// shown the items, it answers the chosen command, 0 for none.
using HeadlessMenu = std::function<uint32_t(const std::vector<TrayMenuItem>& items)>;

class Tray {
 public:
  // `dispatch` and `quit` are the launcher's (DesktopCoordination) and must
  // outlive the tray. Windows shows the real menu and ignores `menu`.
  Tray(TrayActionDispatch& dispatch, TrayQuitLatch& quit, HeadlessMenu menu = nullptr);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Installs `handler` in the dispatch (the actions raised before are
  // replayed to it now), shows the icon for `state` and runs the window's
  // message loop on the calling thread until the window is destroyed. No
  // error after a normal end; the three failures of setting the window up
  // carry their texts for the user.
  Error Run(ActionHandler handler, const TrayState& state);
  // Publishes a new state, from any thread. While there is no window it is
  // kept but not shown: Run starts from its own state.
  void Update(const TrayState& state);
  // Asks the tray to close, from any thread, also before the window exists
  // (then it closes right after its icon was added).
  void RequestQuit();

  // The tray window, 0 while there is none.
  TrayQuitLatch::Window WindowHandle() const { return window_.load(); }
  // Posts a message to the tray window as the shell would; false when there
  // is no window or the post failed.
  bool Post(uint32_t message, uintptr_t wparam, intptr_t lparam);

 private:
  struct Platform;

  std::optional<TrayState> Published();

  TrayActionDispatch& dispatch_;
  TrayQuitLatch& quit_;
  HeadlessMenu menu_;
  std::mutex published_mu_;
  std::optional<TrayState> published_;  // guarded by published_mu_
  std::atomic<TrayQuitLatch::Window> window_{0};
  std::unique_ptr<Platform> platform_;
};

}  // namespace lv::desktop
