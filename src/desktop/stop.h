// The stop command (lumenvale-desktop -stop): stops the running launcher,
// if any, and the hub and node it manages, then waits until no evidence of
// them is left, all within 15 seconds.
//
// The command either hands the stop to whoever holds the control port
// (the instance, or another stop command's guard) or, when nobody does,
// takes the port itself and stops the managed programs on its own. It never
// stops anything when the port's holder does not acknowledge: that holder
// may be a launcher in a state this command cannot see. Stop commands
// serialise through the port: at most one of them holds the guard, the
// others are acknowledged by it and wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/control.h"
#include "desktop/environment.h"
#include "platform/net.h"

namespace lv::desktop {

inline constexpr auto kDesktopStopLimit = std::chrono::seconds(15);
inline constexpr auto kDesktopStopPoll = std::chrono::milliseconds(100);
inline constexpr auto kDesktopStopRetry = std::chrono::milliseconds(20);
inline constexpr auto kStopBarrierLimit = std::chrono::seconds(10);
inline constexpr auto kStopBarrierPoll = std::chrono::milliseconds(10);

// Stops the managed programs recorded in a data folder.
using ManagedStopFn = std::function<Error(std::string_view data_dir)>;

// The managed stop made of the environment's slots: under the managed-stop
// ownership, the hub and then the node, both always attempted, their
// errors joined hub first.
Error StopManagedWith(const LauncherEnvironment& env, std::string_view data_dir);

// Whether nothing of the system is left: no node.pid or hub.pid, no live
// owner of desktop.pid, no live process of the managed executables beside
// the launcher, and no other launcher process that is not a registered
// stop helper.
Result<bool> ManagedStopEvidenceGone(const LauncherEnvironment& env, std::string_view data_dir);
// ManagedStopEvidenceGone every 100 ms until it answers true (at least one
// check), failing once `limit` has passed.
Error WaitManagedStopped(const LauncherEnvironment& env, std::string_view data_dir, Clock::duration limit);

// The transaction: writes the stop marker, then within `limit` hands the
// stop to the port's holder at `addr` and waits, or takes the port, runs
// `stop_managed` under the guard and waits for the evidence to go. Uses
// env.send_desktop_command_with_ownership and env.listen_tcp for the port.
Error StopDesktopAt(const LauncherEnvironment& env, std::string_view data_dir, std::string_view addr,
                    Clock::duration limit, const ManagedStopFn& stop_managed);

// Answers exactly "stop\n" with the control reply, one connection at a
// time, until `listener` is closed.
void ServeDesktopStopGuard(net::TcpListener& listener);

// Waits until the evidence is gone and the port at `addr` can be listened
// on again (the instance has let it go).
Error WaitDesktopStoppedAt(const LauncherEnvironment& env, std::string_view data_dir, std::string_view addr,
                           Clock::duration limit);

// The stop barrier for tests of concurrent stop commands (the shipped
// program never sets one): with a non-empty prefix, writes
// "<prefix>.<pid>.ready" and waits (at most `limit`) for
// "<prefix>.release"; the ready file is gone afterwards.
Error WaitDesktopStopBarrier(std::string_view prefix, Clock::duration limit);

struct DesktopStopSettings {
  std::string control_addr = std::string(kDesktopControlAddr);
  Clock::duration limit = kDesktopStopLimit;
  std::string barrier;  // the barrier prefix; empty for none
  Clock::duration barrier_limit = kStopBarrierLimit;
};

// The stop command end to end: registers this process as a stop helper,
// passes the barrier, runs the transaction (unless the barrier failed),
// unregisters, and answers the barrier's or the transaction's error joined
// with the unregistering's.
Error RunDesktopStopCommand(const LauncherEnvironment& env, std::string_view data_dir,
                            const ManagedStopFn& stop_managed, const DesktopStopSettings& settings);

// A failure of the stop command: the log line "錯誤：%v", the line
// "Lumenvale 停止失敗：%v" on standard error, and the exit status (1).
int StopCLIError(const Error& err);

}  // namespace lv::desktop
