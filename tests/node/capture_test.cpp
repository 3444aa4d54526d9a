/*
 * Tests the choice of default inputs, their sort order, name cleaning, change watching and the
 * ticker that paces it. The table tests call the functions directly, while the watcher tests give
 * a Watcher a Capture double and count what reaches its callback or how often it lists. One
 * watcher test polls in real time from a second thread; the period tests step a FakeClock, so
 * their tick times are exact and nothing sleeps.
 */
#include "node/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"

namespace lv::node {
namespace {

Input Screen(std::string id, bool primary) { return {id, "screen", "螢幕 " + id, 1920, 1080, primary, false, "", "d"}; }
Input Camera(std::string id) { return {id, "camera", "Cam " + id, 0, 0, false, false, "", "d"}; }
// Takes loopback before primary, the reverse of the order in Input, so Audio("audio:2", false,
// true) is a primary microphone.
Input Audio(std::string id, bool loopback = false, bool primary = false) {
  return {id, "audio", "Mic " + id, 0, 0, primary, loopback, "", "d"};
}

// A dash stands for no pick, which lets the tables hold plain strings.
std::string IdOf(const std::optional<Input>& in) { return in ? in->id : "-"; }

TEST(PickDefaultsTest, Table) {
  // Of two screens the non-primary one wins in either order, and a lone primary screen still beats
  // a camera. Cameras fall back to the first in the list. For sound, a loopback input or a primary
  // one beats an ordinary microphone listed before it.
  struct Case {
    std::vector<Input> inputs;
    const char* video;
    const char* audio;
  } cases[] = {
      {{Screen("screen:1", true), Screen("screen:2", false)}, "screen:2", "-"},
      {{Screen("screen:2", false), Screen("screen:1", true)}, "screen:2", "-"},
      {{Screen("screen:1", true), Camera("camera:1")}, "screen:1", "-"},
      {{Camera("camera:2"), Camera("camera:1"), Audio("audio:1")}, "camera:2", "audio:1"},
      {{Audio("audio:1"), Audio("audio:system", true)}, "-", "audio:system"},
      {{Audio("audio:1"), Audio("audio:2", false, true)}, "-", "audio:2"},
      {{}, "-", "-"},
  };
  for (const Case& c : cases) {
    Defaults d = PickDefaults(c.inputs);
    EXPECT_EQ(IdOf(d.video), c.video);
    EXPECT_EQ(IdOf(d.audio), c.audio);
  }
}

TEST(SortTest, KindThenIdAsBytes) {
  std::vector<Input> inputs{Audio("audio:1"),           Camera("camera:1"),
                            Screen("screen:2", false),  Screen("screen:1", true),
                            Screen("screen:10", false), {"x:1", "weird", "", 0, 0, false, false, "", ""}};
  Sort(inputs);
  std::vector<std::string> ids;
  for (const Input& in : inputs) ids.push_back(in.id);
  // By bytes "screen:10" comes before "screen:2", since '1' is less than '2'. An unknown kind
  // lands after the screens and before the cameras.
  EXPECT_EQ(ids, (std::vector<std::string>{"screen:1", "screen:10", "screen:2", "x:1", "camera:1", "audio:1"}));
}

TEST(CleanNameTest, Table) {
  EXPECT_EQ(CleanName("  \"USB Camera\"  "), "USB Camera");
  EXPECT_EQ(CleanName("\"\"Mic \"Pro\" 2\"\""), "Mic \"Pro\" 2");
  // Stripping goes on through blanks and quotes in turn, so the blanks inside the quotes go too;
  // quotes within the name stay.
  EXPECT_EQ(CleanName(" \" spaced \" "), "spaced");
  EXPECT_EQ(CleanName("   "), "");
}

class FakeCapture : public Capture {
 public:
  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<Input>> List(const Context&) override {
    // Run lists on its own thread while the test reads the call count, so both take this lock.
    std::lock_guard lock(mu);
    ++calls;
    if (fail) return NewError("listing failed");
    return inputs;
  }
  std::vector<std::string> Notes() override { return {}; }

  std::mutex mu;
  std::vector<Input> inputs;
  bool fail = false;
  int calls = 0;
};

TEST(WatcherTest, ReportsOnlyChangesPeopleNotice) {
  FakeCapture cap;
  std::vector<std::vector<Input>> seen;
  Watcher watcher(&cap, [&](const std::vector<Input>& list) { seen.push_back(list); });

  watcher.Refresh(Context::Background());  // empty after empty: nothing new
  EXPECT_TRUE(seen.empty());

  cap.inputs = {Audio("audio:1"), Screen("screen:1", true)};
  watcher.Refresh(Context::Background());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0].id, "screen:1");  // stored sorted

  // A changed note or device updates nothing that is reported, so the callback stays quiet.
  cap.inputs[0].note = "slower method";
  cap.inputs[1].device = "other";
  watcher.Refresh(Context::Background());
  EXPECT_EQ(seen.size(), 1u);

  // A failed listing must neither report a change nor empty the stored list, which still has its
  // two inputs.
  cap.fail = true;
  watcher.Refresh(Context::Background());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(watcher.list().size(), 2u);

  cap.fail = false;
  cap.inputs[1].width = 1280;
  watcher.Refresh(Context::Background());
  EXPECT_EQ(seen.size(), 2u);

  cap.inputs.push_back(Camera("camera:1"));
  watcher.Refresh(Context::Background());
  EXPECT_EQ(seen.size(), 3u);

  // The fake's own vector keeps insertion order, so index 2 is the camera just added.
  cap.inputs[2].name = "Renamed";
  watcher.Refresh(Context::Background());
  EXPECT_EQ(seen.size(), 4u);
}

TEST(WatcherTest, RunPollsUntilCancelled) {
  FakeCapture cap;
  cap.inputs = {Screen("screen:1", true)};
  std::atomic<int> changes = 0;
  Watcher watcher(
      &cap, [&](const std::vector<Input>&) { ++changes; }, std::chrono::milliseconds(5));
  CancelSource source;
  std::thread runner([&] { watcher.Run(source.context()); });
  // Waits at most 400 rounds of 5 ms for three listings, so a stalled watcher fails the test
  // instead of hanging it.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(cap.mu);
      if (cap.calls >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Run returns on cancellation, so joining first would block.
  source.Cancel();
  runner.join();
  EXPECT_GE(cap.calls, 3);
  // The same list comes back on every poll, so just the first one counts as a change.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace lv::node

namespace lv::node {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, KeepsItsPeriodWhateverEachPassTakes) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> passes;  // the work after each tick
    std::vector<Clock::duration> want;    // times of the ticks from the start
  } cases[] = {
      {"quick passes", {100ms, 100ms, 100ms, 100ms}, {2s, 4s, 6s, 8s}},
      {"slow passes", {1500ms, 1900ms, 1500ms, 1500ms}, {2s, 4s, 6s, 8s}},
      // An overrun gets one tick at once; the missed one is dropped and the
      // schedule keeps its phase.
      {"an overrun", {100ms, 3s, 100ms, 100ms, 100ms}, {2s, 4s, 7s, 8s, 10s}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Ticker ticker(2s, clock.Loop());
    std::vector<Clock::duration> ticks;
    while (ticks.size() < c.want.size() && ticker.Wait(Context::Background())) {
      ticks.push_back(clock.Elapsed());
      // The tick is already stored, hence the minus one. In the overrun row, 3s of work after the
      // tick at 4s puts the next tick at 7s and the one after at 8s, not 9s.
      clock.Advance(c.passes[ticks.size() - 1]);
    }
    EXPECT_EQ(ticks, c.want) << c.name;
  }
}

// A listing that takes most of the interval must not stretch the period.
TEST(WatcherTest, SlowListingKeepsThePeriod) {
  FakeClock clock;
  CancelSource stop;
  class SlowCapture final : public Capture {
   public:
    SlowCapture(FakeClock& clock, CancelSource& stop) : clock_(clock), stop_(stop) {}
    Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override {
      return std::vector<std::string>{};
    }
    Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
      return std::vector<std::string>{};
    }
    Result<std::vector<Input>> List(const Context&) override {
      // Recorded before the clock moves, so this is the start of the listing, not its end.
      starts.push_back(clock_.Elapsed());
      clock_.Advance(1500ms);
      // Run executes on this same thread, so the fifth listing itself has to end the loop.
      if (starts.size() == 5) stop_.Cancel();
      return std::vector<Input>{};
    }
    std::vector<std::string> Notes() override { return {}; }
    std::vector<Clock::duration> starts;

   private:
    FakeClock& clock_;
    CancelSource& stop_;
  } cap(clock, stop);
  Watcher watcher(&cap, nullptr, 2s, clock.Loop());
  watcher.Run(stop.context());
  // The first listing starts at once; each later one waits the 500ms left of the period. Counting
  // the interval from the end of a listing would give 3.5s for the second.
  EXPECT_EQ(cap.starts, (std::vector<Clock::duration>{0s, 2s, 4s, 6s, 8s}));
}

}  // namespace
}  // namespace lv::node
