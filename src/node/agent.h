// The node's long-running core: the control-plane session with the hub,
// status reports, and the watching of inputs and displays.
//
// Locks: `source_op_` and `player_op_` (assignment changes) are taken before
// `mu_`; `mu_` guards the fields and is never held across a network write,
// a process start or a wait. The connection serialises its own writers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "control/msg.h"
#include "node/capture.h"
#include "node/config.h"
#include "node/repeat_log.h"
#include "node/ticker.h"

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
};

// What the agent asks of the machine; the shipped program uses the real
// ones, tests substitute them.
struct AgentEnvironment {
  ControlDialer dial = DialWebSocket;
  std::function<Result<std::vector<control::Display>>(const Context&)> list_displays;
  std::function<std::string()> host_name = node::HostName;
  std::function<std::string(std::string_view hub)> local_mac = node::LocalMAC;
  AgentTimings timings;
  // Paces the status reports and the input watcher.
  LoopClock clock;
};

// Wrapped by the error that ends a session whose hub sends more messages
// than AgentTimings allows.
extern const Error kErrHubFlood;  // "Hub 傳來的訊息太多"

class Agent {
 public:
  static std::unique_ptr<Agent> NewAgent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env = {});

  // Runs sessions, reconnecting after each drop, until `ctx` is done.
  void Run(const Context& ctx);

  // One control-plane session; returns the error that ended it.
  Error Session(const Context& ctx);
  void Handle(const Context& ctx, const control::Msg& msg);

  void ReportStatus();
  control::Status CurrentStatus();
  void Report(std::string note);

  void OnInputsChanged(const std::vector<Input>& inputs);
  std::vector<Input> Inputs();
  void SetDisplays(std::vector<control::Display> displays);

 private:
  Agent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env);
  void StatusLoop(const Context& stop);
  void DisplayLoop(const Context& ctx);
  // The assignment commands; the source pipeline and the player attach here.
  void HandleAssignment(const control::Msg& msg);
  void StopAssignments();

  const Config cfg_;
  Capture* const cap_;
  const std::string ffmpeg_;
  const AgentEnvironment env_;
  Watcher watcher_;
  // The lines that hub messages cause.
  RepeatLog hub_log_;

  std::mutex source_op_;
  std::mutex player_op_;

  std::mutex mu_;  // guards everything below
  std::shared_ptr<ControlConn> conn_;
  std::vector<Input> inputs_;
  bool notes_logged_ = false;
  Options opt_{30, 6000000, 0, 0};
  std::string last_note_;
  std::string receiver_route_;
  std::vector<control::Display> displays_;
  bool displays_known_ = false;
  bool playback_closed_ = false;
  Context run_ctx_ = Context::Background();
};

// The registry's input records for a status (device strings never leave).
std::vector<control::Input> RegistryInputs(const std::vector<Input>& inputs);

}  // namespace lv::node
