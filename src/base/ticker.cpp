/*
 * Paces a loop by advancing a stored deadline in whole intervals.
 */
#include "base/ticker.h"

#include <algorithm>

namespace lv {

Ticker::Ticker(Clock::duration interval, LoopClock clock)
    : interval_(std::max(interval, Clock::duration(1))), clock_(std::move(clock)), next_(clock_.now()) {}

bool Ticker::Wait(const Context& ctx) {
  next_ += interval_;
  const Clock::time_point now = clock_.now();
  // With interval 10, a deadline of 20 at time 47 moves to 40, which is already due.
  if (next_ < now) next_ += (now - next_) / interval_ * interval_;
  return !clock_.wait_until(ctx, next_);
}

}  // namespace lv
