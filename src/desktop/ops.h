// Replaceable operation slots.
//
// The launcher reaches the operations that touch processes, sockets and the
// network across its parts through these process-wide function values, so
// that each can be substituted in one place (by tests, and by the parts
// that provide the real operation). Each is initialised to the real
// operation where it exists; the process-control operations that are not
// part of this build yet answer honestly instead of pretending.
//
// Set them only while no other task uses them (at start-up, or in a test's
// set-up and tear-down).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "discovery/discovery.h"
#include "platform/net.h"

namespace lv::desktop {

class desktopStartupGate;

inline constexpr std::string_view kLocalHubAddr = "127.0.0.1:39100";

// The address of the hub this launcher runs on this computer.
extern std::function<std::string()> localHubAddrOp;

// Runs an operation while holding the managed-stop ownership, which
// serialises every stop of managed programs.
extern std::function<Error(const std::function<Error()>& op)> withManagedStopOwnershipOp;
// Stops the managed program recorded under `name` ("hub", "node") in the
// data directory; no error when nothing is recorded.
extern std::function<Error(std::string_view dataDir, std::string_view name)> stopManagedOneOp;
// Makes sure a local hub answers at the local address, starting one when
// needed.
extern std::function<Error(const Context& ctx, const desktopStartupGate* gate, std::string_view dataDir,
                           std::string_view advertise)>
    ensureHubWithStartupOp;
// The executable of a managed program: "lumenvale-" + name beside the
// launcher.
extern std::function<Result<std::string>(std::string_view name)> managedExecutableOp;

// The hub health check (waiting for an old hub to go down).
extern std::function<bool(const Context& ctx, std::string_view baseURL)> hubHealthyOp;
// The address a local hub advertises when none is configured.
extern std::function<net::IpAddress()> defaultAdvertiseOp;

// A short message to the user that the caller does not wait for.
extern std::function<void(std::string_view title, std::string_view text)> notifyOp;

// The remote search's view of the network: the LAN discovery, this
// computer's IPv4 addresses, and the addresses guessed for a hub that does
// not answer discovery.
extern std::function<Result<std::vector<discovery::Candidate>>(const Context& ctx, Clock::duration window, int port)>
    discoverHubsOp;
extern std::function<std::vector<net::IpAddress>()> localIPv4Op;
extern std::function<std::vector<std::string>(const std::set<std::string>& localSet)> fallbackHubAddressesOp;

// A message box the caller waits for (the start-up failure report).
extern std::function<void(std::string_view title, std::string_view text)> showMessageOp;

// The installer's firewall runs and the stop command, each answering the
// error that ends the run with exit status 1.
extern std::function<Error()> installFirewallRulesOp;
extern std::function<Error()> removeFirewallRulesOp;
extern std::function<Error(std::string_view dataDir)> stopCommandOp;

// The error of an operation that belongs to a part of the launcher not in
// this build.
Error notBuiltError(std::string_view what);

}  // namespace lv::desktop
