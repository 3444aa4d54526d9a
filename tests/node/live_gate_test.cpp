// The live gate over frame arrivals given as times: each case is a list of
// frames (arrival, timestamp, key frame) with the decision expected for
// each one.
#include "node/live_gate.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace lv::node {
namespace {

using std::chrono::milliseconds;

struct Frame {
  int64_t at_ms;   // arrival, after the first frame
  int64_t pts_ms;  // timestamp, after the first frame
  bool key;
  bool admit;
  int64_t lag_ms;  // the report expected (0: none)
};

struct GateCase {
  std::string name;
  std::vector<Frame> frames;
};

const std::vector<GateCase> kCases = {
    {"frames on time pass",
     {{0, 0, true, true, 0}, {33, 33, false, true, 0}, {67, 67, false, true, 0}, {1000, 1000, true, true, 0}}},
    {"a lag within 350 ms passes", {{0, 0, true, true, 0}, {383, 33, false, true, 0}, {417, 67, false, true, 0}}},
    {"400 ms of drift drops frames until a key frame is nearly live again",
     {{0, 0, true, true, 0},
      {433, 33, false, false, 0},     // skipping begins, 400 ms over the baseline
      {467, 67, false, false, 0},     // not a key frame
      {500, 100, true, false, 0},     // a key frame, still 400 ms late, within 3 s
      {1100, 1000, true, true, 400},  // 100 ms late: resumes and reports the lag
      {1133, 1033, false, true, 0}}},
    {"a key frame exactly 150 ms late resumes",
     {{0, 0, true, true, 0}, {433, 33, false, false, 0}, {1150, 1000, true, true, 400}}},
    {"no live key frame for 3 s: the next key frame becomes the baseline",
     {{0, 0, true, true, 0},
      {433, 33, false, false, 0},
      {1400, 1000, true, false, 0},  // 967 ms into the skip
      {3432, 3032, true, false, 0},  // 2999 ms into the skip
      {3433, 3033, false, false, 0},
      {3500, 3100, true, true, 400},   // 3067 ms: taken as the new normal
      {3533, 3133, false, true, 0},    // still 400 ms late, now admitted
      {3900, 3300, false, true, 0}}},  // 600 ms late: 200 over the new baseline
    {"a lag that grows slowly is followed until it passes 350 ms",
     {{0, 0, true, true, 0},
      {1100, 1000, false, true, 0},
      {2200, 2000, false, true, 0},
      {3300, 3000, false, true, 0},
      {4351, 4000, false, false, 0}}},
    {"the baseline of the last window counts for another 30 s",
     {{0, 0, true, true, 0},
      {30001, 30000, false, true, 0},  // rollover: this window's lowest becomes the previous one
      {30300, 30000, false, true, 0},
      {45600, 45000, false, false, 0}}},  // 600 ms over the previous window's 0
    {"a baseline older than two windows is forgotten",
     {{0, 0, true, true, 0},
      {30001, 30000, false, true, 0},
      {30300, 30000, false, true, 0},  // this window's lowest stays 1 ms
      {60302, 60000, false, true, 0},  // rollover: previous = 1 ms, current = 302 ms
      {60303, 60000, false, true, 0},
      {90400, 90000, false, true, 0},    // rollover: previous = 302 ms
      {90600, 90000, false, true, 0}}},  // 600 ms late: 298 over 302, where 1 ms would have made it 599
};

TEST(LiveGateTest, Cases) {
  for (const GateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    LiveGate gate;
    const Clock::time_point start = Clock::time_point(std::chrono::hours(5));
    const uint64_t pts0 = 90'000'000;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      SCOPED_TRACE("frame " + std::to_string(i));
      GateDecision d = gate.Admit(start + milliseconds(f.at_ms), pts0 + static_cast<uint64_t>(f.pts_ms) * 1000, f.key);
      EXPECT_EQ(d.admit, f.admit);
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(d.lag).count(), f.lag_ms);
    }
  }
}

// Timestamps from the network may be anything: a stream whose timeline
// jumps anywhere, however far, neither overflows the arithmetic (UBSan
// watches) nor stops playback for good. A jump forward makes frames early,
// which pass; a jump back makes them late, which are dropped until a key
// frame comes more than 3 s into the skip and becomes the new baseline.
TEST(LiveGateTest, AnyJumpOfTheTimelineIsPlayedThroughWithinFourSeconds) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t pts0 = 90'000'000;
  const uint64_t jumps[] = {0, 1, pts0 - 1'000'000, pts0 + 60'000'000, kMax / 2, uint64_t{1} << 63, kMax - 20'000'000};
  for (uint64_t jump : jumps) {
    SCOPED_TRACE("timeline jumps to " + std::to_string(jump));
    LiveGate gate;
    const Clock::time_point start = Clock::time_point(std::chrono::hours(5));
    constexpr int64_t kJumpMs = 2000;
    for (int64_t at_ms = 0; at_ms < 12'000; at_ms += 33) {
      const bool key = at_ms % 990 == 0;  // a key frame about every second
      const uint64_t pts = at_ms < kJumpMs ? pts0 + static_cast<uint64_t>(at_ms) * 1000
                                           : jump + static_cast<uint64_t>(at_ms - kJumpMs) * 1000;
      const GateDecision d = gate.Admit(start + milliseconds(at_ms), pts, key);
      if (at_ms < kJumpMs || at_ms >= kJumpMs + 4100) {
        EXPECT_TRUE(d.admit) << "frame at " << at_ms << " ms";
      }
      // A report is a lag, never negative, and within the span the gate
      // takes from any two timestamps (about 100 days).
      EXPECT_GE(d.lag.count(), 0) << "frame at " << at_ms << " ms";
      EXPECT_LE(d.lag, std::chrono::hours(24 * 102)) << "frame at " << at_ms << " ms";
    }
  }
}

}  // namespace
}  // namespace lv::node
