// A system handle that several threads use at once and any thread may
// close, the same for pipes and sockets on every platform.
//
// Close ends the handle's life for new calls at once and wakes the calls
// blocked on it (through the caller's wake-up: an eventfd, an event); the
// handle itself is released only when the last call using it has left, so
// that a racing call never touches a handle number the system has already
// given to something else. Private to src/platform.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace lv::platform {

// `Owned` is a UniqueResource (or anything with get() and Reset()).
template <typename Owned>
class DeferredClose {
 public:
  DeferredClose() = default;
  explicit DeferredClose(Owned owned) : owned_(std::move(owned)) {}
  DeferredClose(const DeferredClose&) = delete;
  DeferredClose& operator=(const DeferredClose&) = delete;

  // One call's hold on the handle, for the length of the call. Empty (false)
  // when the handle is already closed.
  class Use {
   public:
    explicit Use(DeferredClose& target) : target_(target) {
      std::lock_guard lock(target.mu_);
      if (target.closed_) return;
      ++target.users_;
      entered_ = true;
    }
    ~Use() {
      if (!entered_) return;
      std::lock_guard lock(target_.mu_);
      if (--target_.users_ == 0 && target_.closed_) target_.owned_.Reset();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    explicit operator bool() const { return entered_; }
    // The handle; stays open for as long as this Use lives.
    auto get() const { return target_.owned_.get(); }

   private:
    DeferredClose& target_;
    bool entered_ = false;
  };

  // Closes for good: `wake` runs under the lock while calls are using the
  // handle (it must not block), and the handle is released now or when the
  // last of them leaves. False when it was closed already.
  template <typename Wake>
  bool Close(Wake&& wake) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    closing_.store(true, std::memory_order_release);
    if (users_ == 0) {
      owned_.Reset();
    } else {
      wake();
    }
    return true;
  }
  bool Close() {
    return Close([] {});
  }

  // Whether Close has been called; for loops that check between waits.
  bool closed() const { return closing_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  Owned owned_;
  int users_ = 0;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
};

}  // namespace lv::platform
