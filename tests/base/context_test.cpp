/*
 * Tests cancellation and deadlines of Context and CancelSource: callbacks, inheritance from parent
 * to child, and use from several threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/support.h"

namespace lv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelRunsCallbacksOnceAndReportsWhy) {
  CancelSource source;
  std::atomic<int> calls = 0;
  auto registration = source.context().OnCancel([&] { ++calls; });
  EXPECT_FALSE(source.context().Done());
  EXPECT_OK(source.context().Err());
  source.Cancel();
  // The repeated Cancel must not run the callback again, so the count stays at 1.
  source.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(source.context().Err(), kErrCanceled);
  // Registering on a finished context runs at once.
  auto late = source.context().OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, DeadlineFiresAndChildFollowsParent) {
  CancelSource parent(Context::Background(), 30ms);
  CancelSource child(parent.context());
  // Asks for 10s under a parent with 30ms, so the parent's earlier deadline has to win.
  CancelSource later_child(parent.context(), 10s);
  EXPECT_TRUE(child.context().WaitFor(5s));
  EXPECT_EQ(parent.context().Err(), kErrDeadlineExceeded);
  EXPECT_EQ(child.context().Err(), kErrDeadlineExceeded);
  // A child asking for a later deadline inherits the parent's.
  EXPECT_EQ(later_child.context().Deadline(), parent.context().Deadline());
}

TEST(ContextTest, DestroyingSourceCancelsAndUnregisteredCallbackNeverRuns) {
  std::optional<Context> kept;
  bool ran = false;
  {
    CancelSource source;
    kept = source.context();
    auto registration = source.context().OnCancel([&] { ran = true; });
    // Unregisters before the source is destroyed at the end of the scope, which cancels the
    // context and would otherwise run the callback.
    registration.Reset();
  }
  EXPECT_TRUE(kept->Done());
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelWakesWaiterOnAnotherThread) {
  CancelSource source;
  std::thread waiter([ctx = source.context()] { ctx.Wait(); });
  // Makes it likely that the waiter is already blocked; the test also passes if Cancel comes
  // first.
  std::this_thread::sleep_for(5ms);
  source.Cancel();
  waiter.join();
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

TEST(ContextTest, CancelFromSeveralThreadsAtOnce) {
  CancelSource parent;
  for (int round = 0; round < 50; ++round) {
    CancelSource source(parent.context());
    std::thread other([&] { source.Cancel(); });
    // Races with the other thread's Cancel on the same source.
    source.Cancel();
    other.join();
    EXPECT_EQ(source.context().Err(), kErrCanceled);
  }
  // Cancellation must not travel from child to parent.
  EXPECT_FALSE(parent.context().Done());
}

}  // namespace
}  // namespace lv
