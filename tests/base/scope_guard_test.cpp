#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace lv {
namespace {

// Runs the clean-up on every return but the one that dismisses it.
Error Steps(int fail_at, int& cleaned) {
  ScopeGuard clean = [&] { ++cleaned; };
  for (int step = 0; step < 3; ++step) {
    if (step == fail_at) return Errorf("step %d", step);
  }
  clean.Dismiss();
  return Error();
}

TEST(ScopeGuardTest, RunsOnEveryPathOutUnlessDismissed) {
  for (int fail_at = 0; fail_at < 3; ++fail_at) {
    int cleaned = 0;
    EXPECT_TRUE(Steps(fail_at, cleaned));
    EXPECT_EQ(cleaned, 1) << fail_at;
  }
  int cleaned = 0;
  EXPECT_FALSE(Steps(-1, cleaned));
  EXPECT_EQ(cleaned, 0);
}

}  // namespace
}  // namespace lv
