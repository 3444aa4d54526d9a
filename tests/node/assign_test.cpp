// The agent's assignments against fake pipelines and players whose timing
// the tests control: what starts, what stops, what is retried, and what
// the status says about it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/scope_guard.h"
#include "node/agent.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& cond, Clock::duration limit = 5s) {
  const Clock::time_point end = Clock::now() + limit;
  while (!cond()) {
    // The condition is tested before the time, so one that already holds succeeds at once. The
    // real clock is used, also in tests whose agent runs on StepClock.
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The source pipelines the agent made, in order, with what happened to each.
class SourceLab {
 public:
  // Shared between the lab and the pipeline, so a test can still ask what happened after the agent
  // has destroyed the pipeline.
  struct Record {
    SourceSpec spec;
    std::vector<Input> inputs;
    bool started = false;  // Start returned success
    bool stopped = false;
    bool done = false;  // the pumping has ended
    bool destroyed = false;
    Error err;
  };

  SourceFactory Factory() {
    return [this](SourceSpec spec) -> std::unique_ptr<SourcePipeline> {
      auto record = std::make_shared<Record>();
      record->spec = std::move(spec);
      // The record is added when the pipeline is made, before any start. Made therefore counts
      // attempts, including those whose Start fails. The factory keeps a pointer to the lab, which
      // must outlive the agent.
      std::lock_guard lock(mu_);
      made_.push_back(record);
      changed_.notify_all();
      return std::make_unique<Pipeline>(this, record);
    };
  }

  // The next `count` starts fail, each with "啟動失敗 N", N counting every
  // failure so far.
  void FailStarts(int count) {
    std::lock_guard lock(mu_);
    // Replaces the number of failures still due and does not add to it, so passing 0 cancels the
    // rest. The numbering of the failures goes on regardless.
    fail_ = count;
  }
  // Starts block until ReleaseStarts.
  void HoldStarts() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void ReleaseStarts() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitHeld(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return held_ >= count; });
  }
  // The pipeline's pumping ends by itself, with `err` (ok: a clean end).
  void End(size_t index, Error err) {
    // Error and end are set under one lock, so a task woken by the end also finds the error. An
    // index that was not made yet throws.
    std::lock_guard lock(mu_);
    made_.at(index)->err = std::move(err);
    made_.at(index)->done = true;
    changed_.notify_all();
  }

  size_t Made() {
    std::lock_guard lock(mu_);
    return made_.size();
  }
  Record Get(size_t index) {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock: a snapshot that does not follow later changes, so tests
    // fetch it again for each question.
    return *made_.at(index);
  }
  bool WaitMade(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return made_.size() >= count; });
  }
  // How many pipelines run now (started, neither ended nor stopped).
  int Running() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : made_) n += r->started && !r->done;
    return n;
  }

 private:
  class Pipeline final : public SourcePipeline {
   public:
    Pipeline(SourceLab* lab, std::shared_ptr<Record> record) : lab_(lab), record_(std::move(record)) {}
    ~Pipeline() override {
      std::lock_guard lock(lab_->mu_);
      record_->destroyed = true;
    }
    Error Start(const Context&, const std::vector<Input>& inputs) override {
      std::unique_lock lock(lab_->mu_);
      record_->inputs = inputs;
      // Counts each start on its way in, held or not, and tells WaitHeld about it. Without a hold
      // the wait below returns at once and the count drops again within the same lock.
      ++lab_->held_;
      lab_->changed_.notify_all();
      lab_->changed_.wait(lock, [&] { return !lab_->hold_; });
      --lab_->held_;
      // Decided after the hold, so FailStarts may also be called while a start is blocked. A
      // failed start is marked as done without ever being started, so Running does not count it
      // and WaitDone would not block on it.
      if (lab_->fail_ > 0) {
        --lab_->fail_;
        record_->done = true;
        return Errorf("啟動失敗 %d", ++lab_->failures_);
      }
      record_->started = true;
      return Error();
    }
    void Stop() override {
      std::lock_guard lock(lab_->mu_);
      record_->stopped = true;
      // Stopping also ends the pumping, which lets a supervisor blocked in WaitDone return. The
      // error stays as it was, so a stopped pipeline does not look like a failed one.
      record_->done = true;
      lab_->changed_.notify_all();
    }
    bool Running() override {
      std::lock_guard lock(lab_->mu_);
      return record_->started && !record_->done;
    }
    Error Err() override {
      std::lock_guard lock(lab_->mu_);
      return record_->err;
    }
    int64_t Bitrate() override {
      std::lock_guard lock(lab_->mu_);
      // A fixed figure that the status tests compare with. It depends on started alone, so it is
      // still reported after the pipeline has ended.
      return record_->started ? 2500000 : 0;
    }
    bool WaitDone(const Context& ctx) override {
      // Declared before the lock so that it is registered and dropped while the mutex is free,
      // since the callback needs that mutex. Taking it in the callback keeps the wake-up from
      // falling between the waiter's check and its sleep, where it would be lost.
      CancelRegistration wake = ctx.OnCancel([this] {
        std::lock_guard lock(lab_->mu_);
        lab_->changed_.notify_all();
      });
      std::unique_lock lock(lab_->mu_);
      lab_->changed_.wait(lock, [&] { return record_->done || ctx.Done(); });
      // True means that the pumping ended, false that the wait was cancelled first. If both hold,
      // the end wins.
      return record_->done;
    }

   private:
    SourceLab* const lab_;
    const std::shared_ptr<Record> record_;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Record>> made_;
  int fail_ = 0;
  // Not reset by FailStarts. Each failure thus has a text of its own, and a test can tell the
  // second attempt from the third by the note.
  int failures_ = 0;
  bool hold_ = false;
  int held_ = 0;
};

// The players the agent started, in order.
class PlayerLab {
 public:
  struct Record {
    std::string address;
    PlayOptions options;
    bool stopped = false;
  };

  PlayerFactory Factory() {
    return [this](const Context&, std::string address, PlayerNotify notify,
                  PlayOptions options) -> std::unique_ptr<PlayerHandle> {
      std::lock_guard lock(mu_);
      // Record and callback are added under one lock, so the same index belongs to the same player
      // in both lists. The handle keeps that index and not a pointer to the record.
      records_.push_back({std::move(address), std::move(options), false});
      notifies_.push_back(std::move(notify));
      return std::make_unique<Handle>(this, records_.size() - 1);
    };
  }
  size_t Started() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  Record Get(size_t index) {
    std::lock_guard lock(mu_);
    return records_.at(index);
  }
  // What player `index` tells the agent, as its own task would.
  void Notify(size_t index, std::string message, bool closed) {
    // The callback is copied and called without the lock. The agent may react to it by stopping or
    // starting a player, and both need the same mutex.
    PlayerNotify notify;
    {
      std::lock_guard lock(mu_);
      notify = notifies_.at(index);
    }
    notify(std::move(message), closed);
  }

 private:
  class Handle final : public PlayerHandle {
   public:
    Handle(PlayerLab* lab, size_t index) : lab_(lab), index_(index) {}
    void Stop() override {
      std::lock_guard lock(lab_->mu_);
      // Marks the record only; the callback stays usable. That lets a test send a late message
      // from a player that the agent has already replaced.
      lab_->records_.at(index_).stopped = true;
    }

   private:
    PlayerLab* const lab_;
    const size_t index_;
  };

  std::mutex mu_;
  std::deque<Record> records_;
  std::vector<PlayerNotify> notifies_;
};

// The waits of the agent's retry and supervision tasks, ended one round at
// a time by the test: a round is one period of the real clock.
class StepClock {
 public:
  LoopClock Loop() {
    LoopClock clock;
    // The requested time is ignored: a wait ends when the test steps the round or the context is
    // cancelled. The intervals of the agent therefore play no part in tests on this clock.
    clock.wait_until = [this](const Context& ctx, Clock::time_point) {
      CancelRegistration wake = ctx.OnCancel([this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Remembers the round in which the wait began. A step made before that does not count, so
      // each step ends a wait at most once.
      const uint64_t round = rounds_;
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return rounds_ != round || ctx.Done(); });
      --waiting_;
      changed_.notify_all();
      // True means that the round is unchanged and the wait was therefore cancelled; false means
      // that the period has passed.
      return rounds_ == round;
    };
    return clock;
  }
  // Once `count` tasks wait, ends their waits.
  void Step(int count = 1) {
    // Stepping before a task waits would be lost on it, so this waits first. The assertion leaves
    // only this function, and the test goes on with the failure recorded.
    ASSERT_TRUE(WaitWaiting(count)) << "no task waits for the next round";
    std::lock_guard lock(mu_);
    // One increment releases every waiting task, not just count of them. waiting_ falls only as
    // they wake, so tests look for an effect of the round before they ask WaitWaiting again.
    ++rounds_;
    changed_.notify_all();
  }
  bool WaitWaiting(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t rounds_ = 0;
  int waiting_ = 0;
};

class QuietCapture final : public Capture {
 public:
  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<Input>> List(const Context& ctx) override {
    // Blocks until the context is cancelled, so the input list in these tests changes only when a
    // test calls OnInputsChanged itself.
    ctx.Wait();
    return NewError("stopped");
  }
  std::vector<std::string> Notes() override { return {}; }
};

// In AssignTest one capture serves the whole test, so counts add up over the cases of a loop.
// Several expected numbers at the end of the tests are such sums.
class LogCapture {
 public:
  LogCapture() {
    log::Configure(log::NodeStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::Configure(log::NodeStyle()); }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Config TestConfig() { return {"127.0.0.1:39100", "", "lab-1-00000001", "教室 1", "both"}; }

// Selections built field by field: the records leave no field to a default.
control::InputSel Select(std::string video, std::string audio = "") {
  control::InputSel select;
  select.video = std::move(video);
  select.audio = std::move(audio);
  return select;
}
control::OutputSel Out(std::string display, std::string name = "", std::string mode = "") {
  control::OutputSel output;
  output.display = std::move(display);
  output.display_name = std::move(name);
  output.mode = std::move(mode);
  return output;
}

control::Msg Source(std::string route, std::optional<control::InputSel> select = std::nullopt,
                    std::string mode = "push") {
  // No selection and an empty one are different messages: the first keeps the inputs chosen
  // earlier, the second goes back to the defaults.
  return {.type = "source",
          .select = std::move(select),
          .route_id = std::move(route),
          .addr = "127.0.0.1",
          .port = 9000,
          .mode = std::move(mode)};
}
// An empty route stops both roles, source and receiver; a named one stops the role that has that
// route.
control::Msg Stop(std::string route) { return {.type = "stop", .route_id = std::move(route)}; }
control::Msg Inputs(std::string video, std::string audio = "") {
  return {.type = "inputs", .select = Select(std::move(video), std::move(audio))};
}
control::Msg Settings(control::Settings settings) { return {.type = "settings", .settings = settings}; }
control::Msg Receive(std::string route, int64_t port = 9100, std::optional<control::OutputSel> output = std::nullopt) {
  // Without an output the selection made earlier stays in force, as with the inputs of a source
  // command.
  return {
      .type = "receive", .output = std::move(output), .route_id = std::move(route), .addr = "127.0.0.1", .port = port};
}
control::Msg Output(control::OutputSel output) { return {.type = "output", .output = std::move(output)}; }
control::Msg Ticketed(control::Msg msg, std::string ticket) {
  msg.ticket = std::move(ticket);
  return msg;
}
const std::string kTicket = "0123456789abcdef0123456789abcdef";
const std::string kOtherTicket = "fedcba9876543210fedcba9876543210";

Input Screen(std::string id) {
  Input in;
  in.id = std::move(id);
  in.kind = "screen";
  in.name = "螢幕";
  return in;
}

// One agent with fake pipelines, players and browser, driven by Handle as
// the session's reading task would.
class AssignTest : public ::testing::Test {
 protected:
  AgentEnvironment Environment() {
    AgentEnvironment env;
    // Refuses every dial, because most tests here do without a session and pass messages straight
    // to Handle. The session tests replace it through SessionEnvironment.
    env.dial = [](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
      return NewError("no hub in this test");
    };
    env.host_name = [] { return std::string("h"); };
    env.local_mac = [](std::string_view) { return std::string(); };
    env.clock = steps_.Loop();
    env.new_source = sources_.Factory();
    env.start_player = players_.Factory();
    env.ffplay = "ffplay";
    env.open_browser = [this](std::string_view url) -> Error {
      std::lock_guard lock(mu_);
      urls_.emplace_back(url);
      return browser_error_;
    };
    // The prefix makes it visible in a note that an error went through the explanation. Errors
    // from failed starts appear without it.
    env.explain_error = [](std::string_view text) { return "說明：" + std::string(text); };
    env.lookup_env = [this](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auto it = variables_.find(std::string(name));
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    };
    env.list_displays = [this](const Context&) -> Result<std::vector<control::Display>> {
      std::lock_guard lock(mu_);
      // Counts the calls so that a test can show when the agent asks for displays and that it does
      // not ask again once it knows them.
      ++display_listings_;
      return listed_displays_;
    };
    return env;
  }
  void Make(std::string ffmpeg = "ffmpeg") { MakeWith(Environment(), std::move(ffmpeg)); }
  void MakeWith(AgentEnvironment env, std::string ffmpeg = "ffmpeg") {
    // Assigning builds the new agent before the old one is destroyed. Loops therefore reset agent_
    // at the end of each case, so that two agents do not overlap.
    agent_ = Agent::NewAgent(&cap_, std::move(ffmpeg), TestConfig(), std::move(env));
  }
  // Handle runs on the calling thread and returns after the start or stop it causes. Tests may
  // thus check the labs right after Send; what retries and supervisors do later needs a wait.
  void Send(const control::Msg& msg) { agent_->Handle(run_.context(), msg); }
  control::Status Status() { return agent_->CurrentStatus(); }
  bool WaitNote(const std::string& note) {
    // Compares the whole note, so a text with a prefix does not satisfy a wait for the bare one.
    return WaitUntil([&] { return Status().note == note; });
  }
  std::vector<std::string> Urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }

  LogCapture logs_;
  QuietCapture cap_;
  SourceLab sources_;
  PlayerLab players_;
  StepClock steps_;
  std::mutex mu_;
  std::vector<std::string> urls_;
  Error browser_error_;
  std::map<std::string, std::string> variables_;
  std::vector<control::Display> listed_displays_;
  int display_listings_ = 0;
  CancelSource run_;
  std::unique_ptr<Agent> agent_;  // last: goes first
};

// ---- Source commands ----

TEST_F(AssignTest, SourceAndStopCommands) {
  struct Case {
    const char* name;
    std::vector<control::Msg> script;
    size_t made;
    size_t stopped;
    std::string route;  // of the assignment in force; empty: none
    std::string last_video;
  };
  // The last two cases show the selection being remembered. After screen:2 and a stop, a source
  // without a selection starts with screen:2 again, while an empty selection in place of screen:2
  // clears it and forces a second pipeline.
  const Case cases[] = {
      {"identical source twice starts once", {Source("r1"), Source("r1")}, 1, 0, "r1", ""},
      {"source then stop", {Source("r1"), Stop("r1")}, 1, 1, "", ""},
      {"stop for another route is ignored", {Source("r1"), Stop("r2")}, 1, 0, "r1", ""},
      {"stop without a route", {Source("r1"), Stop("")}, 1, 1, "", ""},
      {"another route replaces the pipeline", {Source("r1"), Source("r2")}, 2, 1, "r2", ""},
      {"a new selection replaces the pipeline",
       {Source("r1"), Source("r1", Select("screen:2"))},
       2,
       1,
       "r1",
       "screen:2"},
      {"a later source without a selection keeps the inputs",
       {Source("r1", Select("screen:2", "audio:1")), Stop("r1"), Source("r1")},
       2,
       1,
       "r1",
       "screen:2"},
      {"an empty selection means the defaults",
       {Source("r1", Select("screen:2")), Source("r1", Select(""))},
       2,
       1,
       "r1",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceLab lab;
    // A failing ASSERT leaves the loop body at once. The guard is declared after the lab and so
    // runs before the lab is destroyed, which keeps the agent from using a factory whose lab is
    // gone. The same pattern is used in the loops below.
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.new_source = lab.Factory();
    MakeWith(env);
    for (const control::Msg& msg : c.script) Send(msg);
    ASSERT_EQ(lab.Made(), c.made);
    size_t stopped = 0;
    for (size_t i = 0; i < lab.Made(); ++i) stopped += lab.Get(i).stopped;
    EXPECT_EQ(stopped, c.stopped);
    const control::Status status = Status();
    EXPECT_EQ(status.source_assigned, !c.route.empty());
    EXPECT_EQ(status.source_route_id, c.route);
    EXPECT_EQ(status.streaming, !c.route.empty());
    EXPECT_EQ(lab.Running(), c.route.empty() ? 0 : 1);
    // Each script makes at least one pipeline, so the index is valid. The record still holds its
    // spec when the pipeline has been stopped.
    const SourceLab::Record last = lab.Get(lab.Made() - 1);
    EXPECT_EQ(last.spec.video_id, c.last_video);
    EXPECT_EQ(last.spec.target, "127.0.0.1:9000");
    EXPECT_EQ(last.spec.ffmpeg, "ffmpeg");
    agent_.reset();
  }
}

TEST_F(AssignTest, StatusCarriesTheSourceAndTheStartsGetTheWatchedInputs) {
  Make();
  agent_->OnInputsChanged({Screen("screen:1")});
  Send(Source("r1"));
  const control::Status status = Status();
  EXPECT_TRUE(status.assignment_state_known);
  EXPECT_TRUE(status.source_assigned);
  EXPECT_EQ(status.source_route_id, "r1");
  EXPECT_TRUE(status.streaming);
  EXPECT_EQ(status.bitrate, 2500000);
  EXPECT_EQ(status.note, "");
  // The start receives the list last passed to OnInputsChanged, so the pipeline can resolve its
  // input without listing the devices again.
  EXPECT_EQ(sources_.Get(0).inputs, std::vector<Input>{Screen("screen:1")});
}

TEST_F(AssignTest, InputsCommand) {
  Make();
  // While unassigned other IDs are only kept for the next source.
  Send(Inputs("screen:2", "audio:1"));
  EXPECT_EQ(sources_.Made(), 0u);
  EXPECT_EQ(logs_.Count("改用輸入：視訊 screen:2／音訊 audio:1"), 1u);
  Send(Source("r1"));
  ASSERT_EQ(sources_.Made(), 1u);
  EXPECT_EQ(sources_.Get(0).spec.video_id, "screen:2");
  EXPECT_EQ(sources_.Get(0).spec.audio_id, "audio:1");

  // The same IDs only log.
  Send(Inputs("screen:2", "audio:1"));
  EXPECT_EQ(sources_.Made(), 1u);
  EXPECT_EQ(logs_.Count("改用輸入：視訊 screen:2／音訊 audio:1"), 2u);

  // Other IDs restart the pipeline with them.
  Send(Inputs("screen:1", ""));
  ASSERT_EQ(sources_.Made(), 2u);
  EXPECT_TRUE(sources_.Get(0).stopped);
  EXPECT_EQ(sources_.Get(1).spec.video_id, "screen:1");
  EXPECT_EQ(sources_.Get(1).spec.audio_id, "");

  // Without a selection the message is ignored.
  Send({.type = "inputs"});
  EXPECT_EQ(sources_.Made(), 2u);
  // One line for each of the three messages that carried a selection, including the one that
  // changed nothing; the message without a selection is not logged.
  EXPECT_EQ(logs_.Count("改用輸入"), 3u);
}

TEST_F(AssignTest, SettingsCommand) {
  Make();
  // Unassigned: the settings wait for the next start.
  Send(Settings({.bitrate = 0, .width = 1280, .height = 720, .fps = 0}));
  // The log shows the values as the hub sent them, zeros included. The defaults are put in later,
  // when the options of the pipeline are made.
  EXPECT_EQ(logs_.Count("收到畫質設定：1280×720 @0fps 0 bps"), 1u);
  EXPECT_EQ(sources_.Made(), 0u);
  Send(Source("r1"));
  ASSERT_EQ(sources_.Made(), 1u);
  // The fields are frame rate, bitrate, width and height. Zero became 30 frames and 6000000 bits
  // per second, while the size was taken over as given.
  EXPECT_EQ(sources_.Get(0).spec.options, (Options{30, 6000000, 1280, 720}));

  struct Step {
    control::Settings settings;
    bool restart;
    Options options;  // of the pipeline running afterwards
  };
  // Restarts depend on the resulting options, not on the message. The first step spells out the
  // defaults already in force and changes nothing. Empty settings turn 15 frames back into 30 and
  // restart; negative values then mean the same defaults and do not.
  const Step steps[] = {
      {{.bitrate = 6000000, .width = 1280, .height = 720, .fps = 30}, false, {30, 6000000, 1280, 720}},
      {{.bitrate = 2000000, .fps = 15}, true, {15, 2000000, 0, 0}},
      {{.bitrate = 2000000, .fps = 15}, false, {15, 2000000, 0, 0}},
      // Zero and absent values mean the defaults again.
      {{}, true, {30, 6000000, 0, 0}},
      {{.bitrate = -5, .fps = -1}, false, {30, 6000000, 0, 0}},
  };
  size_t made = 1;
  for (const Step& step : steps) {
    Send(Settings(step.settings));
    // Adds one when a restart is expected. The newest pipeline is then at made - 1, and after a
    // step without a restart that is still the earlier one.
    made += step.restart;
    ASSERT_EQ(sources_.Made(), made);
    EXPECT_EQ(sources_.Get(made - 1).spec.options, step.options);
    EXPECT_EQ(sources_.Running(), 1);
  }
  EXPECT_EQ(logs_.Count("畫質設定變了，重啟供流管線"), 2u);
  Send({.type = "settings"});  // no settings: ignored
  // The message before the source and the five steps make six; the message without settings adds
  // none.
  EXPECT_EQ(logs_.Count("收到畫質設定"), 6u);
}

// ---- Failures and retries ----

TEST_F(AssignTest, FailedStartsAreRetriedEveryPeriodEachFailureReported) {
  struct Case {
    const char* name;
    std::vector<control::Msg> before;  // succeed
    control::Msg failing;
    std::string first_note;
  };
  // The first failure is reported with a text that names the command behind it. The retries that
  // follow report the bare error, whatever the command was.
  const Case cases[] = {
      {"source", {}, Source("r1"), "供流啟動失敗：啟動失敗 1"},
      {"inputs", {Source("r1")}, Inputs("screen:3"), "換輸入之後起不來：啟動失敗 1"},
      {"settings", {Source("r1")}, Settings({.fps = 10}), "套用畫質設定後起不來：啟動失敗 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceLab lab;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.new_source = lab.Factory();
    MakeWith(env);
    for (const control::Msg& msg : c.before) Send(msg);
    const size_t before = lab.Made();
    // Set after the earlier commands, so that these succeed and the failures fall on the command
    // under test. The command uses up the first failure and two rounds use the others, so the
    // third round succeeds as attempt before + 4.
    lab.FailStarts(3);
    Send(c.failing);
    EXPECT_EQ(Status().note, c.first_note);
    EXPECT_FALSE(Status().streaming);
    EXPECT_TRUE(Status().source_assigned);
    // One attempt a round, each failure with its own text.
    for (int round = 2; round <= 3; ++round) {
      steps_.Step();
      EXPECT_TRUE(WaitNote(Sprintf("啟動失敗 %d", round)));
      // First the note shows that the attempt was made, then this shows that the task is waiting
      // again. Only after both is the number of pipelines settled enough to compare.
      EXPECT_TRUE(steps_.WaitWaiting(1));
      EXPECT_EQ(lab.Made(), before + round);
    }
    steps_.Step();
    EXPECT_TRUE(WaitUntil([&] { return Status().streaming; }));
    EXPECT_EQ(Status().note, "");
    EXPECT_EQ(lab.Made(), before + 4);
    EXPECT_EQ(lab.Running(), 1);
    agent_.reset();
  }
  // The log covers all three cases, but this prefix belongs to the source command alone.
  EXPECT_EQ(logs_.Count("供流啟動失敗：啟動失敗 1"), 1u);
}

TEST_F(AssignTest, StartsThatCannotWorkAreRefusedAndRetried) {
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"no FFmpeg", "", "push", "這台沒有 ffmpeg，不能當來源"},
      {"pull mode", "ffmpeg", "pull", "這個版本只支援 push 模式，Hub 卻要求 \"pull\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.ffmpeg);
    Send(Source("r1", std::nullopt, c.mode));
    EXPECT_EQ(Status().note, "供流啟動失敗：" + c.error);
    EXPECT_EQ(logs_.Count("供流啟動失敗：" + c.error), 1u);
    // Clears the note left by the command, so that the next one has to come from the retry, which
    // reports the same error without the prefix.
    agent_->Report("");
    steps_.Step();
    EXPECT_TRUE(WaitNote(c.error));
    // Both refusals happen before the factory is called, in the command as well as in the retry.
    EXPECT_EQ(sources_.Made(), 0u);
    agent_.reset();
  }
}

TEST_F(AssignTest, ADeadPipelineIsRestartedEveryPeriod) {
  Make();
  Send(Source("r1"));
  sources_.End(0, NewError("ffmpeg 結束了"));
  // While the dead pipeline is the current one its explained error shows.
  EXPECT_TRUE(WaitUntil([&] { return !Status().streaming; }));
  EXPECT_EQ(Status().note, "說明：ffmpeg 結束了");
  EXPECT_TRUE(Status().source_assigned);

  sources_.FailStarts(1);
  steps_.Step();
  EXPECT_TRUE(WaitNote("啟動失敗 1"));
  // The supervisor stops the dead pipeline before it starts a new one, although its pumping has
  // already ended.
  EXPECT_TRUE(sources_.Get(0).stopped);
  steps_.Step();
  EXPECT_TRUE(WaitUntil([&] { return Status().streaming; }));
  EXPECT_EQ(Status().note, "");
  // Pipeline 0 died, 1 failed to start and 2 is running. The next one to end is therefore index 2,
  // and its replacement makes four.
  EXPECT_EQ(sources_.Made(), 3u);

  // The new pipeline has its own supervisor.
  sources_.End(2, NewError("又斷了"));
  EXPECT_TRUE(WaitUntil([&] { return !Status().streaming; }));
  steps_.Step();
  EXPECT_TRUE(WaitUntil([&] { return Status().streaming; }));
  EXPECT_EQ(sources_.Made(), 4u);
}

TEST_F(AssignTest, AMissingInputIsAwaitedAndThePipelineRestartsWhenItIsBack) {
  Make();
  agent_->OnInputsChanged({Screen("screen:1"), Screen("screen:2")});
  Send(Source("r1", Select("screen:2")));
  ASSERT_TRUE(Status().streaming);

  agent_->OnInputsChanged({Screen("screen:1")});
  // The pipeline is still running here; a vanished input is reported but does not stop it.
  // Restarting starts with the pipeline's own end below.
  EXPECT_EQ(Status().note, "正在送的輸入 screen:2 不見了（投影結束？）");
  EXPECT_EQ(logs_.Count("正在送的輸入 screen:2 不見了（投影結束？）"), 1u);

  sources_.End(0, Error());
  for (int round = 0; round < 2; ++round) {
    steps_.Step();
    // Each round finds the input missing and reports that it waits, without making a pipeline.
    EXPECT_TRUE(WaitNote("等待輸入 screen:2 出現（投影開始時會自動接上）"));
    EXPECT_TRUE(steps_.WaitWaiting(1));
    EXPECT_EQ(sources_.Made(), 1u) << "started while the input is missing";
    // Without this the note of the first round would still be there, and the wait in the second
    // would succeed without proving that anything was reported.
    agent_->Report("");
  }
  agent_->OnInputsChanged({Screen("screen:1"), Screen("screen:2")});
  steps_.Step();
  EXPECT_TRUE(WaitUntil([&] { return Status().streaming; }));
  EXPECT_EQ(sources_.Made(), 2u);
}

TEST_F(AssignTest, TheVanishedInputNoteNeedsARunningPipelineAndANamedInput) {
  Make();
  agent_->OnInputsChanged({Screen("screen:1")});
  Send(Source("r1"));  // the default input
  // The source uses the default input, so no name can be missed even when the list becomes empty.
  agent_->OnInputsChanged({});
  EXPECT_EQ(Status().note, "");
  Send(Inputs("screen:1"));
  // The inputs command made pipeline 1, and it is ended before the list changes. screen:1 is gone
  // from the new list, but with nothing running there is nothing to report as vanished.
  sources_.End(1, Error());
  EXPECT_TRUE(WaitUntil([&] { return !Status().streaming; }));
  agent_->OnInputsChanged({Screen("screen:2")});
  // Checked in the log and not in the note, since a line stays there even if a later note replaces
  // it.
  EXPECT_EQ(logs_.Count("不見了"), 0u);
}

// ---- Superseded work ----

TEST_F(AssignTest, AStartForAReplacedAssignmentIsUndone) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the late start fails" : "the late start works");
    SourceLab lab;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.new_source = lab.Factory();
    MakeWith(env);
    lab.HoldStarts();
    // The single failure falls on the first start, because the second command does not reach its
    // own start until the first has returned.
    if (fails) lab.FailStarts(1);
    // Send blocks for as long as the start is held, so each command needs a thread of its own.
    std::thread first([&] { Send(Source("r1")); });
    // The first start must be inside the pipeline before the second command is sent. Otherwise r2
    // could come first and there would be no late start to undo.
    ASSERT_TRUE(lab.WaitHeld(1));
    std::thread second([&] { Send(Source("r2")); });
    // The second command has replaced the assignment and waits for the first.
    EXPECT_TRUE(WaitUntil([&] { return Status().source_route_id == "r2"; }));
    lab.ReleaseStarts();
    first.join();
    second.join();
    ASSERT_EQ(lab.Made(), 2u);
    // Covers both runs: a start that worked has to be stopped again, and one that failed was never
    // started.
    EXPECT_FALSE(lab.Get(0).started && !lab.Get(0).stopped) << "the replaced start was kept";
    EXPECT_TRUE(lab.Get(1).started);
    EXPECT_EQ(lab.Running(), 1);
    EXPECT_EQ(Status().note, "");
    EXPECT_TRUE(Status().streaming);
    // The failure of a replaced start is not reported, since it says nothing about the assignment
    // now in force.
    EXPECT_EQ(logs_.Count("供流啟動失敗"), 0u);
    agent_.reset();
    EXPECT_EQ(lab.Made(), 2u) << "a retry ran for the replaced assignment";
  }
}

// A failed start leaves one retry task for its assignment: each round is
// one attempt, also after the same assignment failed again or after a new
// one replaced it (whose task alone retries).
TEST_F(AssignTest, OneRetryAttemptPerRound) {
  struct Case {
    const char* name;
    control::Msg again;
    int waiting;  // retry tasks at first
  };
  // The same assignment keeps its one retry task. Another assignment gets its own while the
  // earlier task still waits, so two are waiting at first; the earlier one ends after the next
  // round without an attempt.
  const Case cases[] = {
      {"the same assignment again", Source("r1"), 1},
      {"another assignment", Source("r2"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceLab lab;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.new_source = lab.Factory();
    MakeWith(env);
    lab.FailStarts(100);
    Send(Source("r1"));
    Send(c.again);
    ASSERT_EQ(lab.Made(), 2u);
    // Waits for every task expected, so that the first step releases them together. A task that
    // began to wait later would see a round of its own, and the count of attempts per round would
    // prove nothing.
    ASSERT_TRUE(steps_.WaitWaiting(c.waiting));
    for (int round = 1; round <= 3; ++round) {
      steps_.Step();
      // The two commands used failures 1 and 2, so round 1 reports failure 3. A second attempt in
      // the same round would leave a higher number in the note and one pipeline too many.
      EXPECT_TRUE(WaitNote(Sprintf("啟動失敗 %d", 2 + round)));
      EXPECT_TRUE(steps_.WaitWaiting(1));
      EXPECT_EQ(lab.Made(), 2u + round);
      EXPECT_EQ(Status().source_route_id, c.again.route_id);
    }
    agent_.reset();  // waits for every task
    EXPECT_EQ(lab.Made(), 5u);
  }
}

TEST_F(AssignTest, StopEndsPendingRetriesAndSupervisors) {
  Make();
  sources_.FailStarts(100);
  Send(Source("r1"));
  ASSERT_TRUE(steps_.WaitWaiting(1));
  Send(Stop("r1"));
  EXPECT_FALSE(Status().source_assigned);
  // Step requires a waiting task, so this also shows that the stop leaves the retry waiting. The
  // task ends after the round, when it finds that its assignment is gone.
  steps_.Step();
  agent_.reset();
  EXPECT_EQ(sources_.Made(), 1u);

  // A supervisor waiting for its input to come back.
  sources_.FailStarts(0);
  Make();
  Send(Source("r1", Select("screen:9")));
  sources_.End(1, Error());
  ASSERT_TRUE(steps_.WaitWaiting(1));
  Send(Stop(""));
  steps_.Step();
  // The supervisor lets go of its pipeline when it ends.
  EXPECT_TRUE(WaitUntil([&] { return sources_.Get(1).destroyed; }));
  EXPECT_EQ(Status().note, "");
  agent_.reset();
  EXPECT_EQ(sources_.Made(), 2u);
}

// ---- Receiver commands ----

TEST_F(AssignTest, ReceiverPageInTheBrowser) {
  struct Case {
    const char* name;
    std::string route;
    int64_t port;
    std::string ffplay;
    bool opener;
    std::string browser_error;
    std::string url;  // opened; empty: none
    std::string note;
  };
  const std::string kOpened = "接收畫面已在瀏覽器開啟；按一下播放即可包含聲音";
  // Port 0 and a missing FFplay both lead to the browser page. In the escaped route a space
  // becomes a plus, a real plus becomes %2B, and each byte of a UTF-8 character is written
  // separately, as in %E6%95%99 for the first one; the marks ~ _ . - stay as they are.
  const Case cases[] = {
      {"port 0", "r1", 0, "ffplay", true, "", "http://127.0.0.1:39100/receiver.html?route=r1", kOpened},
      {"no FFplay", "r1", 9100, "", true, "", "http://127.0.0.1:39100/receiver.html?route=r1", kOpened},
      {"route escaped as a query component", "教室 A/B?x=1&y=2+3~_.-#%", 0, "ffplay", true, "",
       "http://127.0.0.1:39100/receiver.html?route=%E6%95%99%E5%AE%A4+A%2FB%3Fx%3D1%26y%3D2%2B3~_.-%23%25", kOpened},
      {"browser fails", "r1", 0, "ffplay", true, "找不到瀏覽器", "http://127.0.0.1:39100/receiver.html?route=r1",
       "接收頁開啟失敗：找不到瀏覽器"},
      {"no browser", "r1", 0, "ffplay", false, "", "", "已指派接收，但無法開啟播放畫面"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      urls_.clear();
      browser_error_ = c.browser_error.empty() ? Error() : NewError(c.browser_error);
    }
    AgentEnvironment env = Environment();
    env.ffplay = c.ffplay;
    if (!c.opener) env.open_browser = nullptr;
    MakeWith(env);
    Send(Receive(c.route, c.port));
    EXPECT_EQ(Urls(), c.url.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.url});
    const control::Status status = Status();
    EXPECT_EQ(status.note, c.note);
    // The node counts as receiving even when the page could not be opened: the assignment stands,
    // and the note tells what went wrong.
    EXPECT_TRUE(status.receiving);
    EXPECT_EQ(status.receiver_route_id, c.route);
    EXPECT_EQ(players_.Started(), 0u);
    agent_.reset();
  }
  // Two cases open this address successfully. The case whose browser fails uses the same address
  // but is not counted, so the line is logged only after the page has opened.
  EXPECT_EQ(logs_.Count("開始接收（瀏覽器）：http://127.0.0.1:39100/receiver.html?route=r1"), 2u);
}

TEST_F(AssignTest, PlayerKeptOrRestarted) {
  const control::OutputSel d1 = Out("d1", "投影機");
  struct Case {
    const char* name;
    control::Msg next;
    size_t started;  // players in all
  };
  // A message is compared with what is in force. A missing output or route changes nothing, while
  // another route, port, output or ticket replaces the player. An output command restarts it as
  // well, but only if the selection differs.
  const Case cases[] = {
      {"same receive without output", Receive("r1"), 1},
      {"same receive with the same output", Receive("r1", 9100, d1), 1},
      {"same receive with another output", Receive("r1", 9100, Out("d2")), 2},
      {"another route", Receive("r2"), 2},
      {"another port", Receive("r1", 9101), 2},
      {"receive without a route", Receive(""), 1},
      {"output with the same selection", Output(d1), 1},
      {"output with another mode", Output(Out("d1", "投影機", "video")), 2},
      {"output message without output", {.type = "output"}, 1},
      {"same receive with a ticket now", Ticketed(Receive("r1", 9100, d1), kTicket), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerLab lab;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.start_player = lab.Factory();
    MakeWith(env);
    Send(Receive("r1", 9100, d1));
    ASSERT_EQ(lab.Started(), 1u);
    EXPECT_EQ(lab.Get(0).address, "127.0.0.1:9100");
    Send(c.next);
    ASSERT_EQ(lab.Started(), c.started);
    // The first player is stopped exactly when another has replaced it; the newest one runs until
    // the agent is destroyed.
    EXPECT_EQ(lab.Get(0).stopped, c.started > 1);
    EXPECT_FALSE(lab.Get(c.started - 1).stopped);
    agent_.reset();
    EXPECT_TRUE(lab.Get(c.started - 1).stopped);
  }
  EXPECT_EQ(logs_.Count("播放方式：螢幕 \"d1\"／模式 \"video\""), 1u);
  // Ten first starts, and the restarts on another output, another route
  // and a new ticket.
  EXPECT_EQ(logs_.Count("開始接收：127.0.0.1:9100（模式 \"\"）"), 10u + 3u);
}

// A ticket goes with the assignment to what connects to the hub's ports;
// a new ticket is a new assignment, the same one again changes nothing.
TEST_F(AssignTest, TicketsReachThePipelineThePlayerAndThePage) {
  SourceLab sources;
  PlayerLab players;
  ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
  AgentEnvironment env = Environment();
  env.new_source = sources.Factory();
  env.start_player = players.Factory();
  MakeWith(env);
  Send(Ticketed(Source("r1"), kTicket));
  // The repeated command must not interrupt a running pipeline, so a hub may send its assignments
  // again at any time.
  Send(Ticketed(Source("r1"), kTicket));
  ASSERT_EQ(sources.Made(), 1u);
  EXPECT_EQ(sources.Get(0).spec.ticket, kTicket);
  Send(Ticketed(Source("r1"), kOtherTicket));
  ASSERT_EQ(sources.Made(), 2u);
  EXPECT_TRUE(sources.Get(0).stopped);
  EXPECT_EQ(sources.Get(1).spec.ticket, kOtherTicket);

  Send(Ticketed(Receive("r2"), kTicket));
  Send(Ticketed(Receive("r2"), kTicket));
  ASSERT_EQ(players.Started(), 1u);
  EXPECT_EQ(players.Get(0).options.ticket, kTicket);
  Send(Ticketed(Receive("r2"), kOtherTicket));
  ASSERT_EQ(players.Started(), 2u);
  EXPECT_EQ(players.Get(1).options.ticket, kOtherTicket);
  // From a hub that gives none, nothing is presented.
  Send(Receive("r3"));
  ASSERT_EQ(players.Started(), 3u);
  // The ticket belongs to its assignment and is not carried over from r2 to r3.
  EXPECT_EQ(players.Get(2).options.ticket, "");
  agent_.reset();

  // Without FFplay the page gets the node's ticket; the log does not.
  {
    std::lock_guard lock(mu_);
    urls_.clear();
    browser_error_ = Error();
  }
  AgentEnvironment page_env = Environment();
  page_env.ffplay = "";
  MakeWith(page_env);
  Send(Ticketed(Receive("r1", 0), kTicket));
  EXPECT_EQ(Urls(), std::vector<std::string>{"http://127.0.0.1:39100/receiver.html?route=r1&ticket=" + kTicket});
  // The log covers the whole test, so this holds for the pipeline and the players above as well as
  // for the page address.
  EXPECT_EQ(logs_.Count(kTicket), 0u);
}

TEST_F(AssignTest, OutputWithoutAReceiverIsKeptForTheNextOne) {
  Make();
  Send(Output(Out("d2", "", "video")));
  EXPECT_EQ(players_.Started(), 0u);
  Send(Receive("r1"));
  ASSERT_EQ(players_.Started(), 1u);
  // The output command found no receiver to act on and started nothing, but its mode reaches the
  // player started next.
  EXPECT_EQ(players_.Get(0).options.mode, "video");
  // The selection outlives the receiver.
  Send(Stop("r1"));
  EXPECT_TRUE(players_.Get(0).stopped);
  Send(Receive("r2"));
  EXPECT_EQ(players_.Get(1).options.mode, "video");
}

TEST_F(AssignTest, DisplayChoice) {
  const control::Display d0{"d0", "主螢幕", 0, 0, 1920, 1080, true};
  const control::Display d1{"d1", "投影機", 1920, 0, 1280, 720, false};
  const control::Display d2{"d2", "右側", 3200, 0, 1280, 720, false};
  struct Case {
    const char* name;
    std::vector<control::Display> displays;
    control::OutputSel output;
    std::optional<std::string> display;  // where the player opens
    std::string note;                    // once it plays
  };
  // A chosen display is used while it is present, even the primary one. Otherwise the first
  // secondary display is taken, then the primary, then none. The note appears only if a named
  // display is missing, and calls it by its name where one was given and by its ID if not.
  const Case cases[] = {
      {"the chosen display", {d0, d1, d2}, Out("d2"), "d2", ""},
      {"the chosen primary display", {d0, d1, d2}, Out("d0"), "d0", ""},
      {"none chosen: the first secondary", {d0, d1, d2}, Out(""), "d1", ""},
      {"a vanished display by its name",
       {d0, d1, d2},
       Out("gone", "教室投影機"),
       "d1",
       "指定的 教室投影機 現在不在，改播在其他螢幕"},
      {"a vanished display by its ID", {d0, d2}, Out("gone"), "d2", "指定的 gone 現在不在，改播在其他螢幕"},
      {"only the primary left", {d0}, Out("gone"), "d0", "指定的 gone 現在不在，改播在其他螢幕"},
      {"no displays", {}, Out("gone"), std::nullopt, "指定的 gone 現在不在，改播在其他螢幕"},
      {"sound only", {d0, d1}, Out("d1", "", "audio"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerLab lab;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.start_player = lab.Factory();
    MakeWith(env);
    agent_->SetDisplays(c.displays);
    // Puts an earlier note in place, so that the checks below can tell a note left alone from one
    // that was cleared.
    agent_->Report("之前的說明");
    Send(Receive("r1", 9100, c.output));
    ASSERT_EQ(lab.Started(), 1u);
    const PlayOptions options = lab.Get(0).options;
    EXPECT_EQ(options.display ? std::optional<std::string>(options.display->id) : std::nullopt, c.display);
    EXPECT_EQ(options.mode, c.output.mode);
    EXPECT_EQ(options.ffplay, "ffplay");
    // The note waits for the player to say that it plays.
    EXPECT_EQ(Status().note, "之前的說明");
    // An empty message with closed unset is how a player says that it plays. The agent then
    // replaces the old note with the one about the display, or with nothing.
    lab.Notify(0, "", false);
    EXPECT_EQ(Status().note, c.note);
    agent_.reset();
  }
}

TEST_F(AssignTest, DisplaysAreListedOnceWhenNeverKnown) {
  listed_displays_ = {{"d0", "主螢幕", 0, 0, 1920, 1080, true}, {"d1", "投影機", 1920, 0, 1280, 720, false}};
  Make();
  Send(Receive("r1", 9100, Out("", "", "audio")));
  EXPECT_EQ(display_listings_, 0);  // sound needs no screen
  // An empty selection brings the picture back, so a display is needed for the first time and the
  // agent lists them now.
  Send(Output({}));
  EXPECT_EQ(display_listings_, 1);
  ASSERT_EQ(players_.Started(), 2u);
  ASSERT_TRUE(players_.Get(1).options.display.has_value());
  EXPECT_EQ(players_.Get(1).options.display->id, "d1");
  Send(Output(Out("d0")));
  // The list from the first call is kept: choosing d0 is answered from it.
  EXPECT_EQ(display_listings_, 1);
  EXPECT_EQ(players_.Get(2).options.display->id, "d0");
}

TEST_F(AssignTest, WindowedPlayerFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool windowed;
  };
  // Any value that is not empty turns the window on, even 0. An empty variable counts as unset.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"1", true}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    {
      std::lock_guard lock(mu_);
      variables_.clear();
      if (c.value) variables_["LUMENVALE_PLAYER_WINDOWED"] = *c.value;
    }
    PlayerLab lab;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.start_player = lab.Factory();
    MakeWith(env);
    Send(Receive("r1"));
    ASSERT_EQ(lab.Started(), 1u);
    EXPECT_EQ(lab.Get(0).options.windowed, c.windowed);
    agent_.reset();
  }
}

TEST_F(AssignTest, PlayerNotices) {
  Make();
  Send(Receive("r1"));
  players_.Notify(0, "播放中斷，重新連線", false);
  EXPECT_EQ(Status().note, "播放中斷，重新連線");
  EXPECT_FALSE(Status().playback_closed);
  players_.Notify(0, "", true);
  EXPECT_TRUE(Status().playback_closed);
  // The empty message that came with the close also cleared the note about the interruption.
  EXPECT_EQ(Status().note, "");
  // The same broadcast again does not reopen a closed window.
  Send(Receive("r1"));
  EXPECT_EQ(players_.Started(), 1u);
  EXPECT_TRUE(Status().playback_closed);

  Send(Receive("r2"));
  EXPECT_FALSE(Status().playback_closed);
  EXPECT_EQ(Status().receiver_route_id, "r2");
  // A late word of the player of the earlier route changes nothing.
  players_.Notify(0, "舊的", true);
  EXPECT_FALSE(Status().playback_closed);
  EXPECT_EQ(Status().note, "");

  // Sets the closed flag for the current player, so that the stop can be seen to clear it together
  // with the route.
  players_.Notify(1, "", true);
  Send(Stop("r2"));
  const control::Status status = Status();
  EXPECT_FALSE(status.receiving);
  EXPECT_EQ(status.receiver_route_id, "");
  EXPECT_FALSE(status.playback_closed);
  EXPECT_TRUE(players_.Get(1).stopped);
}

TEST_F(AssignTest, StopWithARouteEndsOnlyThatRole) {
  struct Case {
    const char* name;
    std::string route;
    bool source_left;
    bool receiver_left;
  };
  // The source has route r1 and the receiver r9, so each name fits one role; r5 fits neither and
  // leaves both running.
  const Case cases[] = {
      {"every route", "", false, false},
      {"the source's route", "r1", false, true},
      {"the receiver's route", "r9", true, false},
      {"neither", "r5", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceLab sources;
    PlayerLab players;
    ScopeGuard end_agent = [&] { agent_.reset(); };  // before the fakes go
    AgentEnvironment env = Environment();
    env.new_source = sources.Factory();
    env.start_player = players.Factory();
    MakeWith(env);
    Send(Source("r1"));
    Send(Receive("r9"));
    Send(Stop(c.route));
    // The command is logged even when it stops nothing. Each case has another route, so each text
    // occurs once in the shared log.
    EXPECT_EQ(logs_.Count("收到停止指令（指派 " + c.route + "）"), 1u);
    const control::Status status = Status();
    EXPECT_EQ(status.source_assigned, c.source_left);
    EXPECT_EQ(status.receiving, c.receiver_left);
    EXPECT_EQ(sources.Get(0).stopped, !c.source_left);
    EXPECT_EQ(players.Get(0).stopped, !c.receiver_left);
    agent_.reset();
    EXPECT_TRUE(sources.Get(0).stopped);
    EXPECT_TRUE(players.Get(0).stopped);
  }
}

// ---- Through the control channel ----

// The hub's end of one session.
class HubStandIn {
 public:
  ControlDialer Dialer() {
    return [this](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
      std::lock_guard lock(mu_);
      // Refuses further dials, so all recorded statuses come from a single session. The long
      // reconnect delay in SessionEnvironment keeps the agent from trying again during the test.
      if (dialed_) return NewError("one session in this test");
      dialed_ = true;
      return std::unique_ptr<ControlConn>(std::make_unique<End>(this));
    };
  }
  void Send(control::Msg msg) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(msg));
    changed_.notify_all();
  }
  // Waits for a status, written after the last match, that satisfies `want`.
  bool WaitStatus(const std::function<bool(const control::Status&)>& want) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] {
      // Goes through the statuses in order and does not return to those that failed the test. The
      // position stays on the matching one, so the next call looks at that status first.
      for (; seen_ < statuses_.size(); ++seen_) {
        if (want(statuses_[seen_])) return true;
      }
      return false;
    });
  }

 private:
  class End final : public ControlConn {
   public:
    explicit End(HubStandIn* hub) : hub_(hub) {}
    Error ReadMsg(control::Msg* out) override {
      std::unique_lock lock(hub_->mu_);
      // The wait has no timeout, and SetReadTimeout does nothing here, so a silent hub does not
      // end the session; a close does.
      hub_->changed_.wait(lock, [&] { return hub_->closed_ || !hub_->incoming_.empty(); });
      if (hub_->closed_) return NewError("use of closed network connection");
      *out = hub_->incoming_.front();
      hub_->incoming_.pop_front();
      return Error();
    }
    Error WriteMsg(const control::Msg& msg) override {
      std::lock_guard lock(hub_->mu_);
      if (hub_->closed_) return NewError("closed");
      // Takes the status from any message that has one, the greeting included, whatever its type.
      if (msg.status) hub_->statuses_.push_back(*msg.status);
      hub_->changed_.notify_all();
      return Error();
    }
    void SetReadTimeout(Clock::duration) override {}
    void SetWriteDeadline(std::optional<Clock::time_point>) override {}
    void Close() override {
      std::lock_guard lock(hub_->mu_);
      hub_->closed_ = true;
      hub_->changed_.notify_all();
    }

   private:
    HubStandIn* const hub_;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<control::Msg> incoming_;
  std::vector<control::Status> statuses_;
  size_t seen_ = 0;
  bool dialed_ = false;
  bool closed_ = false;
};

AgentEnvironment SessionEnvironment(AgentEnvironment env, HubStandIn& hub) {
  env.dial = hub.Dialer();
  // Replaces StepClock with the default clock. Nothing calls Step in the session tests, so the
  // short intervals below have to run out by themselves.
  env.clock = LoopClock{};
  env.timings.status_interval = 20ms;
  env.timings.source_retry_interval = 10ms;
  env.timings.source_restart_interval = 10ms;
  env.timings.first_reconnect_delay = 1h;
  return env;
}

TEST_F(AssignTest, AssignmentsThroughASession) {
  HubStandIn hub;
  MakeWith(SessionEnvironment(Environment(), hub));
  CancelSource run;
  std::thread runner([&] { agent_->Run(run.context()); });

  hub.Send({.type = "welcome", .hub_version = "0.6.7", .heartbeat_sec = 30});
  hub.Send(Source("r1"));
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) {
    // All conditions are tested on one status, so they must hold together and not one after the
    // other.
    return s.streaming && s.source_assigned && s.source_route_id == "r1" && s.bitrate == 2500000;
  }));
  hub.Send(Receive("r2"));
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) {
    return s.receiving && s.receiver_route_id == "r2" && s.source_route_id == "r1";
  }));

  // A pipeline that dies is restarted by itself after one (short) period.
  sources_.End(0, NewError("ffmpeg 結束了"));
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) { return s.note == "說明：ffmpeg 結束了"; }));
  // The empty note tells the restarted pipeline from the failed one: a successful restart shows
  // the error no longer.
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) { return s.streaming && s.note.empty(); }));
  EXPECT_EQ(sources_.Made(), 2u);

  hub.Send(Stop(""));
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) {
    return !s.streaming && !s.source_assigned && s.source_route_id.empty() && !s.receiving &&
           s.receiver_route_id.empty();
  }));
  EXPECT_TRUE(sources_.Get(1).stopped);
  EXPECT_TRUE(players_.Get(0).stopped);
  run.Cancel();
  runner.join();
}

TEST_F(AssignTest, TheEndOfTheRunStopsEverythingAndEndsTheTasks) {
  HubStandIn hub;
  AgentEnvironment env = SessionEnvironment(Environment(), hub);
  // A retry that outlived the run would keep the join below waiting for an hour, so a test that
  // ends quickly shows that cancelling reaches it.
  env.timings.source_retry_interval = 1h;  // a retry pending for the whole test
  MakeWith(env);
  CancelSource run;
  std::thread runner([&] { agent_->Run(run.context()); });
  hub.Send(Receive("r2"));
  hub.Send(Source("r1"));
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) { return s.receiving && s.streaming; }));
  // Set only once r1 is streaming, so that the failure falls on r3. That command also replaces r1,
  // which leaves no pipeline running while the retry waits.
  sources_.FailStarts(1);
  hub.Send(Source("r3"));  // fails; its retry waits
  EXPECT_TRUE(
      hub.WaitStatus([](const control::Status& s) { return s.note == "供流啟動失敗：啟動失敗 1" && !s.streaming; }));
  run.Cancel();
  runner.join();  // would wait an hour for a task not bound to the run
  // Pipelines that started must have been stopped; the failed one never ran and need not be.
  for (size_t i = 0; i < sources_.Made(); ++i) EXPECT_TRUE(sources_.Get(i).stopped || !sources_.Get(i).started) << i;
  EXPECT_EQ(sources_.Running(), 0);
  EXPECT_TRUE(players_.Get(0).stopped);
  const control::Status status = agent_->CurrentStatus();
  EXPECT_FALSE(status.source_assigned);
  EXPECT_FALSE(status.receiving);
}

TEST_F(AssignTest, SourceFollowedByStopLeavesNothingRunning) {
  HubStandIn hub;
  MakeWith(SessionEnvironment(Environment(), hub));
  CancelSource run;
  std::thread runner([&] { agent_->Run(run.context()); });
  hub.Send(Source("r1"));
  hub.Send(Stop("r1"));
  // One task reads the messages in order, so once this receiver shows up in a status, the source
  // and the stop before it have been handled too. Without such a marker the test could look too
  // early.
  hub.Send(Receive("r-mark"));  // handled after both
  EXPECT_TRUE(hub.WaitStatus([](const control::Status& s) { return s.receiving; }));
  ASSERT_EQ(sources_.Made(), 1u);
  EXPECT_TRUE(sources_.Get(0).stopped);
  EXPECT_FALSE(agent_->CurrentStatus().source_assigned);
  run.Cancel();
  runner.join();
  // Checked again after the run has ended, when no task is left that could still start a pipeline
  // for the stopped route.
  EXPECT_EQ(sources_.Made(), 1u);
}

}  // namespace
}  // namespace lv::node
