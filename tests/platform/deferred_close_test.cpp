// The shared ownership of a handle that any thread may close: the handle
// outlives every call using it, and a close wakes those calls.
#include "platform/deferred_close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/unique_resource.h"

namespace lv::platform {
namespace {

// A stand-in resource: each value is a slot of g_closes, which counts its
// closes.
std::atomic<int> g_closes[8];

struct FakeTraits {
  using Value = int;
  static int Invalid() { return -1; }
  static bool Valid(int value) { return value >= 0; }
  static void Close(int value) { ++g_closes[value]; }
};
using FakeHandle = UniqueResource<FakeTraits>;

class DeferredCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::atomic<int>& count : g_closes) count = 0;
  }
};

TEST_F(DeferredCloseTest, UniqueResourceClosesOnceOnEveryPath) {
  { FakeHandle owned(1); }
  EXPECT_EQ(g_closes[1], 1);
  FakeHandle moved_from(2);
  FakeHandle moved_to(std::move(moved_from));
  EXPECT_FALSE(moved_from.valid());
  moved_to.Reset(3);
  EXPECT_EQ(g_closes[2], 1);
  const int released = moved_to.Release();
  EXPECT_EQ(released, 3);
  EXPECT_FALSE(moved_to.valid());
  FakeHandle invalid(-7);
  EXPECT_FALSE(invalid.valid());
  EXPECT_EQ(g_closes[3], 0);  // released, not closed
}

TEST_F(DeferredCloseTest, IdleHandleIsReleasedAtOnce) {
  DeferredClose<FakeHandle> shared{FakeHandle(4)};
  int woken = 0;
  EXPECT_TRUE(shared.Close([&] { ++woken; }));
  EXPECT_EQ(woken, 0);  // nobody to wake
  EXPECT_EQ(g_closes[4], 1);
  EXPECT_TRUE(shared.closed());
  EXPECT_FALSE(shared.Close());
  DeferredClose<FakeHandle>::Use late(shared);
  EXPECT_FALSE(late);
  EXPECT_EQ(g_closes[4], 1);
}

// A call blocked on the handle in another thread: the close wakes it, and
// the handle goes only when that call has left.
TEST_F(DeferredCloseTest, BusyHandleOutlivesItsLastCall) {
  DeferredClose<FakeHandle> shared{FakeHandle(5)};
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, woken = false;
  int seen_during_call = -1;
  std::thread call([&] {
    DeferredClose<FakeHandle>::Use use(shared);
    ASSERT_TRUE(use);
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return woken; });
    seen_during_call = g_closes[5];
    EXPECT_EQ(use.get(), 5);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  EXPECT_TRUE(shared.Close([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }));
  call.join();
  EXPECT_EQ(seen_during_call, 0);  // still open while the call ran
  EXPECT_EQ(g_closes[5], 1);       // released by the call as it left
}

TEST_F(DeferredCloseTest, ClosedOnceWhateverTheRace) {
  for (int round = 0; round < 50; ++round) {
    g_closes[6] = 0;
    auto shared = std::make_unique<DeferredClose<FakeHandle>>(FakeHandle(6));
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          DeferredClose<FakeHandle>::Use use(*shared);
        } else if (shared->Close()) {
          ++wins;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    shared.reset();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(g_closes[6], 1);
  }
}

}  // namespace
}  // namespace lv::platform
