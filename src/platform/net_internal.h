// What the shared socket classes need from each platform's socket code
// (net_posix.cpp, net_win32.cpp). Private to the platform library.
//
// A Socket is shared by the object that owns it and by any CloseOn
// callback. Close wakes every call blocked on the socket; the system
// handle itself is released only once no call is using it, so that a
// handle number is never reused under a blocked call.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net.h"

namespace lv::net::detail {

using SocketPtr = std::shared_ptr<Socket>;
using Deadline = std::optional<Clock::time_point>;

enum class Direction { kRead, kWrite };

// Connects within `deadline` (none: no limit) and before `ctx` is done.
Result<SocketPtr> ConnectTcp(const Context& ctx, const Endpoint& to, Deadline deadline);
// `dual_stack`: `at` is the IPv6 any-address and IPv4 is accepted too.
Result<SocketPtr> ListenTcp(const Endpoint& at, bool dual_stack);
Result<SocketPtr> AcceptTcp(Socket& listener);

Result<size_t> Read(Socket& socket, std::span<uint8_t> out);
// Writes all of `data`; concurrent writers never interleave.
Error WriteAll(Socket& socket, std::span<const uint8_t> data);
Error ShutdownWrite(Socket& socket);
Error SetNoDelay(Socket& socket, bool on);

Result<SocketPtr> BindUdp(const Endpoint& at);
Result<SocketPtr> ConnectUdp(const Endpoint& to);
Error SetBroadcast(Socket& socket, bool on);
// To `to`, or to the connected peer when `to` is null.
Error SendTo(Socket& socket, std::span<const uint8_t> data, const Endpoint* to);
Result<Datagram> ReceiveFrom(Socket& socket, std::span<uint8_t> out);

void SetDeadline(Socket& socket, Direction direction, Deadline deadline);
void Close(Socket& socket);
bool IsClosed(const Socket& socket);
Endpoint LocalEndpoint(const Socket& socket);
// Empty for sockets without a peer.
Endpoint RemoteEndpoint(const Socket& socket);

// Blocking system lookup of a host name; the shared Resolve bounds it.
Result<std::vector<IpAddress>> LookupHost(const std::string& host);

// "read tcp 127.0.0.1:5->127.0.0.1:6: i/o timeout": the operation, the
// socket's addresses and the cause (kept for Is).
Error OpError(std::string_view op, const Socket& socket, const Error& cause);
std::string_view NetworkName(const Socket& socket);  // "tcp" or "udp"

}  // namespace lv::net::detail
