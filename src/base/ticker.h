// Fixed-rate pacing for polling loops, on a clock that tests
// can replace.
#pragma once

#include <functional>

#include "base/context.h"

namespace lv {

// The time and the waiting of a polling loop; the defaults are the real
// steady clock.
struct LoopClock {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Waits until `when` or until `ctx` is done; true when `ctx` is done.
  std::function<bool(const Context& ctx, Clock::time_point when)> wait_until =
      [](const Context& ctx, Clock::time_point when) { return ctx.WaitFor(when - Clock::now()); };
};

// Ticks every `interval` from its creation, however long the work between
// two ticks takes, so that a slow pass does not stretch the period. A pass
// that overruns ticks gets one tick at once, and the schedule keeps its
// phase (the missed ticks are dropped, not made up).
class Ticker {
 public:
  Ticker(Clock::duration interval, LoopClock clock);

  // Waits for the next tick; false when `ctx` is done first.
  bool Wait(const Context& ctx);

 private:
  const Clock::duration interval_;
  const LoopClock clock_;
  Clock::time_point next_;
};

}  // namespace lv
