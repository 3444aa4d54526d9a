/*
 * Runs the node's agent on its own thread against in-memory connections that play the hub, and
 * checks what it writes, how often it dials and what it logs. A test fills an AgentEnvironment
 * with short intervals and fake functions, starts Run, queues messages on a connection, and waits
 * on condition variables for the agent's writes. Cancelling the context and joining the thread
 * comes before the final checks, so that the log and the recorded writes have stopped changing.
 * The later trust tests put a hub in front of the connections that answers each hello with a
 * signed or a deliberately wrong welcome, and count the commands the agent obeys.
 */
#include "node/agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"
#include "support/fake_clock.h"
#include "trust/keys.h"
#include "trust/proof.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;

// One session's connection: the test plays the hub.
class FakeConn final : public ControlConn {
 public:
  // Waits for a message, the end of the stream or a close, for at most the timeout in force when
  // the call begins. The order of the checks matters: a close wins over queued messages, the end
  // of the stream counts once the queue is drained, and a timeout comes last. The EOF and timeout
  // texts turn up in the drop line that tests compare word for word.
  Error ReadMsg(control::Msg* out) override {
    std::unique_lock lock(mu_);
    const bool ready = changed_.wait_for(lock, timeout_, [&] { return closed_ || read_ended_ || !incoming_.empty(); });
    if (closed_) return NewError("use of closed network connection");
    if (read_ended_ && incoming_.empty()) return NewError("EOF");
    if (!ready) return NewError("i/o timeout");
    *out = incoming_.front();
    incoming_.pop_front();
    return Error();
  }
  Error WriteMsg(const control::Msg& msg) override {
    std::unique_lock lock(mu_);
    // The count is of messages already stored. With a limit of 2 the first two writes find sizes 0
    // and 1 and pass; the third finds 2 and blocks here.
    if (written_.size() >= stall_after_) {
      // A hub that stopped reading: the write ends only with the connection.
      ++stalled_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return closed_; });
      --stalled_;
    }
    if (closed_) return NewError("closed");
    written_.push_back(msg);
    changed_.notify_all();
    // The hook runs without the lock because it may call Send on this same connection, as
    // ScriptedHub does, and Send takes the same mutex. The message is already stored and announced
    // by then, so WaitWritten can return before the hook has finished.
    lock.unlock();
    if (on_write_) on_write_(msg);
    return Error();
  }
  void SetReadTimeout(Clock::duration timeout) override {
    std::lock_guard lock(mu_);
    timeout_ = timeout;
  }
  // Ignored, so a stalled write ends through Close alone. A test that sees the stall end therefore
  // knows that the agent closed the connection.
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    // Ends a blocked read and a stalled write alike, since both wait on changed_ and test closed_.
    // A second call changes nothing.
    closed_ = true;
    changed_.notify_all();
  }

  // Writes after the first `count` block until the connection is closed.
  void StallWritesAfter(size_t count) {
    std::lock_guard lock(mu_);
    stall_after_ = count;
  }
  // Sets the hook without taking the lock, and WriteMsg reads it the same way. It has to be in
  // place before the agent is handed the connection.
  void OnWrite(std::function<void(const control::Msg&)> hook) { on_write_ = std::move(hook); }
  // The hub's end of the stream, after what was sent.
  void EndRead() {
    std::lock_guard lock(mu_);
    read_ended_ = true;
    changed_.notify_all();
  }
  bool WaitStalled(Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    // Returns false if no write has stalled within the limit. stalled_ falls again once the
    // blocked write is released, so this asks about the present and not about the past.
    return changed_.wait_for(lock, limit, [&] { return stalled_ > 0; });
  }

  void Send(control::Msg msg) {
    std::lock_guard lock(mu_);
    // Messages may be queued before the agent has dialed; they wait here until its first read. The
    // tests use this to have the welcome ready in advance.
    incoming_.push_back(std::move(msg));
    changed_.notify_all();
  }
  // Waits until `count` messages have been written.
  std::vector<control::Msg> WaitWritten(size_t count, Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    // The result of the wait is not looked at: the copy returned holds everything written so far,
    // which can be more than count, or fewer when the limit ran out. Callers check the size before
    // they index into it.
    changed_.wait_for(lock, limit, [&] { return written_.size() >= count; });
    return written_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<control::Msg> incoming_;
  std::vector<control::Msg> written_;
  // Long enough that a read does not time out by itself in a test. A timeout is seen only after
  // the agent has called SetReadTimeout with something shorter.
  Clock::duration timeout_ = 1h;
  bool closed_ = false;
  bool read_ended_ = false;
  size_t stall_after_ = SIZE_MAX;
  int stalled_ = 0;
  std::function<void(const control::Msg&)> on_write_;  // set before the agent runs
};

// Hands out the given connections one per dial, then refuses; counts dials.
class Dialer {
 public:
  explicit Dialer(std::vector<std::shared_ptr<FakeConn>> conns) : conns_(std::move(conns)) {}
  // The function returned points back to this object, so the Dialer must outlive the agent. A dial
  // is counted before the supply of connections is checked, so refused dials count too, and
  // WaitDials can be satisfied by one.
  ControlDialer Dial() {
    return [this](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
      std::lock_guard lock(mu_);
      const size_t n = dials_++;
      changed_.notify_all();
      if (n >= conns_.size()) return NewError("no more sessions in this test");
      // The agent takes sole ownership of what a dial returns and may destroy it at the end of a
      // session. This wrapper is what it owns, while the FakeConn behind it is shared, so that a
      // test can still read the written messages and the closed flag afterwards.
      struct Forward final : ControlConn {
        std::shared_ptr<FakeConn> c;
        Error ReadMsg(control::Msg* out) override { return c->ReadMsg(out); }
        Error WriteMsg(const control::Msg& m) override { return c->WriteMsg(m); }
        void SetReadTimeout(Clock::duration t) override { c->SetReadTimeout(t); }
        void SetWriteDeadline(std::optional<Clock::time_point> d) override { c->SetWriteDeadline(d); }
        void Close() override { c->Close(); }
      };
      auto forward = std::make_unique<Forward>();
      forward->c = conns_[n];
      return std::unique_ptr<ControlConn>(std::move(forward));
    };
  }
  bool WaitDials(size_t count, Clock::duration limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return dials_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  size_t dials_ = 0;
};

// Reports one fixed screen. Its last field is a recognisable device string, so that a test can
// search the encoded messages for it and show that it stays on the node.
class StaticCapture final : public Capture {
 public:
  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<Input>> List(const Context&) override {
    return std::vector<Input>{{"screen:1", "screen", "螢幕 1", 1920, 1080, true, false, "", "secret-device"}};
  }
  std::vector<std::string> Notes() override { return {"一則注意"}; }
};

// Redirects the process-wide log into a list for as long as the object lives. Lines arrive from
// the agent's threads, hence the lock. The tests declare it before the agent, so it is destroyed
// after it and the sink does not point to a dead object while the agent can still log.
class LogCapture {
 public:
  LogCapture() {
    log::Configure(log::NodeStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::Configure(log::NodeStyle()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view part) {
    size_t n = 0;
    // Counts lines that contain the text, not occurrences: a line with two matches adds one. Lines
    // returns a copy, so the search runs without holding up threads that log.
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The first value is the address the dialed URL is built from, the second reappears as the token
// of the hello and the third as its id.
Config TestConfig() { return {"127.0.0.1:39100", "tok", "lab-1-00000001", "教室 1", "both"}; }

AgentTimings FastTimings() {
  AgentTimings t;
  t.first_reconnect_delay = 5ms;
  // Not a doubling of the first delay, so the cap becomes visible: 5, 10, 20 and 40ms double as
  // they are, and the next step of 80ms is cut to 75ms.
  t.max_reconnect_delay = 75ms;
  t.dial_limit = 1s;
  t.status_interval = 20ms;
  t.read_timeout = 5s;
  t.display_interval = 10ms;
  t.input_interval = 10ms;
  return t;
}

// Follows one whole session: the greeting, the periodic statuses, three messages from the hub, and
// a cancel. The dial function refuses a second session, so everything written belongs to this one.
TEST(AgentTest, GreetingThenStatusesWithInputsAndNoDeviceStrings) {
  LogCapture logs;
  StaticCapture cap;
  auto conn = std::make_shared<FakeConn>();
  AgentEnvironment env;
  env.timings = FastTimings();
  bool dialed = false;
  env.dial = [&](const Context&, std::string_view url, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
    EXPECT_EQ(url, "ws://127.0.0.1:39100/ctl");
    if (dialed) return NewError("only one session in this test");
    dialed = true;
    struct Forward final : ControlConn {
      std::shared_ptr<FakeConn> c;
      Error ReadMsg(control::Msg* out) override { return c->ReadMsg(out); }
      Error WriteMsg(const control::Msg& m) override { return c->WriteMsg(m); }
      void SetReadTimeout(Clock::duration t) override { c->SetReadTimeout(t); }
      void SetWriteDeadline(std::optional<Clock::time_point> d) override { c->SetWriteDeadline(d); }
      void Close() override { c->Close(); }
    };
    auto forward = std::make_unique<Forward>();
    forward->c = conn;
    return std::unique_ptr<ControlConn>(std::move(forward));
  };
  env.host_name = [] { return std::string("lab-1"); };
  env.local_mac = [](std::string_view) { return std::string("3c:52:82:0a:1b:ff"); };
  int display_calls = 0;
  env.list_displays = [&](const Context&) -> Result<std::vector<control::Display>> {
    // The first listing fails on purpose. Early statuses may then carry no displays at all, and
    // the agent has to ask again after the error.
    if (++display_calls == 1) return NewError("not yet");
    return std::vector<control::Display>{{"d0", "主螢幕", 0, 0, 1920, 1080, true}};
  };
  version = "0.6.7";
  auto agent = Agent::NewAgent(&cap, "ffmpeg", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });

  conn->Send({.type = "welcome", .hub_version = "0.6.7", .heartbeat_sec = 30});
  // Eight messages are the greeting and seven statuses. At a status interval of 20ms this leaves
  // time for the input watcher, which runs every 10ms, to deliver its first list.
  std::vector<control::Msg> written = conn->WaitWritten(8);
  ASSERT_GE(written.size(), 8u);
  const control::Msg& hello = written[0];
  EXPECT_EQ(hello.type, "hello");
  EXPECT_EQ(hello.id, "lab-1-00000001");
  EXPECT_EQ(hello.ingest, "push");
  EXPECT_EQ(hello.platform, std::string(sys::OsName()) + "/" + std::string(sys::ArchName()));
  EXPECT_EQ(hello.version, "0.6.7");
  EXPECT_EQ(hello.token, "tok");
  EXPECT_EQ(hello.host, "lab-1");
  EXPECT_EQ(hello.mac, "3c:52:82:0a:1b:ff");
  ASSERT_TRUE(hello.status.has_value());
  EXPECT_TRUE(hello.status->assignment_state_known);
  EXPECT_FALSE(hello.inputs.has_value());  // the greeting carries only the status

  // The second flag starts as true because a status without displays is acceptable. When the field
  // is present its list must not be empty, and the last status carrying it decides.
  bool saw_inputs = false, saw_displays_absent_or_present = true;
  for (size_t i = 1; i < written.size(); ++i) {
    EXPECT_EQ(written[i].type, "status");
    ASSERT_TRUE(written[i].inputs.has_value());  // always present, maybe empty
    if (!written[i].inputs->empty()) {
      saw_inputs = true;
      // Searches the encoded text and not single fields, so the device string would be found
      // wherever it had been put.
      EXPECT_EQ(control::Encode(written[i]).find("secret-device"), std::string::npos);
    }
    if (written[i].displays) saw_displays_absent_or_present = !written[i].displays->empty();
  }
  EXPECT_TRUE(saw_inputs);
  EXPECT_TRUE(saw_displays_absent_or_present);

  conn->Send({.type = "error", .message = "密鑰不對"});
  conn->Send({.type = "source", .route_id = "r1"});
  conn->Send({.type = "Welcome"});  // types match exactly: ignored
  // Three more writes take about three status intervals, which gives the reading side time to
  // handle the messages just queued before the run is cancelled.
  conn->WaitWritten(written.size() + 3);
  run.Cancel();
  runner.join();
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(logs.Count("已上線：Hub 0.6.7，心跳 30 秒"), 1u);
  EXPECT_EQ(logs.Count("Hub 拒絕：密鑰不對"), 1u);
  EXPECT_EQ(logs.Count("⚠ 一則注意"), 1u);
  EXPECT_EQ(logs.Count("控制面斷線"), 0u) << "a cancelled session logs no drop line";
}

TEST(AgentTest, ReconnectDelaysDoubleToTheCapAndAreNeverReset) {
  LogCapture logs;
  StaticCapture cap;
  AgentEnvironment env;
  env.timings = FastTimings();
  std::atomic<int> dials = 0;
  std::shared_ptr<FakeConn> working;
  env.dial = [&](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
    const int n = ++dials;
    // The first three dials fail and log 5, 10 and 20ms. This session drops as soon as it is used
    // and has to log 40ms; an agent that reset its delay after a successful dial would log 5ms
    // here.
    if (n == 4) {
      // One session that works and then ends: the delay after it keeps growing.
      auto conn = std::make_unique<FakeConn>();
      conn->Close();
      return std::unique_ptr<ControlConn>(std::move(conn));
    }
    return Errorf("dial tcp 127.0.0.1:39100: connect: Connection refused");
  };
  env.host_name = [] { return std::string("h"); };
  env.local_mac = [](std::string_view) { return std::string(); };
  auto agent = Agent::NewAgent(&cap, "", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });
  // Polls for up to five seconds. Seven drops need about 5+10+20+40+75+75 = 225ms of waiting, so
  // the loop normally ends far earlier.
  for (int i = 0; i < 500 && logs.Count("控制面斷線") < 7; ++i) std::this_thread::sleep_for(10ms);
  run.Cancel();
  runner.join();
  std::vector<std::string> delays;
  for (const std::string& line : logs.Lines()) {
    const size_t end = line.find(" 後重連；目前的供流維持不變");
    if (end == std::string::npos) continue;
    // Searches backwards from the end of the delay for the bracket and comma that close the error
    // text, so the contents of the error do not matter. Positions and lengths are in bytes, which
    // is why the separator's own size is used.
    const size_t start = line.rfind("），", end);
    delays.push_back(
        line.substr(start + std::string_view("），").size(), end - start - std::string_view("），").size()));
  }
  ASSERT_GE(delays.size(), 7u);
  // Compares the first seven delays and no more, since further drops can be logged between the
  // last poll and the cancel.
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "75ms", "75ms", "75ms"}));
  // The separator in front of the delay keeps 75ms from matching 5ms, so exactly one line fits.
  EXPECT_EQ(logs.Count("控制面斷線（dial tcp 127.0.0.1:39100: connect: Connection refused），5ms 後重連"), 1u);
}

TEST(AgentTest, SilentHubEndsTheSessionAfterTheReadTimeout) {
  LogCapture logs;
  StaticCapture cap;
  AgentEnvironment env;
  env.timings = FastTimings();
  // A FakeConn starts with a read timeout of one hour, so the drop appears in time only if the
  // agent passes this value on to the connection.
  env.timings.read_timeout = 50ms;
  env.timings.first_reconnect_delay = 1h;  // one drop is enough
  env.dial = [&](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
    return std::unique_ptr<ControlConn>(std::make_unique<FakeConn>());
  };
  env.host_name = [] { return std::string("h"); };
  env.local_mac = [](std::string_view) { return std::string(); };
  auto agent = Agent::NewAgent(&cap, "", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });
  for (int i = 0; i < 300 && logs.Count("控制面斷線") == 0; ++i) std::this_thread::sleep_for(10ms);
  run.Cancel();
  runner.join();
  EXPECT_EQ(logs.Count("控制面斷線（i/o timeout），1h0m0s 後重連"), 1u);
}

// Lists nothing until the agent stops, so that the watcher neither reports
// nor paces itself on the test's clock.
class SilentCapture final : public Capture {
 public:
  Result<std::vector<std::string>> EncoderArgs(const Context&, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> InputArgs(const Input&, const Input*, const Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<Input>> List(const Context& ctx) override {
    ctx.Wait();
    return NewError("stopped");
  }
  std::vector<std::string> Notes() override { return {}; }
};

// The environment keeps a pointer to the dialer, which must therefore outlive the agent. Tests
// that need other timings or a fake clock change the returned value before they create the agent.
AgentEnvironment QuietEnvironment(Dialer& dialer) {
  AgentEnvironment env;
  env.timings = FastTimings();
  env.dial = dialer.Dial();
  env.host_name = [] { return std::string("h"); };
  env.local_mac = [](std::string_view) { return std::string(); };
  return env;
}

// A hub that stops reading blocks the status writes; when its session ends
// the connection is closed at once, so the reconnect is not held up until
// the write deadline.
TEST(AgentTest, SessionEndIsNotHeldUpByAStalledStatusWrite) {
  LogCapture logs;
  SilentCapture cap;
  auto stalled = std::make_shared<FakeConn>();
  stalled->StallWritesAfter(2);  // the greeting and the first status go out
  Dialer dialer({stalled, std::make_shared<FakeConn>()});
  AgentEnvironment env = QuietEnvironment(dialer);
  // An agent that waited for the blocked write to run into its limit would be held for an hour,
  // far beyond the five seconds allowed for the second dial.
  env.timings.status_write_limit = 1h;
  env.timings.first_reconnect_delay = 1ms;
  auto agent = Agent::NewAgent(&cap, "", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });

  // The order matters: only when a write is known to be blocked may the hub end the stream.
  // Otherwise the session could end between two writes and the test would pass without testing
  // anything.
  EXPECT_TRUE(stalled->WaitStalled()) << "no status write reached the stalled hub";
  stalled->EndRead();
  EXPECT_TRUE(dialer.WaitDials(2, 5s)) << "the session's end waited for the blocked status write";
  run.Cancel();
  runner.join();
  EXPECT_EQ(logs.Count("控制面斷線（EOF），1ms 後重連"), 1u);
}

// Statuses come every interval even when each write takes most of it.
TEST(AgentTest, StatusesTickOnAFixedScheduleWhenWritesAreSlow) {
  SilentCapture cap;
  FakeClock clock;
  auto conn = std::make_shared<FakeConn>();
  std::mutex mu;
  std::vector<Clock::duration> status_times;
  conn->OnWrite([&](const control::Msg& msg) {
    // The greeting is of another type, so it neither records a time nor moves the clock.
    if (msg.type != "status") return;
    {
      std::lock_guard lock(mu);
      status_times.push_back(clock.Elapsed());
    }
    // Makes the write itself take 1.5s of fake time. Counted from the first status, that write
    // ends at 1.5s and the ticks follow at 3.5s, 5.5s and 7.5s; an agent that waited 2s after each
    // write would drift to gaps of 3.5s.
    clock.Advance(1500ms);
  });
  Dialer dialer({conn});
  AgentEnvironment env = QuietEnvironment(dialer);
  env.timings.status_interval = 2s;
  env.clock = clock.Loop();
  auto agent = Agent::NewAgent(&cap, "", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });
  conn->WaitWritten(7);  // the greeting, the first status, five ticks
  run.Cancel();
  // The seventh message is stored before its hook runs, so WaitWritten may return while that hook
  // is still at work. The join makes sure that it has finished before the times are read.
  runner.join();

  std::lock_guard lock(mu);
  ASSERT_GE(status_times.size(), 6u);
  // The first status follows the greeting; the ticks count from its end.
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(status_times[i] - status_times[i - 1], 2s) << i;
}

// A hub that floods the node loses its session after its burst, and the
// repeated lines it causes are summarised.
TEST(AgentTest, FloodingHubLosesTheSessionAndRepeatsAreSummarised) {
  LogCapture logs;
  SilentCapture cap;
  FakeClock clock;  // stands still: nothing refills the budget
  auto conn = std::make_shared<FakeConn>();
  control::Msg again;
  again.type = "error";
  again.message = "又來了";
  // Everything is queued before the agent dials, so its reader finds the flood without a pause in
  // between.
  for (int i = 0; i < 1000; ++i) conn->Send(again);
  Dialer dialer({conn});
  AgentEnvironment env = QuietEnvironment(dialer);
  env.timings.hub_message_burst = 50;
  env.timings.hub_message_rate = 10;
  env.timings.status_interval = 1h;  // no status wait moves the clock
  env.timings.first_reconnect_delay = 1h;
  env.clock = clock.Loop();
  auto agent = Agent::NewAgent(&cap, "", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });
  for (int i = 0; i < 500 && logs.Count("控制面斷線") == 0; ++i) std::this_thread::sleep_for(10ms);
  run.Cancel();
  runner.join();
  EXPECT_EQ(logs.Count("控制面斷線（Hub 傳來的訊息太多（每秒超過 10 則）），1h0m0s 後重連"), 1u);
  // The budget lets 50 messages through before the session ends. The first 3 are printed in full
  // and the other 47 are counted, which gives the single summary line expected next.
  EXPECT_EQ(logs.Count("Hub 拒絕：又來了"), 3u);
  EXPECT_EQ(logs.Count("（以上訊息重複 47 次）"), 1u);
  EXPECT_LE(logs.Lines().size(), 6u);
}

TEST(RepeatLogTest, RunsOfOneLineAreSummarised) {
  LogCapture logs;
  FakeClock clock;
  // The 2 is how many equal lines are printed in full, and the 10s the least time between
  // summaries. Of the first six A lines two are printed and four counted; the seventh, after the
  // interval, makes it 5 and prints the summary. The eighth is counted, and B forces a summary of
  // 1 before it is printed itself.
  RepeatLog repeats([&] { return clock.Now(); }, 2, 10s);
  for (int i = 0; i < 6; ++i) repeats.Print("A");
  clock.Advance(10s);
  repeats.Print("A");  // a summary at most once per interval
  repeats.Print("A");
  repeats.Print("B");  // the run ends
  repeats.Print("B");
  repeats.Print("B");
  repeats.Flush();
  // Nothing was held back since the first flush, so the second one must print nothing.
  repeats.Flush();
  std::vector<std::string> messages;
  // Cuts off everything up to and including the seven-character tag; the line break at the end
  // stays and is part of the comparison.
  for (const std::string& line : logs.Lines()) messages.push_back(line.substr(line.find("[node] ") + 7));
  EXPECT_EQ(messages, (std::vector<std::string>{"A\n", "A\n", "（以上訊息重複 5 次）\n", "（以上訊息重複 1 次）\n",
                                                "B\n", "B\n", "（以上訊息重複 1 次）\n"}));
}

TEST(AgentTest, ReportKeepsTheNoteUntilTheNextReport) {
  StaticCapture cap;
  auto agent = Agent::NewAgent(&cap, "", TestConfig());
  agent->Report("投影結束");
  EXPECT_EQ(agent->CurrentStatus().note, "投影結束");
  // Compares the raw text, which fixes the names and the order of the fields. It also shows that
  // false flags and a zero quality are written out, while empty route ids, a zero bitrate and an
  // unset playback_closed are left out.
  EXPECT_EQ(
      control::Encode({.type = "status", .status = agent->CurrentStatus()}),
      R"({"type":"status","status":{"streaming":false,"assignmentStateKnown":true,"sourceAssigned":false,"receiving":false,"quality":0,"note":"投影結束"}})");
  agent->Report("");
  EXPECT_EQ(agent->CurrentStatus().note, "");
}

// --- the hub's proof -------------------------------------------------------

// A hub that answers each session's hello with the welcome `answer` makes
// of it (and of the session's number), then with a receive and a source
// command, which a node must obey only from a proven hub. Every connection
// reached `dialed`.
class ScriptedHub {
 public:
  using Answer = std::function<control::Msg(const control::Msg& hello, size_t session)>;
  ScriptedHub(net::Endpoint dialed, Answer answer) : dialed_(dialed), answer_(std::move(answer)) {}

  ControlDialer Dial() {
    return [this](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
      auto conn = std::make_shared<FakeConn>();
      size_t session;
      {
        std::lock_guard lock(mu_);
        // Number and entry are taken under one lock, so the session number is also the index of
        // the connection in conns_.
        session = conns_.size();
        conns_.push_back(conn);
        changed_.notify_all();
      }
      // The hub keeps its connections; a shared pointer here would keep
      // each alive by itself.
      conn->OnWrite([this, raw = conn.get(), session](const control::Msg& msg) {
        if (msg.type != "hello") return;
        FakeConn* conn = raw;
        conn->Send(answer_(msg, session));
        // Both commands are queued right behind the answer, whatever the agent makes of it. An
        // agent that read on after a bad welcome would find them and be caught obeying.
        conn->Send({.type = "receive", .route_id = "r1", .addr = "127.0.0.1", .port = 39300});
        conn->Send({.type = "source", .route_id = "r2", .addr = "127.0.0.1", .port = 39301, .mode = "push"});
      });
      // Unlike the wrappers above, this one also reports a remote endpoint, because the proofs of
      // both sides are bound to the address that was dialed.
      struct Forward final : ControlConn {
        std::shared_ptr<FakeConn> c;
        net::Endpoint remote;
        Error ReadMsg(control::Msg* out) override { return c->ReadMsg(out); }
        Error WriteMsg(const control::Msg& m) override { return c->WriteMsg(m); }
        void SetReadTimeout(Clock::duration t) override { c->SetReadTimeout(t); }
        void SetWriteDeadline(std::optional<Clock::time_point> d) override { c->SetWriteDeadline(d); }
        void Close() override { c->Close(); }
        net::Endpoint RemoteEndpoint() const override { return remote; }
      };
      auto forward = std::make_unique<Forward>();
      forward->c = conn;
      forward->remote = dialed_;
      return std::unique_ptr<ControlConn>(std::move(forward));
    };
  }
  // The first `count` connections, once there are that many.
  std::vector<std::shared_ptr<FakeConn>> WaitConns(size_t count, Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    // The copy returned holds every connection made so far: more than count if the agent has
    // dialed again, fewer if the limit ran out.
    changed_.wait_for(lock, limit, [&] { return conns_.size() >= count; });
    return conns_;
  }

 private:
  const net::Endpoint dialed_;
  const Answer answer_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
};

// Gives each test a fresh directory for the node's key file and two key pairs: the one whose
// public half the configuration names, and another that the node has no reason to accept.
class AgentTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("lv-agent-trust-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
    auto classroom = signing::PrivateKey::Generate();
    auto other = signing::PrivateKey::Generate();
    ASSERT_TRUE(classroom.ok() && other.ok());
    classroom_.emplace(*classroom);
    other_.emplace(*other);
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  Config TrustingConfig() const {
    Config config = TestConfig();
    // A configured hub key is what makes the agent demand a proof. TestConfig alone leaves it
    // unset, and the plain welcome of the earlier tests is enough there.
    config.hub_key = trust::EncodePublicKey(classroom_->public_key());
    return config;
  }
  AgentEnvironment Environment(ScriptedHub& hub) {
    AgentEnvironment env;
    env.timings = FastTimings();
    env.dial = hub.Dial();
    env.host_name = [] { return std::string("h"); };
    env.local_mac = [](std::string_view) { return std::string(); };
    env.key_file = path::Join({dir_, "node.key"});
    // Counts obedience instead of doing any work. A source command reaches this factory; a receive
    // command reaches open_browser, because no FFplay is set here and the receiver page is used in
    // its place.
    env.new_source = [this](SourceSpec) -> std::unique_ptr<SourcePipeline> {
      ++obeyed_;
      return nullptr;
    };
    env.open_browser = [this](std::string_view) {
      ++obeyed_;
      return Error();
    };
    return env;
  }
  // The welcome of a hub holding `key`, proving itself over `endpoint`.
  static control::Msg Welcome(const signing::PrivateKey& key, const control::Msg& hello, net::Endpoint endpoint) {
    const trust::Challenge challenge = trust::ParseChallenge(hello.challenge).value();
    // The signature covers the challenge from this hello, the node's id and an endpoint. Changing
    // any one of them, or the key, gives a welcome that is well formed but must be refused.
    const signing::Signature proof = trust::SignHubProof(key, {challenge, hello.id, endpoint}).value();
    // The welcome carries a new challenge for the node to sign in its turn. The session name is
    // derived from the hello's challenge, so it follows each session's own value.
    return {.type = "welcome",
            .hub_version = "0.6.7",
            .heartbeat_sec = 15,
            .challenge = trust::EncodeChallenge(trust::NewChallenge().value()),
            .proof = trust::EncodeSignature(proof),
            .session = "s-" + hello.challenge.substr(0, 8)};
  }

  const net::Endpoint dialed_{net::IpAddress::V4(127, 0, 0, 1), 39100};
  const net::Endpoint elsewhere_{net::IpAddress::V4(127, 0, 0, 2), 39100};
  std::string dir_;
  std::optional<signing::PrivateKey> classroom_;
  std::optional<signing::PrivateKey> other_;
  std::atomic<int> obeyed_ = 0;
};

TEST_F(AgentTrustTest, AHubThatCannotProveItselfIsNeverObeyedAndRefusedOnce) {
  struct Case {
    const char* name;
    ScriptedHub::Answer answer;
  };
  const Case cases[] = {
      {"a hub with another key", [&](const control::Msg& hello, size_t) { return Welcome(*other_, hello, dialed_); }},
      {"a proof made for another address (a forwarded challenge)",
       [&](const control::Msg& hello, size_t) { return Welcome(*classroom_, hello, elsewhere_); }},
      {"a welcome without a proof",
       [](const control::Msg&, size_t) { return control::Msg{.type = "welcome", .hub_version = "0.6.7"}; }},
      {"a proof for another node",
       [&](const control::Msg& hello, size_t) {
         // Alters only the id that is signed; key, challenge and address stay right, so the
         // refusal can come from the id alone.
         control::Msg other_node = hello;
         other_node.id = "lab-2-00000002";
         return Welcome(*classroom_, other_node, dialed_);
       }},
      {"an answer that is no welcome",
       [](const control::Msg&, size_t) { return control::Msg{.type = "source", .route_id = "r0"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    StaticCapture cap;
    ScriptedHub hub(dialed_, c.answer);
    auto agent = Agent::NewAgent(&cap, "ffmpeg", TrustingConfig(), Environment(hub));
    CancelSource run;
    std::thread runner([&] { agent->Run(run.context()); });
    // Four connections mean at least three retries after the first refusal. With them the test can
    // show both that the agent keeps trying and that it does not log each attempt.
    const auto conns = hub.WaitConns(4);
    for (int i = 0; i < 500 && agent->HubRefusal().empty(); ++i) std::this_thread::sleep_for(10ms);
    run.Cancel();
    runner.join();
    ASSERT_GE(conns.size(), 4u) << "the node keeps trying its hub";
    // The last session may have been cancelled before its hello.
    for (size_t i = 0; i + 1 < conns.size(); ++i) {
      const std::vector<control::Msg> written = conns[i]->WaitWritten(1);
      ASSERT_EQ(written.size(), 1u) << "nothing after the hello: no status, no proof";
      EXPECT_EQ(written[0].type, "hello");
      EXPECT_FALSE(written[0].status.has_value()) << "not even the greeting's status";
      EXPECT_EQ(trust::ParsePublicKey(written[0].public_key).ok(), true);
      EXPECT_TRUE(trust::ParseChallenge(written[0].challenge).ok());
    }
    EXPECT_NE(conns[0]->WaitWritten(1)[0].challenge, conns[1]->WaitWritten(1)[0].challenge) << "fresh per session";
    // Reads the counter and sets it back in one step, so that each case starts from zero.
    EXPECT_EQ(obeyed_.exchange(0), 0);
    EXPECT_EQ(logs.Count("不接受 Hub 的指令"), 1u) << "one line, not one per retry";
    EXPECT_EQ(logs.Count("控制面斷線"), 0u);
    EXPECT_EQ(logs.Count("已上線"), 0u);
    EXPECT_FALSE(agent->HubRefusal().empty());
  }
}

TEST_F(AgentTrustTest, TheClassroomHubIsJoinedAtOnceAndGetsTheNodesProof) {
  LogCapture logs;
  StaticCapture cap;
  std::mutex mu;
  std::optional<control::Msg> sent;
  ScriptedHub hub(dialed_, [&](const control::Msg& hello, size_t) {
    std::lock_guard lock(mu);
    // Keeps a copy of exactly what was sent, since its challenge and session are needed later to
    // verify the node's proof. The function runs on the agent's thread, hence the lock.
    sent = Welcome(*classroom_, hello, dialed_);
    return *sent;
  });
  auto agent = Agent::NewAgent(&cap, "ffmpeg", TrustingConfig(), Environment(hub));
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });
  const auto conns = hub.WaitConns(1);
  ASSERT_EQ(conns.size(), 1u);
  const std::vector<control::Msg> written = conns[0]->WaitWritten(3);
  ASSERT_GE(written.size(), 3u);
  // The statuses do not wait for the commands, so three written messages do not mean that receive
  // and source have been handled. This wait covers the gap.
  for (int i = 0; i < 500 && obeyed_ < 2; ++i) std::this_thread::sleep_for(10ms);
  run.Cancel();
  runner.join();

  // The proof is the node's key (as its hello named it) over the hub's
  // challenge, the session and the address dialed.
  const control::Msg& hello = written[0];
  ASSERT_EQ(written[1].type, "proof");
  EXPECT_EQ(written[2].type, "status");
  auto node_key = trust::ParsePublicKey(hello.public_key);
  ASSERT_TRUE(node_key.ok());
  auto signature = trust::ParseSignature(written[1].proof);
  ASSERT_TRUE(signature.ok());
  {
    std::lock_guard lock(mu);
    const trust::NodeProofInput input{trust::ParseChallenge(sent->challenge).value(), hello.id, sent->session, dialed_};
    const Error verified = trust::VerifyNodeProof(*node_key, input, *signature);
    EXPECT_FALSE(verified) << verified.message();
    const trust::NodeProofInput elsewhere{input.challenge, hello.id, sent->session, elsewhere_};
    // An Error is true when it holds a failure. The same signature checked against the other
    // address must fail, which shows that the endpoint really is part of what the node signed.
    EXPECT_TRUE(trust::VerifyNodeProof(*node_key, elsewhere, *signature));
  }
  EXPECT_GE(obeyed_, 2) << "the receive and the source of a proven hub are obeyed";
  EXPECT_EQ(logs.Count("已上線：Hub 0.6.7"), 1u);
  EXPECT_EQ(logs.Count("不接受"), 0u);
  EXPECT_EQ(agent->HubRefusal(), "");

  // The key file was made owner-only beside the configuration, and is the
  // key the hello named.
  auto stored = trust::LoadKeyFile(path::Join({dir_, "node.key"}));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(trust::EncodePublicKey(stored->public_key()), hello.public_key);
}

TEST_F(AgentTrustTest, AReplayedWelcomeIsRefused) {
  LogCapture logs;
  StaticCapture cap;
  std::mutex mu;
  std::optional<control::Msg> first;
  ScriptedHub hub(dialed_, [&](const control::Msg& hello, size_t session) {
    std::lock_guard lock(mu);
    // Only the first session gets a fresh signature. Later hellos carry new challenges, so the old
    // proof no longer fits them although key, id and address are unchanged.
    if (session == 0) first = Welcome(*classroom_, hello, dialed_);
    return *first;
  });
  auto agent = Agent::NewAgent(&cap, "ffmpeg", TrustingConfig(), Environment(hub));
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });
  auto conns = hub.WaitConns(1);
  ASSERT_EQ(conns.size(), 1u);
  // The second message is sent only after the hub has been accepted, so the welcome is known to
  // have been good once before it is replayed.
  ASSERT_GE(conns[0]->WaitWritten(2).size(), 2u);
  conns[0]->EndRead();  // the first session ends; the next gets the same welcome
  conns = hub.WaitConns(4);
  for (int i = 0; i < 500 && agent->HubRefusal().empty(); ++i) std::this_thread::sleep_for(10ms);
  run.Cancel();
  runner.join();
  ASSERT_GE(conns.size(), 4u);
  for (size_t i = 1; i + 1 < conns.size(); ++i) EXPECT_EQ(conns[i]->WaitWritten(1).size(), 1u) << "session " << i;
  EXPECT_EQ(logs.Count("不接受 Hub 的指令"), 1u);
}

}  // namespace
}  // namespace lv::node
