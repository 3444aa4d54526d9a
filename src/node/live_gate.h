// The player's lag detector.
//
// A receiver that falls behind the sender (a slow decoder, a burst on the
// network) would otherwise stay behind for good, since every frame is
// played at its own pace. The gate compares each video frame's arrival
// with its timestamp, relative to the first frame, and keeps the lowest
// such lag of the last 30 to 60 seconds as the baseline. When a frame
// arrives more than 350 ms later than the baseline allows, the gate drops
// video (and the player the audio with it) until a key frame arrives that
// is nearly live again; after 3 seconds without one, the next key frame is
// taken as the new normal. Pure code: the caller passes the time in.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"

namespace lv::node {

struct LiveGateLimits {
  // Lag above the baseline that starts skipping.
  Clock::duration skip_above = std::chrono::milliseconds(350);
  // Lag above the baseline at or below which a key frame ends skipping.
  Clock::duration resume_within = std::chrono::milliseconds(150);
  // Skipping this long makes the next key frame the new baseline.
  Clock::duration longest_skip = std::chrono::seconds(3);
  // How long one baseline window lasts.
  Clock::duration window = std::chrono::seconds(30);
};

struct GateDecision {
  bool admit = false;
  // How far behind playback was when skipping began, reported with the
  // frame that ends the skip; zero otherwise.
  Clock::duration lag = Clock::duration::zero();
};

class LiveGate {
 public:
  explicit LiveGate(LiveGateLimits limits = {}) : limits_(limits) {}

  // One video frame, arriving at `now` with `pts` in microseconds.
  GateDecision Admit(Clock::time_point now, uint64_t pts, bool keyframe);

  bool Skipping() const { return skipping_; }

 private:
  // The frame's lag behind its timestamp, relative to the first frame.
  Clock::duration Lag(Clock::time_point now, uint64_t pts) const;

  const LiveGateLimits limits_;
  bool started_ = false;
  Clock::time_point t0_{};
  uint64_t p0_ = 0;
  Clock::duration min_lag_ = Clock::duration::zero();
  Clock::duration prev_min_ = Clock::duration::zero();
  Clock::time_point window_start_{};
  bool skipping_ = false;
  Clock::time_point skip_start_{};
  Clock::duration skip_lag_ = Clock::duration::zero();
};

}  // namespace lv::node
