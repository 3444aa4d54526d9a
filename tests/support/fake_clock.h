// A clock for polling loops that moves only when a loop waits
// (straight to the time it waits for) or when a test moves it, so that
// their schedules can be checked without waiting.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/ticker.h"

namespace lv {

class FakeClock {
 public:
  // Waits that end beyond `horizon` from the start block until their
  // context is done, so that a loop under test stops by itself.
  explicit FakeClock(Clock::duration horizon = std::chrono::minutes(10)) : horizon_(horizon) {}

  Clock::time_point Now() const { return kStart + std::chrono::nanoseconds(ns_.load()); }
  Clock::duration Elapsed() const { return Now() - kStart; }
  void Advance(Clock::duration span) { ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(span).count(); }

  LoopClock Loop() {
    LoopClock clock;
    clock.now = [this] { return Now(); };
    clock.wait_until = [this](const Context& ctx, Clock::time_point when) {
      if (when - kStart > horizon_) {
        ctx.Wait();
        return true;
      }
      if (ctx.Done()) return true;
      const int64_t target = std::chrono::duration_cast<std::chrono::nanoseconds>(when - kStart).count();
      int64_t seen = ns_.load();
      while (seen < target && !ns_.compare_exchange_weak(seen, target)) {
      }
      return false;
    };
    return clock;
  }

 private:
  static constexpr Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));
  const Clock::duration horizon_;
  std::atomic<int64_t> ns_{0};
};

}  // namespace lv
