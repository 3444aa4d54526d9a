// The node's long-running core: the control-plane session with the hub,
// status reports, the watching of inputs and displays, and the hub's
// assignments: the source pipeline and the player that carry them out.
//
// Locks: `source_op_` serialises every start and stop of the source
// pipeline, `player_op_` every start and stop of the player; both are taken
// before `mu_`. `mu_` guards the fields and is never held across a network
// write, a process start or a wait, so every decision taken before such a
// wait is checked again under `mu_` afterwards (through the assignment's
// generation and value). The connection serialises its own writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/ticker.h"
#include "control/msg.h"
#include "node/capture.h"
#include "node/config.h"
#include "node/media.h"
#include "node/repeat_log.h"
#include "platform/net.h"
#include "platform/signing.h"
#include "platform/sys.h"
#include "trust/proof.h"

namespace lv::node {

// One control-plane connection as the agent uses it: JSON messages in and
// out, a read timeout restarted by every frame, a write deadline, close.
class ControlConn {
 public:
  virtual ~ControlConn() = default;
  virtual Error ReadMsg(control::Msg* out) = 0;
  virtual Error WriteMsg(const control::Msg& msg) = 0;
  virtual void SetReadTimeout(Clock::duration timeout) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Idempotent; ends a read blocked in another thread.
  virtual void Close() = 0;
  // The address this connection reached: the hub's end, which the proofs
  // are made over. Empty when unknown, and then no hub can prove itself.
  virtual net::Endpoint RemoteEndpoint() const { return {}; }
};

using ControlDialer = std::function<Result<std::unique_ptr<ControlConn>>(const Context& ctx, std::string_view url,
                                                                         Clock::duration limit)>;

// The WebSocket dialer of the shipped program.
Result<std::unique_ptr<ControlConn>> DialWebSocket(const Context& ctx, std::string_view url, Clock::duration limit);

struct AgentTimings {
  Clock::duration first_reconnect_delay = std::chrono::seconds(1);
  Clock::duration max_reconnect_delay = std::chrono::seconds(15);
  Clock::duration dial_limit = std::chrono::seconds(10);
  Clock::duration status_interval = std::chrono::seconds(2);
  Clock::duration read_timeout = std::chrono::seconds(45);
  Clock::duration status_write_limit = std::chrono::seconds(10);
  Clock::duration display_interval = std::chrono::seconds(15);
  Clock::duration input_interval = std::chrono::seconds(2);
  // What one session may cost: a burst of this many hub messages, then
  // this many a second; a hub that sends more loses the session.
  int hub_message_burst = 100;
  int hub_message_rate = 20;
  // How long after a failed start the source is tried again, and how long
  // after a pipeline has ended it is restarted.
  Clock::duration source_retry_interval = std::chrono::seconds(3);
  Clock::duration source_restart_interval = std::chrono::seconds(3);
};

// What the agent asks of the machine; the shipped program uses the real
// ones, tests substitute them.
struct AgentEnvironment {
  ControlDialer dial = DialWebSocket;
  std::function<Result<std::vector<control::Display>>(const Context&)> list_displays;
  std::function<std::string()> host_name = node::HostName;
  std::function<std::string(std::string_view hub)> local_mac = node::LocalMAC;
  AgentTimings timings;
  // Paces the status reports, the input watcher and the source's retries.
  LoopClock clock;

  // What the assignments start. Without a source factory no source can
  // start; without a player factory or an FFplay path a receiver opens the
  // hub's receiver page in the browser, and without a browser opener it
  // only says that it cannot show anything.
  SourceFactory new_source;
  PlayerFactory start_player;
  BrowserOpener open_browser;
  std::string ffplay;
  // The operator's words for a source's error text.
  std::function<std::string(std::string_view)> explain_error = [](std::string_view text) { return std::string(text); };
  // The process environment (the player's windowed switch).
  std::function<std::optional<std::string>(std::string_view)> lookup_env = sys::GetEnv;
  // The node's own key file (see NodeKeyPath), read or created when the
  // configuration trusts a hub key. "" leaves such a node without a key:
  // it then cannot greet at all.
  std::string key_file;
};

// Wrapped by the error that ends a session whose hub sends more messages
// than AgentTimings allows.
extern const Error kErrHubFlood;  // "Hub 傳來的訊息太多"

// Wrapped by the error that ends a session whose hub did not prove that it
// holds the classroom key the node trusts.
extern const Error kErrHubRefused;  // "不接受 Hub 的指令"

// Set to a non-empty value: the player opens a window instead of taking
// the whole screen.
inline constexpr std::string_view kPlayerWindowedVariable = "LUMENVALE_PLAYER_WINDOWED";

class Agent {
 public:
  static std::unique_ptr<Agent> NewAgent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env = {});
  // Ends the supervision and retry tasks and stops the source and the
  // player, waiting for all of them.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs sessions, reconnecting after each drop, until `ctx` is done; then
  // stops both assignments and waits for the agent's retry and supervision
  // tasks, which end with `ctx`. What the hub's commands start (pipelines,
  // players, those tasks) is bound to `ctx`.
  void Run(const Context& ctx);

  // One control-plane session; returns the error that ended it.
  Error Session(const Context& ctx);
  void Handle(const Context& ctx, const control::Msg& msg);

  void ReportStatus();
  control::Status CurrentStatus();
  void Report(std::string note);

  // Why the node refuses the hub it is configured with, for the local page
  // and tray; "" while no hub has been refused since the last proven one.
  std::string HubRefusal();

  void OnInputsChanged(const std::vector<Input>& inputs);
  std::vector<Input> Inputs();
  void SetDisplays(std::vector<control::Display> displays);

 private:
  Agent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env);
  void StatusLoop(const Context& stop);
  // Fills in the hello's challenge and key when the configuration trusts a
  // hub key; `challenge` is the one sent.
  Error AddProofRequest(control::Msg& hello, std::optional<trust::Challenge>& challenge);
  // Reads the welcome of a hub asked to prove itself, checks its proof and
  // answers with the node's own; the welcome is handled once both are done.
  Error ExchangeProofs(const Context& ctx, ControlConn& c, const trust::Challenge& challenge);
  // Logs a refused hub once, until a hub is proven again.
  void NoteRefusal(const Error& why);
  void DisplayLoop(const Context& ctx);

  // The source assignment: what the hub asked this node to send. Two are
  // equal when every field is.
  struct Assignment {
    std::string route_id;
    std::string mode;
    std::string addr;
    int64_t port = 0;
    std::string video;
    std::string audio;
    // What the ingest port is shown first; "" from a hub that gives none.
    std::string ticket;
    bool on = false;
    friend bool operator==(const Assignment&, const Assignment&) = default;
  };

  // The source side. A start request carries the generation current when
  // it was made and does nothing once another is current.
  void HandleSource(const Context& ctx, const control::Msg& msg);
  void HandleInputs(const Context& ctx, const control::InputSel& select);
  void ApplySettings(const Context& ctx, const control::Settings& settings);
  Error EnsureSource(const Context& ctx, uint64_t generation);
  Error StartSourceLocked(const Context& ctx);  // `source_op_` held
  void ScheduleSourceRetry(const Context& ctx, uint64_t generation);
  void RetrySourceGeneration(const Context& ctx, uint64_t generation);
  // Whether a start was attempted, and its error.
  std::pair<bool, Error> RestartSourceGeneration(const Context& ctx, uint64_t generation,
                                                 const std::shared_ptr<SourcePipeline>& expected);
  void Supervise(const Context& ctx, std::shared_ptr<SourcePipeline> source, uint64_t generation);
  // An empty route stops whatever is assigned.
  void StopSource(std::string_view route);
  // Whether the assignment read under `mu_` is still the one of `generation`.
  bool AssignmentCurrentLocked(const Assignment& copy, uint64_t generation) const;

  // The receiver side.
  void StartReceiver(const std::string& route, const std::string& addr, int64_t port, const std::string& ticket,
                     const std::optional<control::OutputSel>& output);
  void ApplyOutput(const control::OutputSel& output);
  void RestartPlayerLocked();  // `player_op_` held
  void OpenReceiverPage(const std::string& route, const std::string& ticket, const BrowserOpener& open);
  void OnPlayerNotice(const std::string& route, const std::string& display_note, std::string message, bool closed);
  void StopReceiver(std::string_view route);

  // The agent's own tasks. Each runs until it returns; all are joined by
  // JoinTasks, and none starts once the agent is going away.
  void Spawn(std::function<void()> work);
  void JoinTasks();
  // Waits `span` on the agent's clock; true when `ctx` is done or the agent
  // is going away.
  bool TaskWait(const Context& ctx, Clock::duration span);

  const Config cfg_;
  Capture* const cap_;
  const std::string ffmpeg_;
  const AgentEnvironment env_;
  Watcher watcher_;
  // The lines that hub messages cause.
  RepeatLog hub_log_;

  // Done when the agent is going away.
  CancelSource life_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasks_mu_;  // innermost; guards tasks_
  std::vector<Task> tasks_;

  std::mutex source_op_;
  std::mutex player_op_;

  std::mutex mu_;  // guards everything below
  std::shared_ptr<ControlConn> conn_;
  std::vector<Input> inputs_;
  bool notes_logged_ = false;
  Options opt_{30, 6000000, 0, 0};
  std::string last_note_;
  Context run_ctx_ = Context::Background();
  // Source side.
  Assignment assign_;
  uint64_t assign_generation_ = 0;
  std::shared_ptr<SourcePipeline> source_;
  uint64_t source_generation_ = 0;  // of `source_`; 0 when none
  uint64_t retry_generation_ = 0;   // of the pending retry task; 0 when none
  // Receiver side.
  std::string receiver_route_;
  std::string recv_addr_;    // host:port of the hub's stream; empty: none
  std::string recv_ticket_;  // what the stream port is shown; "" from a hub that gives none
  control::OutputSel output_;
  std::unique_ptr<PlayerHandle> player_;
  bool playback_closed_ = false;
  std::vector<control::Display> displays_;
  bool displays_known_ = false;
  // Trust: the node's own key once loaded, and the last refusal of a hub.
  std::optional<signing::PrivateKey> node_key_;
  std::string hub_refusal_;
};

// The registry's input records for a status (device strings never leave).
std::vector<control::Input> RegistryInputs(const std::vector<Input>& inputs);

}  // namespace lv::node
