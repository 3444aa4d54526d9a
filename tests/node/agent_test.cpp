#include "node/agent.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/log.h"
#include "platform/sys.h"
#include "support/fake_clock.h"

namespace lv::node {
namespace {

using namespace std::chrono_literals;

// One session's connection: the test plays the hub.
class FakeConn final : public ControlConn {
 public:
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
    lock.unlock();
    if (on_write_) on_write_(msg);
    return Error();
  }
  void SetReadTimeout(Clock::duration timeout) override {
    std::lock_guard lock(mu_);
    timeout_ = timeout;
  }
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Writes after the first `count` block until the connection is closed.
  void StallWritesAfter(size_t count) {
    std::lock_guard lock(mu_);
    stall_after_ = count;
  }
  void OnWrite(std::function<void(const control::Msg&)> hook) { on_write_ = std::move(hook); }
  // The hub's end of the stream, after what was sent.
  void EndRead() {
    std::lock_guard lock(mu_);
    read_ended_ = true;
    changed_.notify_all();
  }
  bool WaitStalled(Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return stalled_ > 0; });
  }

  void Send(control::Msg msg) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(msg));
    changed_.notify_all();
  }
  // Waits until `count` messages have been written.
  std::vector<control::Msg> WaitWritten(size_t count, Clock::duration limit = 5s) {
    std::unique_lock lock(mu_);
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
  ControlDialer Dial() {
    return [this](const Context&, std::string_view, Clock::duration) -> Result<std::unique_ptr<ControlConn>> {
      std::lock_guard lock(mu_);
      const size_t n = dials_++;
      changed_.notify_all();
      if (n >= conns_.size()) return NewError("no more sessions in this test");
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
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

Config TestConfig() { return {"127.0.0.1:39100", "tok", "lab-1-00000001", "教室 1", "both"}; }

AgentTimings FastTimings() {
  AgentTimings t;
  t.first_reconnect_delay = 5ms;
  t.max_reconnect_delay = 75ms;
  t.dial_limit = 1s;
  t.status_interval = 20ms;
  t.read_timeout = 5s;
  t.display_interval = 10ms;
  t.input_interval = 10ms;
  return t;
}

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
    if (++display_calls == 1) return NewError("not yet");
    return std::vector<control::Display>{{"d0", "主螢幕", 0, 0, 1920, 1080, true}};
  };
  version = "0.6.7";
  auto agent = Agent::NewAgent(&cap, "ffmpeg", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });

  conn->Send({.type = "welcome", .hub_version = "0.6.7", .heartbeat_sec = 30});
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

  bool saw_inputs = false, saw_displays_absent_or_present = true;
  for (size_t i = 1; i < written.size(); ++i) {
    EXPECT_EQ(written[i].type, "status");
    ASSERT_TRUE(written[i].inputs.has_value());  // always present, maybe empty
    if (!written[i].inputs->empty()) {
      saw_inputs = true;
      EXPECT_EQ(control::Encode(written[i]).find("secret-device"), std::string::npos);
    }
    if (written[i].displays) saw_displays_absent_or_present = !written[i].displays->empty();
  }
  EXPECT_TRUE(saw_inputs);
  EXPECT_TRUE(saw_displays_absent_or_present);

  conn->Send({.type = "error", .message = "密鑰不對"});
  conn->Send({.type = "source", .route_id = "r1"});
  conn->Send({.type = "Welcome"});  // types match exactly: ignored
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
  for (int i = 0; i < 500 && logs.Count("控制面斷線") < 7; ++i) std::this_thread::sleep_for(10ms);
  run.Cancel();
  runner.join();
  std::vector<std::string> delays;
  for (const std::string& line : logs.Lines()) {
    const size_t end = line.find(" 後重連；目前的供流維持不變");
    if (end == std::string::npos) continue;
    const size_t start = line.rfind("），", end);
    delays.push_back(
        line.substr(start + std::string_view("），").size(), end - start - std::string_view("），").size()));
  }
  ASSERT_GE(delays.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 7),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "75ms", "75ms", "75ms"}));
  EXPECT_EQ(logs.Count("控制面斷線（dial tcp 127.0.0.1:39100: connect: Connection refused），5ms 後重連"), 1u);
}

TEST(AgentTest, SilentHubEndsTheSessionAfterTheReadTimeout) {
  LogCapture logs;
  StaticCapture cap;
  AgentEnvironment env;
  env.timings = FastTimings();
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
  env.timings.status_write_limit = 1h;
  env.timings.first_reconnect_delay = 1ms;
  auto agent = Agent::NewAgent(&cap, "", TestConfig(), env);
  CancelSource run;
  std::thread runner([&] { agent->Run(run.context()); });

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
    if (msg.type != "status") return;
    {
      std::lock_guard lock(mu);
      status_times.push_back(clock.Elapsed());
    }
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
  EXPECT_EQ(logs.Count("Hub 拒絕：又來了"), 3u);
  EXPECT_EQ(logs.Count("（以上訊息重複 47 次）"), 1u);
  EXPECT_LE(logs.Lines().size(), 6u);
}

TEST(RepeatLogTest, RunsOfOneLineAreSummarised) {
  LogCapture logs;
  FakeClock clock;
  RepeatLog repeats([&] { return clock.Now(); }, 2, 10s);
  for (int i = 0; i < 6; ++i) repeats.Print("A");
  clock.Advance(10s);
  repeats.Print("A");  // a summary at most once per interval
  repeats.Print("A");
  repeats.Print("B");  // the run ends
  repeats.Print("B");
  repeats.Print("B");
  repeats.Flush();
  repeats.Flush();
  std::vector<std::string> messages;
  for (const std::string& line : logs.Lines()) messages.push_back(line.substr(line.find("[node] ") + 7));
  EXPECT_EQ(messages, (std::vector<std::string>{"A\n", "A\n", "（以上訊息重複 5 次）\n", "（以上訊息重複 1 次）\n",
                                                "B\n", "B\n", "（以上訊息重複 1 次）\n"}));
}

TEST(AgentTest, ReportKeepsTheNoteUntilTheNextReport) {
  StaticCapture cap;
  auto agent = Agent::NewAgent(&cap, "", TestConfig());
  agent->Report("投影結束");
  EXPECT_EQ(agent->CurrentStatus().note, "投影結束");
  EXPECT_EQ(
      control::Encode({.type = "status", .status = agent->CurrentStatus()}),
      R"({"type":"status","status":{"streaming":false,"assignmentStateKnown":true,"sourceAssigned":false,"receiving":false,"quality":0,"note":"投影結束"}})");
  agent->Report("");
  EXPECT_EQ(agent->CurrentStatus().note, "");
}

}  // namespace
}  // namespace lv::node
