// Sockets on Windows. Reads, writes and receives are overlapped
// operations waited for together with the socket's cancel event, which
// Close sets for good; on a deadline or a close the waiting call cancels
// its own operation (CancelIoEx) and waits for it to finish, so no buffer
// is ever left to the system and data that arrived first is still
// returned. Connect and accept wait on WSAEventSelect notifications.
// winsock2.h first, so that windows.h does not bring in the old winsock.h.
#include <winsock2.h>

#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/deferred_close.h"
#include "platform/net_internal.h"
#include "platform/net_sockaddr.h"
#include "platform/syserror.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace lv::net::detail {

using platform::UniqueHandle;

struct SocketTraits {
  using Value = SOCKET;
  static SOCKET Invalid() { return INVALID_SOCKET; }
  static bool Valid(SOCKET handle) { return handle != INVALID_SOCKET; }
  static void Close(SOCKET handle) { closesocket(handle); }
};
using UniqueSocket = platform::UniqueResource<SocketTraits>;

struct Socket {
  explicit Socket(UniqueSocket socket_handle, bool is_stream) : handle(std::move(socket_handle)), stream(is_stream) {}

  platform::DeferredClose<UniqueSocket> handle;
  // The events stay until the object goes, not only until the socket is
  // released: a woken call may still be looking at them.
  UniqueHandle cancel;       // set by Close, never reset
  UniqueHandle io_event[2];  // per direction
  bool stream = true;
  Endpoint local, remote;  // set before the socket is shared

  // One call per direction at a time: the direction's event belongs to it,
  // and a write is never interleaved with another.
  std::mutex direction_mu[2];

  std::atomic<int64_t> deadline_ns[2] = {kNoDeadline, kNoDeadline};

  static constexpr int64_t kNoDeadline = INT64_MIN;
};

namespace {

Error StartupError() {
  static std::once_flag once;
  static int code = 0;
  std::call_once(once, [] {
    WSADATA data;
    code = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (code != 0) return sys::CodeError("WSAStartup", "", code);
  return Error();
}

Error WsaError(std::string call, int code) { return sys::CodeError(std::move(call), "", code); }
Error LastWsaError(std::string call) { return WsaError(std::move(call), WSAGetLastError()); }

// Keeps the socket open for the length of one call.
using Use = platform::DeferredClose<UniqueSocket>::Use;

Deadline LoadDeadline(const Socket& socket, Direction direction) {
  const int64_t ns = socket.deadline_ns[static_cast<int>(direction)].load(std::memory_order_acquire);
  if (ns == Socket::kNoDeadline) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

bool Expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Waits for `event`, the socket's close or the deadline.
Error WaitEvent(Socket& socket, HANDLE event, const Deadline& deadline) {
  HANDLE waits[2] = {event, socket.cancel.get()};
  for (;;) {
    DWORD timeout_ms = INFINITE;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return kErrTimeout;
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
    }
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
    if (result == WAIT_OBJECT_0) return Error();
    if (result == WAIT_OBJECT_0 + 1) return kErrClosed;
    if (result == WAIT_TIMEOUT) continue;  // the loop decides with the clock
    return sys::LastError("WaitForMultipleObjects");
  }
}

// Completes an overlapped operation started with result `rc` (and, when
// it finished at once, `immediate` bytes). Sets *code to the operation's
// own failure code (0 for success) so that callers can treat some codes
// as results.
Result<DWORD> Await(Socket& socket, SOCKET handle, WSAOVERLAPPED& overlapped, int rc, DWORD immediate,
                    const Deadline& deadline, int* code) {
  *code = 0;
  if (rc == 0) return immediate;
  const int started = WSAGetLastError();
  if (started != WSA_IO_PENDING) {
    *code = started;
    return immediate;
  }
  Error interrupted = WaitEvent(socket, overlapped.hEvent, deadline);
  if (interrupted) CancelIoEx(reinterpret_cast<HANDLE>(handle), &overlapped);
  DWORD transferred = 0, flags = 0;
  if (WSAGetOverlappedResult(handle, &overlapped, &transferred, TRUE, &flags)) {
    return transferred;  // done, possibly just before the cancellation
  }
  const int failed = WSAGetLastError();
  if (interrupted) return interrupted;
  *code = failed;
  return transferred;
}

Endpoint SocketName(SOCKET handle, bool peer) {
  SOCKADDR_STORAGE storage{};
  int length = sizeof storage;
  const int rc = peer ? getpeername(handle, reinterpret_cast<sockaddr*>(&storage), &length)
                      : getsockname(handle, reinterpret_cast<sockaddr*>(&storage), &length);
  if (rc != 0) return Endpoint{};
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

// A socket that no other thread can see yet, with its events.
Result<SocketPtr> Adopt(UniqueSocket handle, bool stream) {
  auto socket = std::make_shared<Socket>(std::move(handle), stream);
  socket->cancel.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  socket->io_event[0].Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  socket->io_event[1].Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!socket->cancel.valid() || !socket->io_event[0].valid() || !socket->io_event[1].valid()) {
    return sys::LastError("CreateEventW");
  }
  return socket;
}

Result<SocketPtr> NewSocket(const Endpoint& endpoint, int type) {
  LV_TRY(StartupError());
  const int family = endpoint.ip.v6 ? AF_INET6 : AF_INET;
  const int protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  // Never inherited: a child process holding a copy would keep the port
  // or the connection open after this process lets it go.
  UniqueSocket handle(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!handle.valid() && WSAGetLastError() == WSAEINVAL) {
    // Systems that do not know the flag: the same, in two steps.
    handle.Reset(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (handle.valid()) SetHandleInformation(reinterpret_cast<HANDLE>(handle.get()), HANDLE_FLAG_INHERIT, 0);
  }
  if (!handle.valid()) return LastWsaError("WSASocketW");
  return Adopt(std::move(handle), type == SOCK_STREAM);
}

Error SetOption(SOCKET handle, int level, int name, int value, const char* what) {
  if (setsockopt(handle, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return sys::CodeError("setsockopt", what, WSAGetLastError());
  }
  return Error();
}

// Back to a blocking socket without event notifications, as overlapped
// operations expect.
Error ClearEventSelect(SOCKET handle) {
  if (WSAEventSelect(handle, nullptr, 0) != 0) return LastWsaError("WSAEventSelect");
  u_long non_blocking = 0;
  if (ioctlsocket(handle, FIONBIO, &non_blocking) != 0) return LastWsaError("ioctlsocket");
  return Error();
}

Error BindTo(SOCKET handle, const Endpoint& at) {
  // Exclusive: no other socket may bind the same port, not even with
  // SO_REUSEADDR, so that holding a port works as a lock.
  LV_TRY(SetOption(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "SO_EXCLUSIVEADDRUSE"));
  SOCKADDR_STORAGE storage;
  const int length = ToSockaddr(at, storage);
  if (bind(handle, reinterpret_cast<sockaddr*>(&storage), length) == 0) return Error();
  const int code = WSAGetLastError();
  Error err = WsaError("bind", code);
  // An exclusive holder makes a second bind fail with WSAEACCES.
  if (code == WSAEADDRINUSE || code == WSAEACCES) return WrapError(err.message(), {err, kErrAddressInUse});
  return err;
}

std::span<uint8_t> Clamp(std::span<uint8_t> out) { return out.first(std::min<size_t>(out.size(), 1u << 30)); }

}  // namespace

Result<SocketPtr> ConnectTcp(const Context& ctx, const Endpoint& to, Deadline deadline) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(to, SOCK_STREAM));
  CancelRegistration cancel = ctx.OnCancel([socket] { Close(*socket); });
  {
    Use use(socket->handle);
    if (!use) return ctx.Err() ? ctx.Err() : kErrClosed;
    HANDLE event = socket->io_event[static_cast<int>(Direction::kWrite)].get();
    if (WSAEventSelect(use.get(), event, FD_CONNECT) != 0) return LastWsaError("WSAEventSelect");
    SOCKADDR_STORAGE storage;
    const int length = ToSockaddr(to, storage);
    if (connect(use.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      const int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return WsaError("connect", code);
      for (;;) {
        Error waited = WaitEvent(*socket, event, deadline);
        if (waited) {
          if (Is(waited, kErrClosed) && ctx.Err()) return ctx.Err();
          return waited;
        }
        WSANETWORKEVENTS events{};
        if (WSAEnumNetworkEvents(use.get(), event, &events) != 0) return LastWsaError("WSAEnumNetworkEvents");
        if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
        if (events.iErrorCode[FD_CONNECT_BIT] != 0) return WsaError("connect", events.iErrorCode[FD_CONNECT_BIT]);
        break;
      }
    }
    LV_TRY(ClearEventSelect(use.get()));
    ResetEvent(event);
    socket->local = SocketName(use.get(), false);
    socket->remote = SocketName(use.get(), true);
  }
  cancel.Reset();
  if (ctx.Err()) return ctx.Err();
  return socket;
}

Result<SocketPtr> ListenTcp(const Endpoint& at, bool dual_stack) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(at, SOCK_STREAM));
  Use use(socket->handle);  // not shared yet: cannot be closed
  const SOCKET handle = use.get();
  if (dual_stack) LV_TRY(SetOption(handle, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY"));
  LV_TRY(BindTo(handle, at));
  if (listen(handle, SOMAXCONN) != 0) return LastWsaError("listen");
  // Accept waits for FD_ACCEPT; the socket becomes non-blocking.
  if (WSAEventSelect(handle, socket->io_event[static_cast<int>(Direction::kRead)].get(), FD_ACCEPT) != 0) {
    return LastWsaError("WSAEventSelect");
  }
  socket->local = SocketName(handle, false);
  return socket;
}

Result<SocketPtr> AcceptTcp(Socket& listener) {
  Use use(listener.handle);
  if (!use) return OpError("accept", listener, kErrClosed);
  std::lock_guard direction(listener.direction_mu[static_cast<int>(Direction::kRead)]);
  HANDLE event = listener.io_event[static_cast<int>(Direction::kRead)].get();
  for (;;) {
    if (listener.handle.closed()) return OpError("accept", listener, kErrClosed);
    // Reset before trying: a connection that arrives after this either is
    // taken by the accept below or sets the event again.
    ResetEvent(event);
    SOCKADDR_STORAGE storage{};
    int length = sizeof storage;
    UniqueSocket handle(accept(use.get(), reinterpret_cast<sockaddr*>(&storage), &length));
    if (handle.valid()) {
      // The accepted socket inherits the listener's event selection and
      // non-blocking mode, and maybe its inheritability; it wants none.
      SetHandleInformation(reinterpret_cast<HANDLE>(handle.get()), HANDLE_FLAG_INHERIT, 0);
      if (Error err = ClearEventSelect(handle.get())) return OpError("accept", listener, err);
      const Endpoint local = SocketName(handle.get(), false);
      auto socket = Adopt(std::move(handle), true);
      if (!socket.ok()) return OpError("accept", listener, socket.error());
      (*socket)->local = local;
      (*socket)->remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
      return socket;
    }
    const int code = WSAGetLastError();
    // A peer that gave up while queued is not the listener's failure.
    if (code == WSAECONNRESET) continue;
    if (code != WSAEWOULDBLOCK) return OpError("accept", listener, WsaError("accept", code));
    // Wine has been seen to miss an FD_ACCEPT now and then, leaving a
    // connection queued with nobody woken for it; looking again every
    // quarter second bounds that to a short delay instead of a hang.
    Error err = WaitEvent(listener, event, Clock::now() + std::chrono::milliseconds(250));
    if (err && !Is(err, kErrTimeout)) return OpError("accept", listener, err);
  }
}

Result<size_t> Read(Socket& socket, std::span<uint8_t> out) {
  Use use(socket.handle);
  if (!use) return OpError("read", socket, kErrClosed);
  if (out.empty()) return size_t{0};
  std::lock_guard direction(socket.direction_mu[static_cast<int>(Direction::kRead)]);
  const Deadline deadline = LoadDeadline(socket, Direction::kRead);
  if (socket.handle.closed()) return OpError("read", socket, kErrClosed);
  if (Expired(deadline)) return OpError("read", socket, kErrTimeout);
  out = Clamp(out);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = socket.io_event[static_cast<int>(Direction::kRead)].get();
  ResetEvent(overlapped.hEvent);
  WSABUF buffer{static_cast<ULONG>(out.size()), reinterpret_cast<char*>(out.data())};
  DWORD got = 0, flags = 0;
  const int rc = WSARecv(use.get(), &buffer, 1, &got, &flags, &overlapped, nullptr);
  int code = 0;
  auto done = Await(socket, use.get(), overlapped, rc, got, deadline, &code);
  if (!done.ok()) return OpError("read", socket, done.error());
  if (code != 0) return OpError("read", socket, WsaError("WSARecv", code));
  return static_cast<size_t>(*done);
}

Error WriteAll(Socket& socket, std::span<const uint8_t> data) {
  Use use(socket.handle);
  if (!use) return OpError("write", socket, kErrClosed);
  std::lock_guard direction(socket.direction_mu[static_cast<int>(Direction::kWrite)]);
  const Deadline deadline = LoadDeadline(socket, Direction::kWrite);
  while (!data.empty()) {
    if (socket.handle.closed()) return OpError("write", socket, kErrClosed);
    if (Expired(deadline)) return OpError("write", socket, kErrTimeout);
    const size_t chunk = std::min<size_t>(data.size(), 1u << 30);
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = socket.io_event[static_cast<int>(Direction::kWrite)].get();
    ResetEvent(overlapped.hEvent);
    WSABUF buffer{static_cast<ULONG>(chunk), reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()))};
    DWORD sent = 0;
    const int rc = WSASend(use.get(), &buffer, 1, &sent, 0, &overlapped, nullptr);
    int code = 0;
    auto done = Await(socket, use.get(), overlapped, rc, sent, deadline, &code);
    if (!done.ok()) return OpError("write", socket, done.error());
    if (code != 0) return OpError("write", socket, WsaError("WSASend", code));
    if (*done == 0) return OpError("write", socket, WsaError("WSASend", WSAECONNABORTED));
    data = data.subspan(*done);
  }
  return Error();
}

Error ShutdownWrite(Socket& socket) {
  Use use(socket.handle);
  if (!use) return OpError("close", socket, kErrClosed);
  if (shutdown(use.get(), SD_SEND) != 0) return OpError("close", socket, LastWsaError("shutdown"));
  return Error();
}

Error SetNoDelay(Socket& socket, bool on) {
  Use use(socket.handle);
  if (!use) return OpError("set", socket, kErrClosed);
  if (Error err = SetOption(use.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY")) {
    return OpError("set", socket, err);
  }
  return Error();
}

namespace {

// Without this, an ICMP "port unreachable" for an earlier datagram makes
// the next receive fail with WSAECONNRESET.
void IgnorePortUnreachable(SOCKET handle) {
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(handle, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

Result<SocketPtr> BindUdp(const Endpoint& at) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(at, SOCK_DGRAM));
  {
    Use use(socket->handle);  // not shared yet: cannot be closed
    IgnorePortUnreachable(use.get());
    LV_TRY(BindTo(use.get(), at));
    socket->local = SocketName(use.get(), false);
  }
  return socket;
}

Result<SocketPtr> ConnectUdp(const Endpoint& to) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(to, SOCK_DGRAM));
  {
    Use use(socket->handle);  // not shared yet: cannot be closed
    IgnorePortUnreachable(use.get());
    SOCKADDR_STORAGE storage;
    const int length = ToSockaddr(to, storage);
    if (connect(use.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return LastWsaError("connect");
    socket->local = SocketName(use.get(), false);
    socket->remote = SocketName(use.get(), true);
  }
  return socket;
}

Error SetBroadcast(Socket& socket, bool on) {
  Use use(socket.handle);
  if (!use) return OpError("set", socket, kErrClosed);
  if (Error err = SetOption(use.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SO_BROADCAST")) {
    return OpError("set", socket, err);
  }
  return Error();
}

Error SendTo(Socket& socket, std::span<const uint8_t> data, const Endpoint* to) {
  Use use(socket.handle);
  if (!use) return OpError("write", socket, kErrClosed);
  std::lock_guard direction(socket.direction_mu[static_cast<int>(Direction::kWrite)]);
  const Deadline deadline = LoadDeadline(socket, Direction::kWrite);
  if (socket.handle.closed()) return OpError("write", socket, kErrClosed);
  if (Expired(deadline)) return OpError("write", socket, kErrTimeout);
  SOCKADDR_STORAGE storage;
  int length = 0;
  if (to != nullptr) length = ToSockaddr(*to, storage);
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = socket.io_event[static_cast<int>(Direction::kWrite)].get();
  ResetEvent(overlapped.hEvent);
  WSABUF buffer{static_cast<ULONG>(data.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(data.data()))};
  DWORD sent = 0;
  const int rc = WSASendTo(use.get(), &buffer, 1, &sent, 0,
                           to != nullptr ? reinterpret_cast<sockaddr*>(&storage) : nullptr, length, &overlapped,
                           nullptr);
  int code = 0;
  auto done = Await(socket, use.get(), overlapped, rc, sent, deadline, &code);
  if (!done.ok()) return OpError("write", socket, done.error());
  if (code != 0) return OpError("write", socket, WsaError("WSASendTo", code));
  return Error();
}

Result<Datagram> ReceiveFrom(Socket& socket, std::span<uint8_t> out) {
  Use use(socket.handle);
  if (!use) return OpError("read", socket, kErrClosed);
  std::lock_guard direction(socket.direction_mu[static_cast<int>(Direction::kRead)]);
  const Deadline deadline = LoadDeadline(socket, Direction::kRead);
  out = Clamp(out);
  for (;;) {
    if (socket.handle.closed()) return OpError("read", socket, kErrClosed);
    if (Expired(deadline)) return OpError("read", socket, kErrTimeout);
    SOCKADDR_STORAGE from{};
    INT from_length = sizeof from;
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = socket.io_event[static_cast<int>(Direction::kRead)].get();
    ResetEvent(overlapped.hEvent);
    WSABUF buffer{static_cast<ULONG>(out.size()), reinterpret_cast<char*>(out.data())};
    DWORD got = 0, flags = 0;
    const int rc = WSARecvFrom(use.get(), &buffer, 1, &got, &flags, reinterpret_cast<sockaddr*>(&from), &from_length,
                               &overlapped, nullptr);
    int code = 0;
    auto done = Await(socket, use.get(), overlapped, rc, got, deadline, &code);
    if (!done.ok()) return OpError("read", socket, done.error());
    // A late "port unreachable" for something sent earlier is no failure
    // of this receive.
    if (code == WSAECONNRESET) continue;
    Datagram datagram;
    if (code == WSAEMSGSIZE) {
      datagram.truncated = true;
      datagram.size = out.size();
    } else if (code != 0) {
      return OpError("read", socket, WsaError("WSARecvFrom", code));
    } else {
      datagram.size = *done;
    }
    datagram.from = FromSockaddr(reinterpret_cast<const sockaddr*>(&from));
    return datagram;
  }
}

void SetDeadline(Socket& socket, Direction direction, Deadline deadline) {
  const int64_t ns = deadline
                         ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count()
                         : Socket::kNoDeadline;
  socket.deadline_ns[static_cast<int>(direction)].store(ns, std::memory_order_release);
}

void Close(Socket& socket) {
  // Wakes every waiting call; the last of them releases the socket.
  socket.handle.Close([&socket] { SetEvent(socket.cancel.get()); });
}

bool IsClosed(const Socket& socket) { return socket.handle.closed(); }

Endpoint LocalEndpoint(const Socket& socket) { return socket.local; }
Endpoint RemoteEndpoint(const Socket& socket) { return socket.remote; }
std::string_view NetworkName(const Socket& socket) { return socket.stream ? "tcp" : "udp"; }

Result<std::vector<IpAddress>> LookupHost(const std::string& host) {
  LV_TRY(StartupError());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const std::wstring name = win32::Widen(host);
  const int rc = GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return NewError(Sprintf("lookup %s: no such host", host));
    return Errorf("lookup %s: %w", host, sys::CodeError("GetAddrInfoW", "", rc));
  }
  std::vector<IpAddress> ips;
  for (const ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    const IpAddress ip = FromSockaddr(entry->ai_addr).ip;
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  FreeAddrInfoW(list);
  if (ips.empty()) return NewError(Sprintf("lookup %s: no such host", host));
  return ips;
}

}  // namespace lv::net::detail
