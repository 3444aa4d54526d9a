// The launcher's control port: a TCP listener on loopback whose holder is
// the one launcher instance of this computer, and the tiny line protocol
// it speaks ("open", "stop", "reload", one command per connection, answered
// by "LUMENVALE/1\n").
//
// Binding the port is the lock: a second launch finds it busy and forwards
// its wish, a replacement waits for it, a stop command takes it when nobody
// holds it. The server acts only on a command it recognised, reads at most
// kDesktopCommandLimit bytes of anybody's line and serves a bounded number
// of connections at once, so a stray or hostile connection cannot make the
// instance act or pile up work.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop/action.h"
#include "platform/net.h"

namespace lv::desktop {

inline constexpr std::string_view kDesktopControlAddr = "127.0.0.1:39102";
// The acknowledgement of a recognised command, exactly these 12 bytes.
inline constexpr std::string_view kDesktopControlReply = "LUMENVALE/1\n";

// What the server reads of a command line, and the client of a reply.
inline constexpr size_t kDesktopCommandLimit = 32;
inline constexpr size_t kDesktopReplyLimit = 64;
// Each exchange, counted from the accept (server) or the connect (client).
inline constexpr auto kDesktopExchangeLimit = std::chrono::seconds(1);
inline constexpr auto kDesktopConnectLimit = std::chrono::milliseconds(400);
// How long a replacement waits for the old instance to let the port go,
// and how often it tries.
inline constexpr auto kDesktopAcquireLimit = std::chrono::seconds(8);
inline constexpr auto kDesktopAcquireRetry = std::chrono::milliseconds(120);
// Connection tasks the server runs at once; more connections are closed
// unread. The port serves a handful of launcher processes of one computer.
inline constexpr size_t kMaxDesktopControlTasks = 16;

// "open", "stop" and "reload"; Action::kNone for any other text (case
// matters: "OPEN" is no command).
Action DesktopCommandAction(std::string_view command);

// The outcome of trying to become the instance: the listener, or busy
// (another process holds the port).
struct DesktopInstanceClaim {
  std::optional<net::TcpListener> listener;
  bool busy = false;
};

// Listens on `addr` (TCP over IPv4). Without `wait` a port held by another
// process is reported as busy, not as an error; with it, listening is
// retried every 120 ms until `limit` has passed, which fails with
// "等待舊的 Lumenvale 圖示結束逾時：%w" wrapping the last listen error.
Result<DesktopInstanceClaim> AcquireDesktopInstanceAt(std::string_view addr, bool wait, Clock::duration limit);
// The same on kDesktopControlAddr with the 8-second limit.
Result<DesktopInstanceClaim> AcquireDesktopInstance(bool wait);

using AcquireDesktopInstanceFn = std::function<Result<DesktopInstanceClaim>(bool wait)>;

struct DesktopLaunch {
  std::optional<net::TcpListener> listener;
  bool busy = false;
  // A stop was requested before or while a replacement waited for the
  // port: the replacement gives way (the port is released again).
  bool stop_requested = false;
};

// Acquires the port for a launch: a normal launch never waits, a
// replacement (`replace`) waits and gives way to the stop marker, both
// before it tries and after it got the port.
Result<DesktopLaunch> AcquireDesktopLaunch(std::string_view data_dir, bool replace,
                                           const AcquireDesktopInstanceFn& acquire);

// Called with the action of a recognised command. They run on the
// connection's own task, possibly several at once, and must allow that.
using DesktopActionHook = std::function<void(Action)>;

// Accepts on `listener` until it is closed (from another thread) and
// serves each connection on a task of its own; returns once the listener
// is closed and every connection task has ended. The hooks must therefore
// not wait for this function to return.
void ServeDesktopInstanceWithHooks(net::TcpListener& listener, const DesktopActionHook& prepare,
                                   const DesktopActionHook& handle);

// One connection of the server: reads the command (at most 32 bytes, up to
// the first line feed, within one second; bytes read before a failure
// count), and for a recognised command calls `prepare` (when given),
// replies, and calls `handle` when the reply went out, or, when it did not,
// still for a stop that was prepared. The connection is closed after
// `handle` returned.
void HandleDesktopInstanceConnectionWithHooks(net::TcpStream conn, const DesktopActionHook& prepare,
                                              const DesktopActionHook& handle);

// Sends `command` and a line feed to the port at `addr` and reads the
// reply. The flag (owned) says whether somebody listens there: false only
// when the connection could not be made within 400 ms. The error says why
// the exchange failed; a reply other than the 12 acknowledgement bytes is
// "39102 不是 Lumenvale 桌面控制埠".
std::pair<bool, Error> SendDesktopCommandWithOwnershipAt(std::string_view addr, std::string_view command);
Error SendDesktopCommandAt(std::string_view addr, std::string_view command);
Error SendDesktopCommand(std::string_view command);

// One line of a loopback exchange: the bytes up to and including the first
// line feed, at most `limit` of them. `err` is set when no line feed came:
// the read's own error, or an end of stream (also when the limit was
// reached first); `bytes` then holds what was read before.
struct LineRead {
  std::string bytes;
  Error err;
};
LineRead ReadLineLimited(net::TcpStream& conn, size_t limit);

// Serves one-line exchanges on `listener`, one connection at a time, until
// the listener is closed: each exchange is bounded by `limit` and its line
// by `line_limit` bytes; `answer` names the reply to a line ("" for none),
// after which the connection is closed. A silent client therefore holds up
// the next one by `limit` at most.
void ServeLineExchanges(net::TcpListener& listener, Clock::duration limit, size_t line_limit,
                        const std::function<std::string_view(const LineRead& line)>& answer);

}  // namespace lv::desktop
