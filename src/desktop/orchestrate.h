// Start-up of the programs this computer runs once a hub is chosen: in the
// controller edition a local hub answering at 127.0.0.1:39100, in both
// editions a node registered with the chosen hub.
//
// Each program is reused when it already runs as it should. Otherwise the
// stale copy this launcher recorded is stopped first (under the managed-stop
// ownership), a fresh one is started as a managed program (inside the
// start-up gate, so that a stop request lets the start finish and then
// stops what was started), and it is given ten seconds to answer. Every
// wait watches the start-up context, so a stop ends it within one poll.
//
// Everything that reaches processes or the network goes through the
// LauncherEnvironment.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/environment.h"

namespace lv::desktop {

class DesktopStartupGate;

// The local hub listens on every interface at this port.
inline constexpr std::string_view kHubListenArg = ":39100";
inline constexpr std::string_view kHubStateFile = "state.json";
inline constexpr std::string_view kNodeConfigFile = "node.json";
// The node's name when the computer reports none.
inline constexpr std::string_view kDefaultNodeName = "Lumenvale Desktop";
// node.json is written by the node and edited by anyone with access to the
// data folder; a larger file is not read.
inline constexpr size_t kNodeConfigLimit = 64 << 10;

// How long each program is given to answer, and how often it is asked.
struct ReadinessWaits {
  Clock::duration limit = std::chrono::seconds(10);
  Clock::duration hub_poll = std::chrono::milliseconds(200);
  Clock::duration node_poll = std::chrono::milliseconds(250);
};

// The hub's arguments: "-http" ":39100" "-state" <data>/state.json "-addr"
// <advertised address>.
std::vector<std::string> HubArgs(std::string_view data_dir, std::string_view advertise);
// The node's arguments: "-config" <data>/node.json "-hub" <host:port>
// "-name" <name>, and "-ffmpeg" <path> only when FFmpeg was found.
std::vector<std::string> NodeArgs(std::string_view data_dir, std::string_view hub_addr, std::string_view name,
                                  std::string_view ffmpeg);

// The address the local hub advertises: the advertise setting as given, or
// else this computer's best IPv4 address, refused when it is loopback (a hub
// that tells the nodes 127.0.0.1 reaches none of them).
Result<std::string> HubAdvertiseAddr(std::string_view advertise, const LauncherEnvironment& env);

// Makes sure a hub answers at the local console: whatever answers there is
// used; otherwise the recorded hub is stopped, a new one started and
// awaited. kErrStartupCanceledByStop once the start-up is cancelled. A hub
// that did not answer in time is left running.
Error EnsureHubWithStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view data_dir,
                           std::string_view advertise, const LauncherEnvironment& env,
                           const ReadinessWaits& waits = {});

struct NodeStartup {
  bool online = false;  // the hub reported the node on line
  Error error;
};

// Makes sure a node serves the hub at `hub_addr` (host:port; `console` is
// its "http://host:port/"): a node of this computer's identity that the hub
// reports on line and that this launcher runs is reused; one that is on
// line but not this launcher's is refused, so that two nodes never run.
// Otherwise the recorded node is stopped, a new one started and awaited.
// A node that did not come on line in time is left running.
NodeStartup EnsureNodeWithStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view data_dir,
                                  std::string_view ffmpeg, std::string_view hub_addr, std::string_view console,
                                  const LauncherEnvironment& env, const ReadinessWaits& waits = {});

// The node's "id" and "hub" in node.json at `path`; "" when the file is
// missing, unreadable, too large, or not a JSON object with that string.
std::string ConfigID(std::string_view path);
std::string ConfigHub(std::string_view path);

}  // namespace lv::desktop
