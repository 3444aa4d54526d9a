// The launcher while its tray runs and right after it: the actions, the
// client's hub search and the watchdog that follows a hub, and the end of
// the tray run that starts a replacement. The launcher's environment is
// faked; desktop.json, the stop marker and desktop.pid are real files in a
// temporary folder. Also run under ThreadSanitizer.
#include "desktop/tray_actions.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/edition.h"
#include "desktop/instance_files.h"
#include "desktop/process_identity.h"
#include "desktop/settings.h"
#include "managed_fixture.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "support/fake_clock.h"
#include "support/support.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;

constexpr std::string_view kOldHub = "10.0.0.5:39100";
constexpr std::string_view kNewHub = "10.0.0.9:39100";
// Short enough that loops on the real clock get through many ticks quickly; the schedule test
// passes its own interval and a fake clock instead.
constexpr Clock::duration kTick = 1ms;

// Returns an optional that is always set, so the result goes straight into a script or the address
// map, where nullopt stands for a hub that does not answer. The version is this build's own, so
// the answers in these tests differ by name only.
std::optional<HubInfo> Hub(std::string name) {
  HubInfo info;
  info.version = std::string(kVersion);
  info.hub_name = std::move(name);
  return info;
}

// One blank goes between words: {"-data-dir", "/data"} becomes "-data-dir /data". The blank
// depends on whether text is still empty, so an empty first word leaves no trace, while an empty
// later word shows as a trailing or doubled blank.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// What happened, in order, from any thread.
class Events {
 public:
  // Called from the test thread and from threads running actions or the watchdog, hence the lock.
  // The recorded order is the order in which the callers got it.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Hands out a copy made under the lock, so a test can search or iterate over it while a watchdog
  // thread goes on adding events.
  std::vector<std::string> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Matches by prefix, so "stop" counts both "stop hub" and "stop node", and "prompt " also counts
  // "prompt closed". Use Has for a whole event.
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(events_, [&](const std::string& e) { return e.starts_with(prefix); });
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Answers in turn; the last one repeats (nothing when there is none).
template <class T>
class Script {
 public:
  // Replaces whatever is left of an earlier script. Set it before the thread that draws from it
  // starts, or that thread may already have used up defaults.
  void Set(std::vector<T> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  // With {fail, Hub} the first call returns fail and drops it, and each later call returns Hub,
  // because the last element is not erased. An empty script gives T(): nullopt for a hub, meaning
  // no answer, or an empty address list for a search.
  T Next() {
    std::lock_guard lock(mu_);
    if (answers_.empty()) return T();
    T answer = answers_.front();
    if (answers_.size() > 1) answers_.erase(answers_.begin());
    return answer;
  }

 private:
  std::mutex mu_;
  std::vector<T> answers_;
};

// A client launcher whose tray runs with the remote hub kOldHub.
struct TrayFixture {
  // The first member, so it is destroyed last: the folder is still there while the other members
  // go.
  lv::testing::TempDir dir;
  Events events;
  DesktopCoordination c;
  LauncherEnvironment env;
  // Has to stand after c and env, which its initializer uses, since members are built in the order
  // of their declaration. Data folder and hub choice are filled in by the constructor.
  TrayRun run{c, env, Options{}, HubChoice{}, [this] { events.Add("quit"); }};

  // The old hub's answers, and each search's addresses; the found hubs'
  // answers by address.
  Script<std::optional<HubInfo>> old_hub;
  Script<std::vector<std::string>> searches;
  // Read without a lock by probe_hub, so a test fills it before it starts the search or the
  // watchdog. An address that is not in it does not answer.
  std::map<std::string, std::optional<HubInfo>> others;
  // Unset stands for a cancelled prompt, which is a different value from an empty answer.
  std::optional<std::string> prompt_answer;
  bool prompt_until_quit = false;  // the prompt stays open until the launcher ends
  // A default Error means success; a test assigns NewError(...) to make the stop of that program
  // fail.
  Error hub_stop_error;
  Error node_stop_error;
  // Runs inside each faked stop, after its event is recorded and before its result is returned, so
  // a full stop calls it twice: for the hub and for the node. It lets a test change the folder in
  // the middle of a stop.
  std::function<void()> while_stopping;
  Error replacement_error;

  // Wires the faked environment. The lambdas keep `this`, so a fixture must stay where it was
  // built and not be copied or moved. A test may replace a single env function afterwards; the
  // events which that function recorded are then missing.
  TrayFixture() {
    run.options.data_dir = dir.path();
    // With the third field false, the end of the run asks for no hub health; the test that sets it
    // to true expects a "healthy?" event after the stops.
    run.choice = HubChoice{std::string(kOldHub), "http://10.0.0.5:39100/", false, false};
    // Runs the operation at once and passes its error on. It excludes nobody, so "own" proves only
    // that the stops were asked for through this function.
    env.with_managed_stop_ownership = [this](const std::function<Error()>& op) {
      events.Add("own");
      return op();
    };
    // The folder check also guards the order of steps: the "save" failure case uses another data
    // folder, so a stop reached after the failed save would fail here.
    env.stop_managed_one = [this](std::string_view data_dir, std::string_view name) {
      EXPECT_EQ(data_dir, dir.path());
      events.Add("stop " + std::string(name));
      if (while_stopping) while_stopping();
      return name == "hub" ? hub_stop_error : node_stop_error;
    };
    // Answers that the hub is gone, so the end of a run that has to see its own hub go down can
    // carry on after a single question.
    env.hub_healthy = [this](const Context&, std::string_view base_url) {
      events.Add("healthy? " + std::string(base_url));
      return false;
    };
    // The old address draws the next scripted answer at each probe, whoever asks, so a probe made
    // during a search uses up an answer too. The other addresses give the same answer each time.
    env.probe_hub = [this](const Context&, std::string_view addr) -> std::optional<HubInfo> {
      events.Add("probe " + std::string(addr));
      if (addr == kOldHub) return old_hub.Next();
      auto it = others.find(std::string(addr));
      return it == others.end() ? std::nullopt : it->second;
    };
    // An empty success, not an error. Together with the empty local_ipv4 it leaves
    // fallback_hub_addresses as the one source of candidates, which the test scripts through
    // `searches`.
    env.discover_hubs = [](const Context&, Clock::duration, int) -> Result<std::vector<discovery::Candidate>> {
      return std::vector<discovery::Candidate>();
    };
    env.local_ipv4 = [] { return std::vector<net::IpAddress>(); };
    // One "search" event per call, so counting them counts the search rounds.
    env.fallback_hub_addresses = [this](const std::set<std::string>&, const std::vector<net::IpAddress>&) {
      events.Add("search");
      return searches.Next();
    };
    env.notify = [this](std::string_view title, std::string_view text) {
      events.Add("notify " + std::string(title) + ": " + std::string(text));
    };
    env.show_message = [this](std::string_view title, std::string_view text) {
      events.Add("message " + std::string(title) + ": " + std::string(text));
    };
    env.open_console = [this](std::string_view url) {
      events.Add("open " + std::string(url));
      return Error();
    };
    // Records the address offered as the current one. When told to stay open it blocks until the
    // context it was given is cancelled, and even then returns prompt_answer, so a test can see
    // whether a late answer is ignored.
    env.prompt_hub = [this](const Context& ctx, std::string_view current) {
      events.Add("prompt " + std::string(current));
      if (prompt_until_quit) {
        ctx.Wait();
        events.Add("prompt closed");
      }
      return prompt_answer;
    };
    // Starts nothing. It records the argument list that ReplacementArgs builds, then returns the
    // scripted error.
    env.start_replacement = [this](std::string_view data_dir, std::string_view rejoin) {
      events.Add("replacement " + JoinWords(ReplacementArgs(data_dir, rejoin)));
      return replacement_error;
    };
  }

  // Runs the real end of the tray run with both callbacks recorded, so their place among the stops
  // and the replacement shows in the events.
  TrayRunEnd Finish() {
    return FinishTrayRun(
        run, [this] { events.Add("close-control"); },
        [this](const Error& err) { events.Add("fail " + err.message()); });
  }

  // The event expected from start_replacement. Both sides use ReplacementArgs, so a wrong argument
  // list would not show here; ReplacementTest checks the lists word for word.
  std::string Replacement(std::string_view rejoin = "") const {
    return "replacement " + JoinWords(ReplacementArgs(dir.path(), rejoin));
  }

  // Returns "(none)" when desktop.json cannot be read, which is how tests check that nothing was
  // saved. It looks in the fixture's folder even when a test has moved run.options.data_dir
  // elsewhere.
  std::string SavedConfig() const {
    Result<std::string> text = fs::ReadFile(dir.Join("desktop.json"));
    return text.ok() ? *text : "(none)";
  }
};

// Compares the whole event, unlike Events::Count, which accepts a prefix.
bool Has(const std::vector<std::string>& events, std::string_view event) {
  return std::ranges::find(events, event) != events.end();
}

// The index of `event` in `events` (events.size() when absent).
size_t IndexOf(const std::vector<std::string>& events, std::string_view event) {
  return static_cast<size_t>(std::ranges::find(events, event) - events.begin());
}

// The edition is shared by the whole test process. The destructor goes back to the default edition
// and not to the one before, so scopes must not be nested.
class EditionScope {
 public:
  explicit EditionScope(std::string_view edition) { SetEdition(edition); }
  ~EditionScope() { SetEdition(kDefaultEdition); }
};

// ---- the actions ----------------------------------------------------------

TEST(TrayActionsTest, OpenShowsTheConsoleOfTheEditionAndNothingWhileSearching) {
  // The client opens local.html below the console address, with trailing slashes trimmed first:
  // ".../39100//" gives ".../39100/local.html". The controller opens its console address as it is.
  // An empty console means no hub yet, and the action then records no event at all.
  struct Case {
    std::string_view edition;
    std::string_view console;
    std::string_view opened;  // "" for nothing
  };
  const Case cases[] = {
      {kEditionClient, "http://10.0.0.5:39100/", "http://10.0.0.5:39100/local.html"},
      {kEditionClient, "http://10.0.0.5:39100//", "http://10.0.0.5:39100/local.html"},
      {kEditionClient, "", ""},
      {kEditionController, "http://127.0.0.1:39100/", "http://127.0.0.1:39100/"},
      {kEditionController, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.edition) + " " + std::string(tc.console));
    // Lives for one pass of the loop, so each case starts from the default edition again.
    EditionScope edition(tc.edition);
    EXPECT_EQ(ConsoleOpenURL(tc.console), tc.opened);
    TrayFixture f;
    f.run.choice.console = std::string(tc.console);
    HandleTrayAction(f.run, Action::kOpen);
    const std::vector<std::string> expected =
        tc.opened.empty() ? std::vector<std::string>() : std::vector<std::string>{"open " + std::string(tc.opened)};
    EXPECT_EQ(f.events.All(), expected);
  }
}

TEST(TrayActionsTest, SwitchHubRestartsWithTheNormalisedAnswerAndSavesOnlyAtTheEnd) {
  TrayFixture f;
  ASSERT_OK(WriteDesktopConfig(f.dir.path(), "", "192.168.1.20"));
  const std::string before = f.SavedConfig();
  f.prompt_answer = "10.0.0.7";
  HandleTrayAction(f.run, Action::kSwitchHub);

  EXPECT_EQ(f.events.All(), (std::vector<std::string>{"prompt 10.0.0.5:39100", "quit"}));
  EXPECT_EQ(f.c.lifecycle.Result().restart, "10.0.0.7:39100");
  EXPECT_EQ(f.SavedConfig(), before);

  const TrayRunEnd end = f.Finish();
  EXPECT_EQ(f.SavedConfig(), EncodeDesktopConfig({"10.0.0.7:39100", "192.168.1.20"}));
  // The replacement gets no -rejoin argument here, as it finds the new hub in the saved file.
  EXPECT_EQ(f.events.All(), (std::vector<std::string>{"prompt 10.0.0.5:39100", "quit", "own", "stop hub", "stop node",
                                                      "close-control", f.Replacement()}));
  EXPECT_TRUE(end.pid_released);
}

TEST(TrayActionsTest, SwitchHubShowsTheSettingOverTheChoiceAndAnEmptyAnswerChangesNothing) {
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   ")}) {
    SCOPED_TRACE(answer.value_or("(cancelled)"));
    TrayFixture f;
    f.run.options.hub = "10.0.0.6:39100";
    f.prompt_answer = answer;
    HandleTrayAction(f.run, Action::kSwitchHub);
    EXPECT_EQ(f.events.All(), std::vector<std::string>{"prompt 10.0.0.6:39100"});
    EXPECT_FALSE(f.c.lifecycle.Result().restart);
    f.Finish();
    EXPECT_EQ(f.events.Count("stop"), 0u);
    EXPECT_EQ(f.SavedConfig(), "(none)");
  }
}

TEST(TrayActionsTest, ResumeSearchSavesNoHubKeepsTheAdvertiseAndRestartsWithoutRejoin) {
  TrayFixture f;
  ASSERT_OK(WriteDesktopConfig(f.dir.path(), "10.0.0.5:39100", "192.168.1.20"));
  HandleTrayAction(f.run, Action::kResumeSearch);
  // An empty string is a restart without a hub, so the next launcher searches. No restart at all
  // would be an unset value, which is what the other tests check with EXPECT_FALSE.
  EXPECT_EQ(f.c.lifecycle.Result().restart, "");
  EXPECT_EQ(f.events.All(), std::vector<std::string>{"quit"});

  f.Finish();
  EXPECT_EQ(f.SavedConfig(), EncodeDesktopConfig({"", "192.168.1.20"}));
  // An empty hub is left out of the file as a key, not written as "".
  EXPECT_EQ(f.SavedConfig().find("\"hub\""), std::string::npos);
  EXPECT_TRUE(Has(f.events.All(), "stop hub"));
  EXPECT_TRUE(Has(f.events.All(), "stop node"));
  EXPECT_TRUE(Has(f.events.All(), f.Replacement()));
}

// The address comes from desktop.json, not from the running choice, which is still 10.0.0.5. No
// prompt is shown.
TEST(TrayActionsTest, ReloadRestartsWithTheHubAnotherLauncherSaved) {
  TrayFixture f;
  ASSERT_OK(WriteDesktopConfig(f.dir.path(), "10.0.0.8:39100", ""));
  HandleTrayAction(f.run, Action::kReload);
  EXPECT_EQ(f.c.lifecycle.Result().restart, "10.0.0.8:39100");
  EXPECT_EQ(f.events.All(), std::vector<std::string>{"quit"});
}

TEST(TrayActionsTest, AnUnknownActionDoesNothing) {
  TrayFixture f;
  HandleTrayAction(f.run, Action::kNone);
  HandleTrayAction(f.run, static_cast<Action>(99));
  EXPECT_TRUE(f.events.All().empty());
  EXPECT_FALSE(f.c.lifecycle.Result().restart);
}

// The quit comes last, once both programs have been stopped. The stop is also left on disk as a
// marker, which other parts of the launcher test before they commit a restart.
TEST(TrayActionsTest, StopWritesTheMarkerStopsTheProgramsAndQuitsOnce) {
  TrayFixture f;
  HandleTrayAction(f.run, Action::kStop);
  EXPECT_EQ(f.events.All(), (std::vector<std::string>{"own", "stop hub", "stop node", "quit"}));
  ASSIGN_OR_FAIL(bool marker, DesktopStopRequested(f.dir.path()));
  EXPECT_TRUE(marker);
  EXPECT_TRUE(f.c.lifecycle.Result().stopped);

  // Done: a second stop and a restart are refused, and the end of the run
  // starts nothing.
  HandleTrayAction(f.run, Action::kStop);
  HandleTrayAction(f.run, Action::kResumeSearch);
  EXPECT_EQ(f.events.Count("quit"), 1u);
  EXPECT_FALSE(f.c.lifecycle.Result().restart);
  f.Finish();
  EXPECT_EQ(f.events.Count("replacement"), 0u);
}

// A failed stop must leave the lifecycle open: the launcher stays up without a quit, and the same
// action, given again once the node can be stopped, completes.
TEST(TrayActionsTest, AFailedStopIsLoggedAndNotifiedAndCanBeRepeated) {
  LogCapture logs;
  TrayFixture f;
  f.node_stop_error = NewError("node refused");
  HandleTrayAction(f.run, Action::kStop);
  EXPECT_TRUE(logs.Contains("無法準備停止 Lumenvale：停止 Lumenvale 受管行程：node refused"));
  EXPECT_TRUE(Has(f.events.All(), "notify Lumenvale 無法停止: 停止 Lumenvale 受管行程：node refused"));
  EXPECT_EQ(f.events.Count("quit"), 0u);
  EXPECT_FALSE(f.c.lifecycle.Result().stopped);

  f.node_stop_error = Error();
  HandleTrayAction(f.run, Action::kStop);
  EXPECT_EQ(f.events.Count("quit"), 1u);
  EXPECT_TRUE(f.c.lifecycle.Result().stopped);
}

// However the threads meet, a stop wins: no replacement ever starts.
TEST(TrayActionsTest, AStopRacingRestartsAlwaysWins) {
  // Each round uses a new fixture and so gives the threads another chance to meet in a different
  // order. Both orders are fine: a restart committed before the stop is still dropped by Finish,
  // and one that comes later is refused.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    TrayFixture f;
    f.prompt_answer = "10.0.0.7";
    std::thread stop([&] { HandleTrayAction(f.run, Action::kStop); });
    std::thread resume([&] { HandleTrayAction(f.run, Action::kResumeSearch); });
    std::thread switch_hub([&] { HandleTrayAction(f.run, Action::kSwitchHub); });
    // All three actions have to be over before the result is read, or a late restart could still
    // slip in after the checks.
    stop.join();
    resume.join();
    switch_hub.join();
    EXPECT_TRUE(f.c.lifecycle.Result().stopped);
    const TrayRunEnd end = f.Finish();
    EXPECT_FALSE(end.pid_released);
    EXPECT_EQ(f.events.Count("replacement"), 0u);
    EXPECT_EQ(f.events.Count("close-control"), 0u);
    // Holds even when a restart got in first, because saving waits for the end of the run.
    EXPECT_EQ(f.SavedConfig(), "(none)");
  }
}

// ---- the hub search -------------------------------------------------------

TEST(HubSearchTaskTest, SearchesEachTickAndCommitsARestartOnceItFindsAHub) {
  LogCapture logs;
  TrayFixture f;
  // Ticks 1 and 2 find nothing and tick 3 finds the hub, which makes exactly three searches. The
  // task then returns although quit was never cancelled.
  f.searches.Set({{}, {}, {std::string(kNewHub)}});
  f.others[std::string(kNewHub)] = Hub("教室A");
  CancelSource quit;
  RunHubSearch(f.run, quit.context(), kTick);  // ends by itself

  EXPECT_EQ(f.events.Count("search"), 3u);
  EXPECT_TRUE(logs.Contains("被控版：找到中控電腦，重新啟動以接上"));
  // The restart carries neither a hub to save nor an address to rejoin; the replacement makes its
  // own search.
  EXPECT_EQ(f.c.lifecycle.Result().restart, "");
  EXPECT_EQ(f.c.lifecycle.RejoinAddr(), "");
  EXPECT_EQ(f.events.Count("quit"), 1u);
}

// The hub is found and logged, but the marker on disk overrules the restart. The task still ends
// by itself, as nothing here cancels quit.
TEST(HubSearchTaskTest, AHubFoundWhileTheStopMarkerExistsEndsTheTaskWithoutRestart) {
  LogCapture logs;
  TrayFixture f;
  ASSERT_OK(WriteDesktopStopRequest(f.dir.path()));
  f.searches.Set({{std::string(kNewHub)}});
  f.others[std::string(kNewHub)] = Hub("教室A");
  CancelSource quit;
  RunHubSearch(f.run, quit.context(), kTick);

  EXPECT_TRUE(logs.Contains("被控版：找到中控電腦，重新啟動以接上"));
  EXPECT_FALSE(f.c.lifecycle.Result().restart);
  EXPECT_EQ(f.events.Count("quit"), 0u);
}

// Both loops run with their default periods here, and the cancel has to wake them from that wait,
// or the joins would hold the test up. The empty event list shows that neither reached a first
// tick.
TEST(HubSearchTaskTest, BothTasksEndPromptlyOnTheQuit) {
  TrayFixture f;
  CancelSource quit;
  std::thread search([&] { RunHubSearch(f.run, quit.context()); });
  std::thread watchdog([&] { RunFollowedHubWatchdog(f.run, quit.context(), std::string(kOldHub), "教室A"); });
  quit.Cancel();
  search.join();
  watchdog.join();
  EXPECT_TRUE(f.events.All().empty());
}

// A slow search or probe does not stretch the period: both loops keep the
// schedule they started with.
TEST(HubSearchTaskTest, BothLoopsKeepTheirScheduleHoweverLongTheirWorkTakes) {
  constexpr Clock::duration kInterval = 10s;
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog ? "watchdog" : "search");
    TrayFixture f;
    FakeClock clock;
    CancelSource quit;
    std::vector<Clock::duration> worked_at;
    // Notes when the work began and then lets it take 7 of the 10 seconds. The third call cancels
    // quit, which is what ends the loop.
    auto work = [&] {
      worked_at.push_back(clock.Elapsed());
      clock.Advance(7s);
      if (worked_at.size() == 3) quit.Cancel();
    };
    if (watchdog) {
      f.env.probe_hub = [&](const Context&, std::string_view) -> std::optional<HubInfo> {
        work();
        // The expected name, so the probe counts as healthy and the watchdog does no search of its
        // own that would add to the times.
        return Hub("教室A");
      };
      RunFollowedHubWatchdog(f.run, quit.context(), std::string(kOldHub), "教室A", kInterval, clock.Loop());
    } else {
      f.env.fallback_hub_addresses = [&](const std::set<std::string>&, const std::vector<net::IpAddress>&) {
        work();
        return std::vector<std::string>();
      };
      RunHubSearch(f.run, quit.context(), kInterval, clock.Loop());
    }
    // Work from 10 s to 17 s leaves a wait of 3 s until 20 s. A loop that waited a full interval
    // after its work would give 10, 27 and 44 s instead.
    EXPECT_EQ(worked_at, (std::vector<Clock::duration>{10s, 20s, 30s}));
  }
}

// A search that ends after the quit finds only that the tray's run is over.
TEST(HubSearchTaskTest, AHubFoundAfterTheQuitRestartsNothing) {
  for (bool watchdog : {false, true}) {
    SCOPED_TRACE(watchdog ? "watchdog" : "search");
    TrayFixture f;
    CancelSource quit;
    // Cancels in the middle of the search and still returns a hub, so the result arrives when the
    // run is already over. Both loops have to look at quit again before they commit a restart.
    f.env.fallback_hub_addresses = [&](const std::set<std::string>&, const std::vector<net::IpAddress>&) {
      quit.Cancel();
      return std::vector<std::string>{std::string(kNewHub)};
    };
    f.others[std::string(kNewHub)] = Hub("教室A");
    if (watchdog) {
      // Never answers: the third tick searches.
      RunFollowedHubWatchdog(f.run, quit.context(), std::string(kOldHub), "教室A", kTick);
    } else {
      RunHubSearch(f.run, quit.context(), kTick);
    }
    EXPECT_FALSE(f.c.lifecycle.Result().restart);
    EXPECT_EQ(f.events.Count("quit"), 0u);
  }
}

// ---- the watchdog ---------------------------------------------------------

TEST(WatchdogTest, AHealthyProbeResetsTheCountAndTheHubIsFollowedUnderItsName) {
  LogCapture logs;
  TrayFixture f;
  const std::optional<HubInfo> fail;
  // Ticks 1-2 fail, 3 answers, 4-6 fail: the first search at tick 6 finds
  // nothing; at tick 7 another hub answers at the old address, and the
  // search finds only that address; at tick 8 the hub is found elsewhere.
  f.old_hub.Set({fail, fail, Hub("教室A"), fail, fail, fail, Hub("別台"), Hub("別台"), fail});
  f.searches.Set({{}, {std::string(kOldHub)}, {std::string(kNewHub)}});
  f.others[std::string(kNewHub)] = Hub("教室A");
  CancelSource quit;
  RunFollowedHubWatchdog(f.run, quit.context(), std::string(kOldHub), "教室A", kTick);  // ends by itself

  const std::vector<std::string> events = f.events.All();
  const size_t first_search = IndexOf(events, "search");
  ASSERT_LT(first_search, events.size());
  // Three failed probes in a row lead to a search. The answer at tick 3 starts the count again, so
  // the failures at ticks 4 to 6 bring it, after six probes. Without the reset, ticks 1, 2 and 4
  // would do, and only four probes would come before it.
  EXPECT_EQ(std::count(events.begin(), events.begin() + static_cast<ptrdiff_t>(first_search),
                       "probe " + std::string(kOldHub)),
            6);
  EXPECT_EQ(f.events.Count("search"), 3u);
  EXPECT_TRUE(logs.Contains("被控版：總機 10.0.0.5:39100 連不上，在 10.0.0.9:39100 找到它，重新啟動以接上"));
  // Another hub at the old address is not reported as one found elsewhere.
  EXPECT_FALSE(logs.Contains("不轉過去"));
  // The saved hub stays empty and the new address travels only as the rejoin address, so following
  // a hub that moved does not turn it into a fixed setting.
  EXPECT_EQ(f.c.lifecycle.Result().restart, "");
  EXPECT_EQ(f.c.lifecycle.RejoinAddr(), kNewHub);
  EXPECT_EQ(f.events.Count("quit"), 1u);

  // The replacement rejoins the new address; the saved hub stays empty.
  f.Finish();
  EXPECT_EQ(f.SavedConfig(), EncodeDesktopConfig({"", ""}));
  EXPECT_TRUE(Has(f.events.All(), f.Replacement(kNewHub)));
}

// Runs the watchdog until `enough` holds, then ends it through the quit.
void RunWatchdogUntil(TrayFixture& f, std::string expected_name, const std::function<bool()>& enough);

// While the followed hub is away, every search finds the same other hubs:
// the user is told once, and again only after the hub came back and went
// away once more.
TEST(WatchdogTest, OtherHubsAreToldOncePerAbsence) {
  TrayFixture f;
  const std::optional<HubInfo> fail;
  const std::string third = "10.0.0.11:39100";
  // Away for six ticks (a search at the sixth), back, then away for good.
  f.old_hub.Set({fail, fail, fail, fail, fail, fail, Hub("教室A"), fail});
  f.searches.Set({{std::string(kNewHub), third}});
  f.others[std::string(kNewHub)] = Hub("別台");
  f.others[third] = Hub("另一台");
  // The third failure in a row searches, and so does each failing tick after it: ticks 3 to 6 make
  // four searches, tick 7 answers, and ticks 10 and 11 make the fifth and sixth. Waiting for the
  // sixth means that the fifth, which tells the user again, has been dealt with completely.
  RunWatchdogUntil(f, "教室A", [&] { return f.events.Count("search") >= 6; });
  const std::vector<std::string> events = f.events.All();
  const auto told = std::count_if(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("notify Lumenvale 偵測到多個中控台");
  });
  EXPECT_EQ(told, 2) << JoinWords(events);
  EXPECT_FALSE(f.c.lifecycle.Result().restart);
}

// Runs the watchdog until `enough` holds, then ends it through the quit.
void RunWatchdogUntil(TrayFixture& f, std::string expected_name, const std::function<bool()>& enough) {
  CancelSource quit;
  std::thread watchdog(
      [&] { RunFollowedHubWatchdog(f.run, quit.context(), std::string(kOldHub), expected_name, kTick); });
  // EXPECT and not ASSERT: on a timeout the cancel and the join below must still happen, since
  // destroying a std::thread that was not joined ends the whole test program.
  EXPECT_TRUE(WaitUntil(enough));
  quit.Cancel();
  watchdog.join();
}

TEST(WatchdogTest, AHubUnderAnotherNameIsNeverFollowed) {
  LogCapture logs;
  TrayFixture f;
  f.searches.Set({{std::string(kNewHub)}});
  f.others[std::string(kNewHub)] = Hub("別台");
  const std::string line =
      "被控版：總機 10.0.0.5:39100 連不上；10.0.0.9:39100 有一台「別台」，但不是原本的「教室A」，不轉過去";
  // Waits for the line to appear twice, searching on from just after the first hit. So the refusal
  // holds for a later search too and is logged again.
  RunWatchdogUntil(f, "教室A", [&] {
    const std::string text = logs.text();
    const size_t first = text.find(line);
    return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
  });
  EXPECT_FALSE(f.c.lifecycle.Result().restart);
  EXPECT_EQ(f.events.Count("quit"), 0u);
}

// With no name known, any hub that answers is healthy, even one whose name is empty: ticks 1 to 3
// answer, ticks 4 to 6 fail, and the search comes after six probes.
TEST(WatchdogTest, WithoutAnExpectedNameAnyAnswerIsHealthyAndItNeverMoves) {
  LogCapture logs;
  TrayFixture f;
  const std::optional<HubInfo> fail;
  f.old_hub.Set({Hub("whatever"), Hub(""), Hub("whatever"), fail});
  f.searches.Set({{std::string(kNewHub)}});
  // This name equals the expected one, as both are empty. An empty name identifies no hub, so the
  // watchdog must not move there.
  f.others[std::string(kNewHub)] = Hub("");
  RunWatchdogUntil(f, "", [&] { return f.events.Count("search") >= 2; });

  const std::vector<std::string> events = f.events.All();
  const size_t first_search = IndexOf(events, "search");
  EXPECT_EQ(std::count(events.begin(), events.begin() + static_cast<ptrdiff_t>(first_search),
                       "probe " + std::string(kOldHub)),
            6);
  EXPECT_TRUE(
      logs.Contains("被控版：總機 10.0.0.5:39100 連不上；10.0.0.9:39100 有一台「」，但不是原本的「」，不轉過去"));
  EXPECT_FALSE(f.c.lifecycle.Result().restart);
  EXPECT_EQ(f.events.Count("quit"), 0u);
}

// ---- the end of the tray run ----------------------------------------------

TEST(FinishTrayRunTest, NothingWithoutARestartOrAfterAStop) {
  {
    TrayFixture f;
    const TrayRunEnd end = f.Finish();
    EXPECT_FALSE(end.pid_released);
    EXPECT_TRUE(f.events.All().empty());
  }
  {
    TrayFixture f;
    f.c.lifecycle.RestartWith("10.0.0.7:39100");
    f.c.lifecycle.Stop();
    f.Finish();
    EXPECT_TRUE(f.events.All().empty());
    EXPECT_EQ(f.SavedConfig(), "(none)");
  }
}

TEST(FinishTrayRunTest, ReleasesThePIDFileAndClosesTheControlPortBeforeTheReplacementRejoins) {
  TrayFixture f;
  // A hub on this computer, with the third field true, so the end of the run also asks whether
  // that hub is gone after stopping it.
  f.run.choice = HubChoice{"127.0.0.1:39100", "http://127.0.0.1:39100/", true, false};
  // Holds the test process's own id, as the launcher would have written it. A file with another id
  // is not removed and cancels the replacement, as the "pid" case below shows.
  ASSERT_OK(fs::WriteFile(DesktopPIDPath(f.dir.path()), std::to_string(OwnPid()) + "\n"));
  f.c.lifecycle.RejoinVerified(std::string(kNewHub));

  const TrayRunEnd end = f.Finish();
  EXPECT_TRUE(end.pid_released);
  EXPECT_FALSE(fs::Stat(DesktopPIDPath(f.dir.path())).ok());
  EXPECT_EQ(f.events.All(),
            (std::vector<std::string>{"own", "stop hub", "stop node", "healthy? http://127.0.0.1:39100/",
                                      "close-control", f.Replacement(kNewHub)}));
}

// Each case breaks a later step than the one before: saving, stopping, the marker test, then
// removing the PID file. In all four the control port stays open and no replacement starts.
TEST(FinishTrayRunTest, EachFailureEndsWithoutAReplacement) {
  struct Case {
    std::string name;
    std::function<void(TrayFixture&)> arrange;
    std::string fail;  // the reported failure, or "" for none
    std::string log;   // the log line, or "" for none
    bool saved;        // desktop.json written
  };
  const std::vector<Case> cases = {
      {"save",
       [](TrayFixture& f) {
         // The data folder would lie below a regular file, so it cannot be created and the save
         // fails.
         f.run.options.data_dir = path::Join({f.dir.File("file"), "data"});
       },
       "fail 無法儲存總機設定：", "", false},
      {"stop",
       [](TrayFixture& f) {
         // Both errors are expected, joined by a line break: a hub that refuses does not keep the
         // node from being stopped.
         f.hub_stop_error = NewError("hub refused");
         f.node_stop_error = NewError("node refused");
       },
       "fail 切換總機前無法停止舊行程：hub refused\nnode refused", "", true},
      {"marker", [](TrayFixture& f) { f.while_stopping = [&f] { (void)WriteDesktopStopRequest(f.dir.path()); }; }, "",
       "停止要求優先於已排定的 Hub replacement", true},
      {"pid", [](TrayFixture& f) { ASSERT_OK(fs::WriteFile(DesktopPIDPath(f.dir.path()), "4000000000\n")); }, "",
       "replacement 前無法移除舊 Desktop PID 檔：Desktop PID 檔不是目前程序", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    TrayFixture f;
    f.c.lifecycle.RestartWith("10.0.0.7:39100");
    tc.arrange(f);
    const TrayRunEnd end = f.Finish();
    EXPECT_FALSE(end.pid_released);
    EXPECT_EQ(f.events.Count("close-control"), 0u);
    EXPECT_EQ(f.events.Count("replacement"), 0u);
    const std::vector<std::string> events = f.events.All();
    if (!tc.fail.empty()) {
      EXPECT_EQ(f.events.Count("fail"), 1u);
      // Compares only the start, because the save error goes on with details that the table does
      // not spell out.
      EXPECT_TRUE(std::ranges::any_of(events, [&](const std::string& e) { return e.starts_with(tc.fail); }));
    } else {
      EXPECT_EQ(f.events.Count("fail"), 0u);
    }
    if (!tc.log.empty()) {
      EXPECT_TRUE(logs.Contains(tc.log)) << logs.text();
    }
    // The settings are saved before the stops, so only the "save" case leaves them unwritten; a
    // later failure keeps the new hub for the next start.
    EXPECT_EQ(f.SavedConfig() == EncodeDesktopConfig({"10.0.0.7:39100", ""}), tc.saved);
  }
}

// A prompt left open ends with the launcher, and changes nothing.
TEST(SwitchHubTest, AnOpenPromptEndsWithTheLauncher) {
  TrayFixture f;
  f.prompt_until_quit = true;
  f.prompt_answer = "10.0.0.7";
  CancelSource quit;
  // The context handed to the prompt; the fixture leaves it at its default, as the other tests do
  // not need to cancel it.
  f.run.quit = quit.context();
  std::thread action([&] { HandleTrayAction(f.run, Action::kSwitchHub); });
  // The cancel must meet a prompt that is already open, so the test waits for its event first.
  ASSERT_TRUE(WaitUntil([&] { return f.events.Count("prompt ") > 0; }));
  quit.Cancel();
  action.join();
  EXPECT_EQ(f.events.Count("prompt closed"), 1u);
  EXPECT_FALSE(f.c.lifecycle.Result().restart) << "an answer after the end counts for nothing";
}

// The launcher ends right after: the user is told in a box that waits.
TEST(FinishTrayRunTest, AFailedReplacementIsLoggedAndShownInABoxThatStays) {
  LogCapture logs;
  TrayFixture f;
  f.replacement_error = NewError("no such program");
  f.c.lifecycle.RestartWith("");
  const TrayRunEnd end = f.Finish();
  // True although nothing was started: the PID file is given up before the replacement is tried,
  // and a failure does not take it back.
  EXPECT_TRUE(end.pid_released);
  EXPECT_TRUE(logs.Contains("總機設定已儲存，但無法重新啟動 Lumenvale：no such program"));
  EXPECT_TRUE(Has(f.events.All(), "message Lumenvale 無法重新啟動: no such program"));
  EXPECT_EQ(f.events.Count("notify"), 0u);
}

#ifndef _WIN32
// A marker that cannot be tested cancels the replacement as a stop would.
TEST(FinishTrayRunTest, AStopMarkerThatCannotBeTestedCancelsTheReplacement) {
  LogCapture logs;
  TrayFixture f;
  // A folder inside the temporary one, so that it can be swapped for a file without touching the
  // fixture's own folder.
  const std::string data_dir = f.dir.Dir("data");
  f.run.options.data_dir = data_dir;
  f.env.stop_managed_one = [&](std::string_view, std::string_view name) {
    // The folder turns into a file: the marker's path can no longer be
    // looked at.
    if (name == "node") {
      std::error_code ec;
      std::filesystem::remove_all(data_dir, ec);
      EXPECT_OK(fs::WriteFile(data_dir, "x"));
    }
    return Error();
  };
  f.c.lifecycle.RestartWith("");
  const TrayRunEnd end = f.Finish();
  EXPECT_FALSE(end.pid_released);
  EXPECT_TRUE(logs.Contains("檢查停止要求失敗；為避免錯誤重啟，取消 replacement：")) << logs.text();
  EXPECT_EQ(f.events.Count("replacement"), 0u);
}
#endif

// ---- the replacement ------------------------------------------------------

TEST(ReplacementTest, ArgumentsAndEnvironment) {
  EXPECT_EQ(ReplacementArgs("/data", ""), (std::vector<std::string>{"-data-dir", "/data", "-no-browser", "-replace"}));
  EXPECT_EQ(ReplacementArgs("/data", "10.0.0.9:39100"),
            (std::vector<std::string>{"-data-dir", "/data", "-no-browser", "-replace", "-rejoin", "10.0.0.9:39100"}));
  // A teacher's computer comes back as a controller; the default edition
  // needs no word.
  EXPECT_EQ(ReplacementArgs("/data", "", "controller"),
            (std::vector<std::string>{"-data-dir", "/data", "-no-browser", "-replace", "-edition", "controller"}));
  EXPECT_EQ(ReplacementArgs("/data", "", "client"),
            (std::vector<std::string>{"-data-dir", "/data", "-no-browser", "-replace"}));

  // Only entries that begin with exactly "LUMENVALE_HUB=" go, with or without a value: two of
  // these nine. Case counts, a longer name such as LUMENVALE_HUBS is another variable, an entry
  // without "=" stays, and the order is kept.
  const std::vector<std::string> environment = {"PATH=/bin",         "LUMENVALE_HUB=10.0.0.5:39100",
                                                "LUMENVALE_HUB_X=y", "lumenvale_hub=z",
                                                "LUMENVALE_HUB",     "XLUMENVALE_HUB=1",
                                                "LUMENVALE_HUB=",    "LUMENVALE_ADVERTISE=1.2.3.4",
                                                "LUMENVALE_HUBS=two"};
  EXPECT_EQ(ReplacementEnvironment(environment),
            (std::vector<std::string>{"PATH=/bin", "LUMENVALE_HUB_X=y", "lumenvale_hub=z", "LUMENVALE_HUB",
                                      "XLUMENVALE_HUB=1", "LUMENVALE_ADVERTISE=1.2.3.4", "LUMENVALE_HUBS=two"}));
}

// The sleeper in its replacement role records how it was started.
TEST(ReplacementTest, StartsTheProgramInItsFolderWithTheArgumentsAndWithoutTheHubVariable) {
  lv::testing::TempDir dir;
  // Started where it was built: a folder that a program ran in cannot
  // always be removed right after under Wine.
  const std::string program = testing::SleeperProgram();
  const std::string app = path::Dir(program);
  const std::string data = dir.Dir("data");
  std::vector<std::string> environment = sys::Environment();
  environment.push_back("LUMENVALE_HUB=10.0.0.5:39100");
  // Shares the beginning of the hub variable's name, so its line in the record shows that
  // filtering took out just the one variable.
  environment.push_back("LUMENVALE_HUBX=kept");

  ASSERT_OK(StartReplacementFrom(program, environment, data, kNewHub));
  const std::string record_file = path::Join({data, "replacement.txt"});
  // The program runs on its own after the start call returns, so its record is waited for.
  ASSERT_TRUE(WaitUntil([&] { return fs::Stat(record_file).ok(); })) << "the replacement never ran";
  ASSIGN_OR_FAIL(std::string record, fs::ReadFile(record_file));
  // Gone before the test ends.
  ASSERT_TRUE(record.starts_with("pid "));
  const size_t line_end = record.find('\n');
  // The first line is "pid " and the number; the text from index 4 up to the line break is the id.
  const Pid pid = static_cast<Pid>(std::stoul(record.substr(4, line_end - 4)));
  EXPECT_TRUE(WaitUntil([&] { return !testing::Runs(pid, program); }));
  // The id differs on each run, so its line is cut off before the rest is compared as a whole.
  record.erase(0, line_end + 1);
  std::string expected;
  for (const std::string& arg : ReplacementArgs(data, kNewHub, Edition())) expected += "arg " + arg + "\n";
  expected += "dir " + app + "\n";
  expected += "env LUMENVALE_HUBX=kept\n";
  // An exact match, so a leftover line for the hub variable or an extra argument would fail the
  // test.
  EXPECT_EQ(record, expected);
}

TEST(ReplacementTest, AProgramThatCannotStartIsAnError) {
  lv::testing::TempDir dir;
  // The name carries the platform's program suffix, so that the start fails because the file is
  // absent and not because of its name.
  const std::string missing = path::Join({dir.path(), "missing" + std::string(sys::kExeSuffix)});
  EXPECT_FALSE(StartReplacementFrom(missing, sys::Environment(), dir.path(), "").ok());
}

}  // namespace
}  // namespace lv::desktop
