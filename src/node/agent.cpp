/*
 * Keeps one control session with the hub alive and turns its messages into starts and stops of the
 * node's source and player. Run loops over Session, which dials, greets, optionally exchanges
 * proofs, then reads messages one at a time and hands each to Handle. Meanwhile separate threads
 * watch inputs, list displays and send periodic statuses. They meet in the fields under `mu_`:
 * `conn_` is set only while a greeted session lasts, and ReportStatus sends nothing without it.
 * Assignments outlive a dropped session and end on a stop message, when Run ends, or in the
 * destructor.
 */
#include "node/agent.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/sys.h"
#include "trust/keys.h"
#include "ws/conn.h"

namespace lv::node {

// Run recognises a refusal with Is, so an error built on these must keep wrapping them with %w;
// the text alone is not matched.
const Error kErrHubFlood = NewError("Hub 傳來的訊息太多");
const Error kErrHubRefused = NewError("不接受 Hub 的指令");

namespace {

// Holds a session to AgentTimings' message budget: a token bucket that
// starts full.
class MessageBudget {
 public:
  // Both limits are raised to at least 1: with a burst of 0 the bucket could never hold a whole
  // token and the first message would end the session.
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
    // Refills for the time since the last call, capped at the burst; a clock that steps back adds
    // nothing. Fractions are kept, so at 20 a second a call 30 ms later still earns 0.6. With a
    // burst of 100, a steady 25 messages a second drains 5 a second and is refused after about 20
    // seconds.
    tokens_ = std::min<double>(burst_, tokens_ + std::max(0.0, seconds) * rate_);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  int Rate() const { return rate_; }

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
  net::Endpoint RemoteEndpoint() const override { return conn_->RemoteEndpoint(); }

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
    // Filled by position, so this order must follow the field order of control::Input.
    records.push_back({in.id, in.kind, in.name, in.width, in.height, in.primary, in.loopback, in.note});
  }
  return records;
}

std::unique_ptr<Agent> Agent::NewAgent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env) {
  return std::unique_ptr<Agent>(new Agent(cap, std::move(ffmpeg), std::move(cfg), std::move(env)));
}

// The initialisers after `env_` read the member, because the parameter has been moved from by
// then. This relies on `env_` being declared before `watcher_` and `hub_log_` in the class.
Agent::Agent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env)
    : cfg_(std::move(cfg)),
      cap_(cap),
      ffmpeg_(std::move(ffmpeg)),
      env_(std::move(env)),
      watcher_(
          cap, [this](const std::vector<Input>& list) { OnInputsChanged(list); }, this->env_.timings.input_interval,
          this->env_.clock),
      hub_log_(this->env_.clock.now) {}

Agent::~Agent() {
  // Cancelling comes first: it ends the waits of running tasks and makes Spawn refuse new ones, so
  // JoinTasks can finish. The stops follow when no task is left to start anything.
  life_.Cancel();
  JoinTasks();
  StopSource("");
  StopReceiver("");
}

void Agent::Run(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // RestartPlayerLocked starts players on this stored context, since the calls leading to it
    // carry none.
    run_ctx_ = ctx;
  }
  // Both threads are joined when Run returns. Their work takes no stop token, so only `ctx` can
  // end them.
  std::jthread watching([this, ctx] { watcher_.Run(ctx); });
  std::jthread displaying([this, ctx] { DisplayLoop(ctx); });

  // The delay grows over the life of the process and is never reset: a hub
  // that keeps dropping sessions is not hammered every second.
  Clock::duration delay = env_.timings.first_reconnect_delay;
  while (!ctx.Done()) {
    Error err = Session(ctx);
    // Cancelling closes the connection, so the error of that session is expected and is not logged
    // as a drop.
    if (ctx.Done()) break;
    if (Is(err, kErrHubRefused)) {
      NoteRefusal(err);
    } else {
      log::Printf("控制面斷線（%s），%v 後重連；目前的供流維持不變", Printable(err.message()), delay);
    }
    if (ctx.WaitFor(delay)) break;
    // With the defaults the waits are 1, 2, 4, 8 and then 15 seconds, as 16 is cut to the maximum.
    delay = std::min(delay * 2, env_.timings.max_reconnect_delay);
  }
  StopSource("");
  StopReceiver("");
  // The retry and supervision tasks wait on `ctx` as well, so they are
  // ending already.
  JoinTasks();
}

Error Agent::Session(const Context& ctx) {
  const std::string url = "ws://" + cfg_.hub + "/ctl";
  LV_ASSIGN_OR_RETURN(std::unique_ptr<ControlConn> dialed, env_.dial(ctx, url, env_.timings.dial_limit));
  // Shared, because ReportStatus copies the pointer and writes outside `mu_`; the connection must
  // survive a session that ends during that write.
  std::shared_ptr<ControlConn> c(std::move(dialed));
  // A read blocked on a silent hub does not look at `ctx`; closing the connection is what wakes
  // it.
  CancelRegistration close_on_cancel = ctx.OnCancel([c] { c->Close(); });

  control::Msg hello;
  hello.type = control::kHello;
  hello.id = cfg_.id;
  hello.name = cfg_.name;
  hello.kind = cfg_.kind;
  hello.ingest = control::kIngestPush;
  hello.platform = std::string(sys::OsName()) + "/" + std::string(sys::ArchName());
  hello.version = version;
  hello.token = cfg_.token;
  hello.host = env_.host_name();
  hello.mac = env_.local_mac(cfg_.hub);
  hello.status = CurrentStatus();
  std::optional<trust::Challenge> challenge;
  // Must follow the filling of the hello, because it takes the status out again when a proof is
  // asked for.
  Error greeted = AddProofRequest(hello, challenge);
  if (!greeted) greeted = c->WriteMsg(hello);
  // Nothing of the hub's is obeyed, and nothing reported to it, before it
  // has proven itself.
  if (!greeted && challenge) greeted = ExchangeProofs(ctx, *c, *challenge);
  if (greeted) {
    close_on_cancel.Reset();
    c->Close();
    return greeted;
  }
  {
    std::lock_guard lock(mu_);
    conn_ = c;
  }
  // Sends the inputs and displays, which the hello does not carry, without waiting for the first
  // status interval.
  ReportStatus();

  CancelSource stop_status(ctx);
  std::jthread status_task([this, stop = stop_status.context()] { StatusLoop(stop); });

  c->SetReadTimeout(env_.timings.read_timeout);
  MessageBudget budget(env_.timings, env_.clock.now);
  Error read_error;
  for (;;) {
    control::Msg msg;  // fresh for every message: nothing carries over
    if (Error err = c->ReadMsg(&msg)) {
      read_error = err;
      break;
    }
    // Checked before Handle, so the message that overruns the budget is not carried out.
    if (!budget.Take()) {
      read_error = Errorf("%w（每秒超過 %d 則）", kErrHubFlood, budget.Rate());
      break;
    }
    Handle(ctx, msg);
  }

  // Closed before the status task is awaited: a status write blocked on a
  // hub that stopped reading ends at once instead of at its deadline.
  {
    std::lock_guard lock(mu_);
    // Reports from other threads stop here; one that already copied the pointer fails on the
    // closed connection.
    if (conn_ == c) conn_.reset();
  }
  close_on_cancel.Reset();
  c->Close();
  // The status thread waits on this context, so joining it without the cancel would block for as
  // long as `ctx` lives.
  stop_status.Cancel();
  status_task.join();
  hub_log_.Flush();
  return read_error;
}

// Runs on the session's reading thread, so a slow start delays the next read. Unknown types, and
// messages lacking the part they need, are ignored.
void Agent::Handle(const Context& ctx, const control::Msg& msg) {
  if (msg.type == control::kWelcome) {
    // The cadence stays at its own values whatever the hub announces.
    hub_log_.Print(Sprintf("已上線：Hub %s，心跳 %d 秒", Printable(msg.hub_version), msg.heartbeat_sec));
  } else if (msg.type == control::kError) {
    hub_log_.Print(Sprintf("Hub 拒絕：%s", Printable(msg.message)));
  } else if (msg.type == control::kStop) {
    hub_log_.Print(Sprintf("收到停止指令（指派 %s）", Printable(msg.route_id)));
    // Both sides are asked, and each compares the route with its own, so only a matching one
    // stops. An empty route stops both.
    StopSource(msg.route_id);
    StopReceiver(msg.route_id);
  } else if (msg.type == control::kSource) {
    HandleSource(ctx, msg);
  } else if (msg.type == control::kInputs) {
    if (msg.select) HandleInputs(ctx, *msg.select);
  } else if (msg.type == control::kSettings) {
    if (!msg.settings) return;
    const control::Settings& s = *msg.settings;
    hub_log_.Print(Sprintf("收到畫質設定：%d×%d @%dfps %d bps", s.width, s.height, s.fps, s.bitrate));
    ApplySettings(ctx, s);
  } else if (msg.type == control::kOutput) {
    if (msg.output) ApplyOutput(*msg.output);
  } else if (msg.type == control::kReceive) {
    StartReceiver(msg.route_id, msg.addr, msg.port, msg.ticket, msg.output);
  }
}

Error Agent::AddProofRequest(control::Msg& hello, std::optional<trust::Challenge>& challenge) {
  // Leaves `challenge` empty, which makes Session skip the proofs; the welcome then arrives
  // through the ordinary read loop.
  if (cfg_.hub_key.empty()) return Error();
  // The key is kept after the first successful load, so reconnects do not read the file again; a
  // failed load is tried again by the next session.
  if (!node_key_) {
    if (env_.key_file.empty()) return NewError("設定了信任的 Hub 金鑰，卻沒有節點金鑰檔的位置");
    auto key = trust::LoadOrCreateKeyFile(env_.key_file);
    if (!key.ok()) return Errorf("節點金鑰檔 %s 無法使用：%w", env_.key_file, key.error());
    node_key_ = std::move(key).value();
  }
  LV_ASSIGN_OR_RETURN(trust::Challenge fresh, trust::NewChallenge());
  challenge = fresh;
  hello.challenge = trust::EncodeChallenge(fresh);
  hello.public_key = trust::EncodePublicKey(node_key_->public_key());
  // The status waits for the hub's proof, like everything else.
  hello.status.reset();
  return Error();
}

// The hub proves itself first, and the node signs only after that proof has been verified. An
// error message in place of the welcome ends the session as an ordinary drop, not as a refusal.
Error Agent::ExchangeProofs(const Context& ctx, ControlConn& c, const trust::Challenge& challenge) {
  c.SetReadTimeout(env_.timings.read_timeout);
  control::Msg welcome;
  LV_TRY(c.ReadMsg(&welcome));
  if (welcome.type == control::kError) return Errorf("Hub 拒絕：%s", Printable(welcome.message));
  // Both signatures cover the endpoint actually reached, so a proof made over a different address
  // does not verify.
  const net::Endpoint hub = c.RemoteEndpoint();
  // Checked in config.
  LV_ASSIGN_OR_RETURN(signing::PublicKey hub_key, trust::ParsePublicKey(cfg_.hub_key));
  Error proven;
  if (welcome.type != control::kWelcome) {
    proven = Errorf("%w：它沒有先回 welcome", trust::kErrHubNotProven);
  } else if (welcome.proof.empty()) {
    proven = Errorf("%w：它沒有附上證明", trust::kErrHubNotProven);
  } else if (auto signature = trust::ParseSignature(welcome.proof); !signature.ok()) {
    proven = Errorf("%w：%w", trust::kErrHubNotProven, signature.error());
  } else {
    proven = trust::VerifyHubProof(hub_key, {challenge, cfg_.id, hub}, *signature);
  }
  // Every way of failing the proof is wrapped as a refusal here; errors further down are plain
  // ones that Run logs at each drop.
  if (proven) return Errorf("%w（%s）：%w", kErrHubRefused, cfg_.hub, proven);

  auto theirs = trust::ParseChallenge(welcome.challenge);
  if (!theirs.ok()) return Errorf("Hub 的 challenge 無效：%w", theirs.error());
  if (welcome.session.empty() || welcome.session.size() > trust::kMaxProofField) return NewError("Hub 的 session 無效");
  LV_ASSIGN_OR_RETURN(signing::Signature mine,
                      trust::SignNodeProof(*node_key_, {*theirs, cfg_.id, welcome.session, hub}));
  control::Msg proof;
  proof.type = control::kProof;
  proof.proof = trust::EncodeSignature(mine);
  LV_TRY(c.WriteMsg(proof));
  {
    std::lock_guard lock(mu_);
    // Logged only after an earlier refusal. Clearing the text lets NoteRefusal log the next one.
    if (!hub_refusal_.empty()) log::Printf("Hub %s 已證明它是教室的 Hub", cfg_.hub);
    hub_refusal_.clear();
  }
  Handle(ctx, welcome);
  return Error();
}

void Agent::NoteRefusal(const Error& why) {
  std::lock_guard lock(mu_);
  // Once per refused hub: the retries that follow say the same.
  if (hub_refusal_.empty()) {
    log::Printf("%s；會繼續重試", Printable(why.message()));
  }
  // Updated even when nothing is logged, so HubRefusal gives the latest reason while the log holds
  // the first.
  hub_refusal_ = why.message();
}

std::string Agent::HubRefusal() {
  std::lock_guard lock(mu_);
  return hub_refusal_;
}

void Agent::StatusLoop(const Context& stop) {
  Ticker ticker(env_.timings.status_interval, env_.clock);
  while (ticker.Wait(stop)) ReportStatus();
}

void Agent::ReportStatus() {
  control::Msg msg;
  msg.type = control::kStatus;
  // Called without `mu_`, which CurrentStatus takes itself and which is not recursive.
  msg.status = CurrentStatus();
  std::shared_ptr<ControlConn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (!c) return;  // reports are not queued between sessions
  msg.inputs = RegistryInputs(Inputs());
  {
    std::lock_guard lock(mu_);
    // Left out until a listing has succeeded, so the hub can tell "not known yet" from an empty
    // list.
    if (displays_known_) msg.displays = displays_;
  }
  // The deadline is a fixed point in time, so each report has to set a new one.
  c->SetWriteDeadline(Clock::now() + env_.timings.status_write_limit);
  // A broken connection is noticed by the reading side.
  (void)c->WriteMsg(msg);
}

control::Status Agent::CurrentStatus() {
  control::Status status;
  std::shared_ptr<SourcePipeline> source;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the pipeline alive while it is queried below, even if another thread replaces
    // it.
    source = source_;
    status.assignment_state_known = true;
    status.source_assigned = assign_.on;
    // A stopped assignment keeps its old route, so it is reported only while the assignment is on.
    if (assign_.on) status.source_route_id = assign_.route_id;
    status.receiving = !receiver_route_.empty();
    status.receiver_route_id = receiver_route_;
    status.note = last_note_;
    status.playback_closed = playback_closed_;
  }
  if (source) {
    status.streaming = source->Running();
    status.bitrate = source->Bitrate();
    // A dead pipeline's explained error is the note until it is replaced.
    if (Error err = source->Err()) {
      status.note = env_.explain_error ? env_.explain_error(err.message()) : err.message();
    }
  }
  return status;
}

// The note goes out with every later status until another call replaces it; an empty one clears
// it. Callers must not hold `mu_`.
void Agent::Report(std::string note) {
  {
    std::lock_guard lock(mu_);
    last_note_ = std::move(note);
  }
  ReportStatus();
}

void Agent::OnInputsChanged(const std::vector<Input>& list) {
  bool first_time;
  bool running;
  std::string video;
  {
    std::lock_guard lock(mu_);
    inputs_ = list;
    video = assign_.video;
    // The pipeline's own lock is taken inside ours, never the other way.
    running = source_ && source_->Running();
    first_time = !notes_logged_;
    notes_logged_ = true;
  }
  if (first_time) {
    for (const std::string& note : cap_->Notes()) log::Printf("⚠ %s", note);
  }
  const bool listed = std::any_of(list.begin(), list.end(), [&](const Input& in) { return in.id == video; });
  if (running && !video.empty() && !listed) {
    // The pipeline notices the loss itself; its supervisor then waits for
    // the input to come back.
    std::string note = Sprintf("正在送的輸入 %s 不見了（投影結束？）", video);
    log::Print(Printable(note));
    Report(std::move(note));
  }
  ReportStatus();
}

std::vector<Input> Agent::Inputs() {
  std::lock_guard lock(mu_);
  return inputs_;
}

void Agent::DisplayLoop(const Context& ctx) {
  if (!env_.list_displays) return;  // this platform has no display enumeration
  do {
    Result<std::vector<control::Display>> found = env_.list_displays(ctx);
    // A failed listing keeps the previous displays. The first attempt is made at once, the next
    // after the interval.
    if (found) SetDisplays(std::move(*found));
  } while (!ctx.WaitFor(env_.timings.display_interval));
}

void Agent::SetDisplays(std::vector<control::Display> list) {
  std::lock_guard lock(mu_);
  displays_ = std::move(list);
  // Set for an empty list too; from then on a player start uses the stored list instead of
  // enumerating for itself.
  displays_known_ = true;
}

}  // namespace lv::node
