#include "node/live_gate.h"

#include <algorithm>

namespace lv::node {

namespace {

// Timestamps come from the network: a difference beyond this many
// microseconds (about 100 days) is held there, so that turning it into
// nanoseconds cannot overflow.
constexpr uint64_t kMaxPtsSpan = uint64_t{1} << 43;

int64_t PtsDifference(uint64_t pts, uint64_t p0) {
  if (pts >= p0) return static_cast<int64_t>(std::min(pts - p0, kMaxPtsSpan));
  return -static_cast<int64_t>(std::min(p0 - pts, kMaxPtsSpan));
}

}  // namespace

Clock::duration LiveGate::Lag(Clock::time_point now, uint64_t pts) const {
  const auto media = std::chrono::microseconds(PtsDifference(pts, p0_));
  return (now - t0_) - std::chrono::duration_cast<Clock::duration>(media);
}

GateDecision LiveGate::Admit(Clock::time_point now, uint64_t pts, bool keyframe) {
  if (!started_) {
    started_ = true;
    t0_ = now;
    p0_ = pts;
    window_start_ = now;
    return {true, {}};
  }
  const Clock::duration lag = Lag(now, pts);
  if (now - window_start_ > limits_.window) {
    prev_min_ = min_lag_;
    min_lag_ = lag;
    window_start_ = now;
  }
  min_lag_ = std::min(min_lag_, lag);
  const Clock::duration excess = lag - std::min(prev_min_, min_lag_);

  if (!skipping_) {
    if (excess <= limits_.skip_above) return {true, {}};
    skipping_ = true;
    skip_start_ = now;
    skip_lag_ = excess;
  }
  if (!keyframe) return {false, {}};
  if (excess <= limits_.resume_within) {
    skipping_ = false;
    return {true, skip_lag_};
  }
  if (now - skip_start_ < limits_.longest_skip) return {false, {}};
  // The key frame becomes the new baseline, and the timeline is measured
  // from it: after a jump beyond the span a difference is held to, every
  // later frame would otherwise sit at that same clamped distance from the
  // old baseline and fall further behind with each second.
  t0_ = now;
  p0_ = pts;
  min_lag_ = Clock::duration::zero();
  prev_min_ = Clock::duration::zero();
  window_start_ = now;
  skipping_ = false;
  return {true, skip_lag_};
}

}  // namespace lv::node
