// The tray where there is no notification area. Nothing is shown: a
// headless window (a message queue on the thread that runs the tray) keeps
// the loop contract of the Windows tray, so that the coordination around it
// is exercised natively: the handler is installed and the queued actions
// replayed, the icon's events raise their actions on threads of their own,
// the "menu" is answered by the HeadlessMenu given (nobody chooses without
// one), published states reach the window, and a quit request, held or
// not, ends the loop.
#include <condition_variable>
#include <deque>

#include "desktop/tray.h"

namespace lv::desktop {

namespace {

// The Windows message numbers the headless window answers.
constexpr uint32_t kCloseMessage = 0x10;  // WM_CLOSE

struct Message {
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

// Handles of headless windows: never 0, never reused in the process.
std::atomic<TrayQuitLatch::Window> next_window{1};

}  // namespace

struct Tray::Platform {
  std::mutex mu;
  std::condition_variable posted;
  TrayQuitLatch::Window window = 0;  // guarded by mu
  std::deque<Message> queue;         // guarded by mu

  bool PostTo(TrayQuitLatch::Window to, Message message) {
    // Notified under the lock: once the loop has the message, the tray may
    // be destroyed, and the poster must not touch it any more.
    std::lock_guard lock(mu);
    if (to == 0 || to != window) return false;
    queue.push_back(message);
    posted.notify_one();
    return true;
  }

  Message Next() {
    std::unique_lock lock(mu);
    posted.wait(lock, [&] { return !queue.empty(); });
    Message message = queue.front();
    queue.pop_front();
    return message;
  }

  void Open(TrayQuitLatch::Window handle) {
    std::lock_guard lock(mu);
    window = handle;
    queue.clear();
  }

  void Destroy() {
    std::lock_guard lock(mu);
    window = 0;
    queue.clear();
  }
};

Tray::Tray(TrayActionDispatch& dispatch, TrayQuitLatch& quit, HeadlessMenu menu)
    : dispatch_(dispatch), quit_(quit), menu_(std::move(menu)), platform_(std::make_unique<Platform>()) {}

Tray::~Tray() = default;

Error Tray::Run(ActionHandler handler, const TrayState& state) {
  dispatch_.SetHandler(std::move(handler));
  TrayState current = state;
  {
    std::lock_guard lock(published_mu_);
    published_ = state;
  }
  const TrayQuitLatch::Window handle = next_window.fetch_add(1);
  platform_->Open(handle);
  window_.store(handle);
  if (quit_.Publish(handle)) platform_->PostTo(handle, Message{kCloseMessage});

  for (;;) {
    const Message message = platform_->Next();
    if (message.message == kCloseMessage) break;
    if (message.message == kTrayStateMessage) {
      if (std::optional<TrayState> published = Published()) current = *published;
    } else if (message.message == kTrayCallbackMessage) {
      switch (WindowsTrayEventAction(static_cast<uint32_t>(message.lparam) & 0xFFFF)) {
        case TrayEventResponse::kMenu: {
          const uint32_t chosen = menu_ ? menu_(TrayMenuItems(current)) : 0;
          if (chosen != 0) dispatch_.Raise(static_cast<Action>(chosen));
          break;
        }
        case TrayEventResponse::kOpen: dispatch_.Raise(Action::kOpen); break;
        case TrayEventResponse::kNothing: break;
      }
    }
  }
  // As the window's destruction does on Windows.
  platform_->Destroy();
  quit_.Clear(handle);
  window_.store(0);
  return Error();
}

void Tray::RequestQuit() {
  quit_.Request([this](TrayQuitLatch::Window window) { platform_->PostTo(window, Message{kCloseMessage}); });
}

bool Tray::Post(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return platform_->PostTo(window_.load(), Message{message, wparam, lparam});
}

}  // namespace lv::desktop
