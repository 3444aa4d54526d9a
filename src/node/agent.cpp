#include "node/agent.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/sys.h"
#include "ws/conn.h"

namespace lv::node {

const Error ErrHubFlood = NewError("Hub 傳來的訊息太多");

namespace {

// Holds a session to AgentTimings' message budget: a token bucket that
// starts full.
class MessageBudget {
 public:
  MessageBudget(const AgentTimings& timings, std::function<Clock::time_point()> now)
      : burst_(std::max(1, timings.hub_message_burst)),
        rate_(std::max(1, timings.hub_message_rate)),
        now_(std::move(now)),
        tokens_(burst_),
        at_(now_()) {}

  // Takes one message from the budget; false when it is spent.
  bool Take() {
    const Clock::time_point now = now_();
    const double seconds = std::chrono::duration<double>(now - at_).count();
    at_ = now;
    tokens_ = std::min<double>(burst_, tokens_ + std::max(0.0, seconds) * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  int rate() const { return rate_; }

 private:
  const int burst_;
  const int rate_;
  const std::function<Clock::time_point()> now_;
  double tokens_;
  Clock::time_point at_;
};

class WebSocketControlConn final : public ControlConn {
 public:
  explicit WebSocketControlConn(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}
  // Whatever the decoder cannot take is an error value that ends the
  // session; it never ends the node.
  Error ReadMsg(control::Msg* out) override { return conn_->ReadJSON(out); }
  Error WriteMsg(const control::Msg& msg) override { return conn_->WriteJSON(msg); }
  void SetReadTimeout(Clock::duration timeout) override { conn_->SetReadTimeout(timeout); }
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override { conn_->SetWriteDeadline(deadline); }
  void Close() override { conn_->Close(); }

 private:
  std::unique_ptr<ws::Conn> conn_;
};

}  // namespace

Result<std::unique_ptr<ControlConn>> DialWebSocket(const Context& ctx, std::string_view url, Clock::duration limit) {
  LV_ASSIGN_OR_RETURN(std::unique_ptr<ws::Conn> conn, ws::Conn::Dial(ctx, url, {}, limit));
  return std::unique_ptr<ControlConn>(std::make_unique<WebSocketControlConn>(std::move(conn)));
}

std::vector<control::Input> RegistryInputs(const std::vector<Input>& inputs) {
  std::vector<control::Input> records;
  records.reserve(inputs.size());
  for (const Input& in : inputs) {
    records.push_back({in.ID, in.Kind, in.Name, in.Width, in.Height, in.Primary, in.Loopback, in.Note});
  }
  return records;
}

std::unique_ptr<Agent> Agent::NewAgent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env) {
  return std::unique_ptr<Agent>(new Agent(cap, std::move(ffmpeg), std::move(cfg), std::move(env)));
}

Agent::Agent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env)
    : cfg(std::move(cfg)),
      cap(cap),
      ffmpeg(std::move(ffmpeg)),
      env(std::move(env)),
      watcher(
          cap, [this](const std::vector<Input>& list) { onInputsChanged(list); }, this->env.timings.inputInterval,
          this->env.clock),
      hub_log_(this->env.clock.now) {}

void Agent::Run(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    runCtx = ctx;
  }
  std::jthread watching([this, ctx] { watcher.Run(ctx); });
  std::jthread displaying([this, ctx] { displayLoop(ctx); });

  // The delay grows over the life of the process and is never reset: a hub
  // that keeps dropping sessions is not hammered every second.
  Clock::duration delay = env.timings.firstReconnectDelay;
  while (!ctx.Done()) {
    Error err = session(ctx);
    if (ctx.Done()) break;
    log::Printf("控制面斷線（%s），%v 後重連；目前的供流維持不變", Printable(err.message()), delay);
    if (ctx.WaitFor(delay)) break;
    delay = std::min(delay * 2, env.timings.maxReconnectDelay);
  }
  stopAssignments();
}

Error Agent::session(const Context& ctx) {
  const std::string url = "ws://" + cfg.Hub + "/ctl";
  LV_ASSIGN_OR_RETURN(std::unique_ptr<ControlConn> dialed, env.dial(ctx, url, env.timings.dialLimit));
  std::shared_ptr<ControlConn> c(std::move(dialed));
  CancelRegistration close_on_cancel = ctx.OnCancel([c] { c->Close(); });

  control::Msg hello;
  hello.Type = control::kHello;
  hello.ID = cfg.ID;
  hello.Name = cfg.Name;
  hello.Kind = cfg.Kind;
  hello.Ingest = control::kIngestPush;
  hello.Platform = std::string(sys::OsName()) + "/" + std::string(sys::ArchName());
  hello.Version = Version;
  hello.Token = cfg.Token;
  hello.Host = env.hostName();
  hello.MAC = env.localMAC(cfg.Hub);
  hello.Status = currentStatus();
  if (Error err = c->WriteMsg(hello)) {
    close_on_cancel.Reset();
    c->Close();
    return err;
  }
  {
    std::lock_guard lock(mu);
    conn = c;
  }
  reportStatus();

  CancelSource stop_status(ctx);
  std::jthread status_task([this, stop = stop_status.context()] { statusLoop(stop); });

  c->SetReadTimeout(env.timings.readTimeout);
  MessageBudget budget(env.timings, env.clock.now);
  Error read_error;
  for (;;) {
    control::Msg msg;  // fresh for every message: nothing carries over
    if (Error err = c->ReadMsg(&msg)) {
      read_error = err;
      break;
    }
    if (!budget.Take()) {
      read_error = Errorf("%w（每秒超過 %d 則）", ErrHubFlood, budget.rate());
      break;
    }
    handle(ctx, msg);
  }

  // Closed before the status task is awaited: a status write blocked on a
  // hub that stopped reading ends at once instead of at its deadline.
  {
    std::lock_guard lock(mu);
    if (conn == c) conn.reset();
  }
  close_on_cancel.Reset();
  c->Close();
  stop_status.Cancel();
  status_task.join();
  hub_log_.Flush();
  return read_error;
}

void Agent::handle(const Context&, const control::Msg& msg) {
  if (msg.Type == control::kWelcome) {
    // The cadence stays at its own values whatever the hub announces.
    hub_log_.Print(Sprintf("已上線：Hub %s，心跳 %d 秒", Printable(msg.HubVersion), msg.HeartbeatSec));
  } else if (msg.Type == control::kError) {
    hub_log_.Print(Sprintf("Hub 拒絕：%s", Printable(msg.Message)));
  } else if (msg.Type == control::kSource || msg.Type == control::kInputs || msg.Type == control::kSettings ||
             msg.Type == control::kOutput || msg.Type == control::kReceive || msg.Type == control::kStop) {
    handleAssignment(msg);
  }
}

void Agent::handleAssignment(const control::Msg& msg) {
  // Sending and receiving are not part of this build yet: the command is
  // acknowledged in the log so that an operator sees it arrived.
  if (msg.RouteID.empty()) {
    hub_log_.Print(Sprintf("收到「%s」指令：這個版本還不會執行", Printable(msg.Type)));
  } else {
    hub_log_.Print(
        Sprintf("收到「%s」指令（路線 %s）：這個版本還不會執行", Printable(msg.Type), Printable(msg.RouteID)));
  }
}

void Agent::stopAssignments() {
  std::scoped_lock assignment_locks(sourceOp, playerOp);
  std::lock_guard lock(mu);
  receiverRoute.clear();
}

void Agent::statusLoop(const Context& stop) {
  Ticker ticker(env.timings.statusInterval, env.clock);
  while (ticker.Wait(stop)) reportStatus();
}

void Agent::reportStatus() {
  control::Msg msg;
  msg.Type = control::kStatus;
  msg.Status = currentStatus();
  std::shared_ptr<ControlConn> c;
  {
    std::lock_guard lock(mu);
    c = conn;
  }
  if (!c) return;  // reports are not queued between sessions
  msg.Inputs = RegistryInputs(Inputs());
  {
    std::lock_guard lock(mu);
    if (displaysKnown) msg.Displays = displays;
  }
  c->SetWriteDeadline(Clock::now() + env.timings.statusWriteLimit);
  // A broken connection is noticed by the reading side.
  (void)c->WriteMsg(msg);
}

control::Status Agent::currentStatus() {
  std::lock_guard lock(mu);
  control::Status status;
  status.AssignmentStateKnown = true;
  status.Receiving = !receiverRoute.empty();
  status.ReceiverRouteID = receiverRoute;
  status.Note = lastNote;
  status.PlaybackClosed = playbackClosed;
  return status;
}

void Agent::report(std::string note) {
  {
    std::lock_guard lock(mu);
    lastNote = std::move(note);
  }
  reportStatus();
}

void Agent::onInputsChanged(const std::vector<Input>& list) {
  bool first_time;
  {
    std::lock_guard lock(mu);
    inputs = list;
    first_time = !notesLogged;
    notesLogged = true;
  }
  if (first_time) {
    for (const std::string& note : cap->Notes()) log::Printf("⚠ %s", note);
  }
  reportStatus();
}

std::vector<Input> Agent::Inputs() {
  std::lock_guard lock(mu);
  return inputs;
}

void Agent::displayLoop(const Context& ctx) {
  if (!env.listDisplays) return;  // this platform has no display enumeration
  do {
    Result<std::vector<control::Display>> found = env.listDisplays(ctx);
    if (found) setDisplays(std::move(*found));
  } while (!ctx.WaitFor(env.timings.displayInterval));
}

void Agent::setDisplays(std::vector<control::Display> list) {
  std::lock_guard lock(mu);
  displays = std::move(list);
  displaysKnown = true;
}

}  // namespace lv::node
