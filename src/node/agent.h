// The node's long-running core: the control-plane session with the hub,
// status reports, and the watching of inputs and displays.
//
// Locks: `sourceOp` and `playerOp` (assignment changes) are taken before
// `mu`; `mu` guards the fields and is never held across a network write,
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
  Clock::duration firstReconnectDelay = std::chrono::seconds(1);
  Clock::duration maxReconnectDelay = std::chrono::seconds(15);
  Clock::duration dialLimit = std::chrono::seconds(10);
  Clock::duration statusInterval = std::chrono::seconds(2);
  Clock::duration readTimeout = std::chrono::seconds(45);
  Clock::duration statusWriteLimit = std::chrono::seconds(10);
  Clock::duration displayInterval = std::chrono::seconds(15);
  Clock::duration inputInterval = std::chrono::seconds(2);
  // What one session may cost: a burst of this many hub messages, then
  // this many a second; a hub that sends more loses the session.
  int hub_message_burst = 100;
  int hub_message_rate = 20;
};

// What the agent asks of the machine; the shipped program uses the real
// ones, tests substitute them.
struct AgentEnvironment {
  ControlDialer dial = DialWebSocket;
  std::function<Result<std::vector<control::Display>>(const Context&)> listDisplays;
  std::function<std::string()> hostName = node::hostName;
  std::function<std::string(std::string_view hub)> localMAC = node::localMAC;
  AgentTimings timings;
  // Paces the status reports and the input watcher.
  LoopClock clock;
};

// Wrapped by the error that ends a session whose hub sends more messages
// than AgentTimings allows.
extern const Error ErrHubFlood;  // "Hub 傳來的訊息太多"

class Agent {
 public:
  static std::unique_ptr<Agent> NewAgent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env = {});

  // Runs sessions, reconnecting after each drop, until `ctx` is done.
  void Run(const Context& ctx);

  // One control-plane session; returns the error that ended it.
  Error session(const Context& ctx);
  void handle(const Context& ctx, const control::Msg& msg);

  void reportStatus();
  control::Status currentStatus();
  void report(std::string note);

  void onInputsChanged(const std::vector<Input>& inputs);
  std::vector<Input> Inputs();
  void setDisplays(std::vector<control::Display> displays);

 private:
  Agent(Capture* cap, std::string ffmpeg, Config cfg, AgentEnvironment env);
  void statusLoop(const Context& stop);
  void displayLoop(const Context& ctx);
  // The assignment commands; the source pipeline and the player attach here.
  void handleAssignment(const control::Msg& msg);
  void stopAssignments();

  const Config cfg;
  Capture* const cap;
  const std::string ffmpeg;
  const AgentEnvironment env;
  Watcher watcher;
  // The lines that hub messages cause.
  RepeatLog hub_log_;

  std::mutex sourceOp;
  std::mutex playerOp;

  std::mutex mu;  // guards everything below
  std::shared_ptr<ControlConn> conn;
  std::vector<Input> inputs;
  bool notesLogged = false;
  Options opt{30, 6000000, 0, 0};
  std::string lastNote;
  std::string receiverRoute;
  std::vector<control::Display> displays;
  bool displaysKnown = false;
  bool playbackClosed = false;
  Context runCtx = Context::Background();
};

// The registry's input records for a status (device strings never leave).
std::vector<control::Input> RegistryInputs(const std::vector<Input>& inputs);

}  // namespace lv::node
