// Sockets on POSIX systems: every socket is non-blocking and every wait is
// a poll on the socket and on the socket's wake-up eventfd, which Close
// makes readable for good. That ends blocked calls in other threads at
// once, with no signal and no shutdown tricks.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/deferred_close.h"
#include "platform/net_internal.h"
#include "platform/net_sockaddr.h"
#include "platform/posix/unique_fd.h"
#include "platform/syserror.h"

namespace lv::net::detail {

using platform::UniqueFd;

// Puts deadlines and closing from other threads on top of non-blocking system calls. AcceptTcp and
// the calls that move data take a Use on the descriptor, try the system call at once, go to
// WaitReady only when it would block, and then try again, so readiness is just a hint and the
// system call decides the result. New sockets come from NewSocket or accept, get their wake-up
// descriptor in Adopt, and have their endpoints filled in before the caller receives the pointer,
// so those can be read later without a lock. After that, threads share the close state, the two
// deadlines and the write lock.
struct Socket {
  Socket(UniqueFd socket_fd, UniqueFd wake_fd, bool is_stream)
      : fd(std::move(socket_fd)), wake(std::move(wake_fd)), stream(is_stream) {}

  platform::DeferredClose<UniqueFd> fd;
  // Belongs to the object, not to the DeferredClose, so it outlives the release of the socket's
  // descriptor: Close can still write to it and a call in poll can still watch it.
  UniqueFd wake;  // eventfd; readable for good once the socket is closed
  bool stream = true;
  Endpoint local, remote;  // set before the socket is shared

  // A write is never interleaved with another one.
  std::mutex write_mu;

  // Indexed by Direction: 0 for reads, 1 for writes. Atomic, so a deadline can be set while
  // another thread is starting a call.
  std::atomic<int64_t> deadline_ns[2] = {kNoDeadline, kNoDeadline};

  // Stands for "no deadline"; zero would not do, since it is a valid time on the clock.
  static constexpr int64_t kNoDeadline = INT64_MIN;
};

namespace {

// Keeps the socket's descriptor open for the length of one call.
using Use = platform::DeferredClose<UniqueFd>::Use;

// Callers load the deadline once, before their loop, so a deadline changed during a blocked call
// takes effect from the next call on.
Deadline LoadDeadline(const Socket& socket, Direction direction) {
  const int64_t ns = socket.deadline_ns[static_cast<int>(direction)].load(std::memory_order_acquire);
  if (ns == Socket::kNoDeadline) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// Without a deadline this is false. A deadline equal to the current time counts as passed, as it
// does in WaitReady.
bool Expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Waits until `fd` is ready for `events` (or has an error to report), the
// socket is closed, or the deadline passes.
Error WaitReady(Socket& socket, int fd, short events, const Deadline& deadline) {
  // The time left is worked out afresh on each turn, so interruptions and early wake-ups do not
  // stretch the total wait.
  for (;;) {
    if (socket.fd.closed()) return kErrClosed;
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return kErrTimeout;
      // Rounded up, so that a wake-up never comes before the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // With 0.3 ms left poll gets 1 ms; rounding down would give 0 and make the loop spin until
      // the deadline. A wait beyond INT_MAX ms, about 24 days, is cut to that, and the loop then
      // waits for the rest.
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // The index matters below: entry 0 is the socket, entry 1 the wake-up descriptor.
    pollfd fds[2] = {{fd, events, 0}, {socket.wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return sys::LastError("poll");
    }
    // Looked at before the socket's own entry, so a close wins when both are ready.
    if (fds[1].revents != 0) return kErrClosed;
    // Any bit counts, not only the requested ones: poll also reports POLLERR and POLLHUP, and the
    // caller learns the actual error from its next system call. When poll timed out both entries
    // are zero, and the next turn returns kErrTimeout.
    if (fds[0].revents != 0) return Error();
  }
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

// Gives the peer's address or the socket's own. A failure yields an empty Endpoint instead of an
// error, so a peer that has already gone does not fail the caller here.
Endpoint SocketName(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (rc != 0) return Endpoint{};
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

// A socket that no other thread can see yet, with its wake-up descriptor.
Result<SocketPtr> Adopt(UniqueFd fd, bool stream) {
  // Non-blocking, so that the write in Close can never stall the closing thread.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return sys::LastError("eventfd");
  return std::make_shared<Socket>(std::move(fd), std::move(wake), stream);
}

Result<SocketPtr> NewSocket(const Endpoint& endpoint, int type) {
  const int family = endpoint.ip.v6 ? AF_INET6 : AF_INET;
  // Both flags are set in the socket call itself: a separate step for close-on-exec would leave a
  // moment in which another thread's fork and exec could pass the descriptor on.
  UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return sys::LastError("socket");
  return Adopt(std::move(fd), type == SOCK_STREAM);
}

Error SetOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return sys::LastError("setsockopt", what);
  return Error();
}

Error BindTo(int fd, const Endpoint& at) {
  sockaddr_storage storage;
  const socklen_t length = ToSockaddr(at, storage);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) return Error();
  // Saved at once, because later calls may overwrite errno.
  const int code = errno;
  Error err = sys::CodeError("bind", "", code);
  // Keeps the system error and adds kErrAddressInUse as a second cause, so callers can test for it
  // without knowing EADDRINUSE.
  if (code == EADDRINUSE) return WrapError(err.message(), {err, kErrAddressInUse});
  return err;
}

}  // namespace

Result<SocketPtr> ConnectTcp(const Context& ctx, const Endpoint& to, Deadline deadline) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(to, SOCK_STREAM));
  // The callback holds its own reference, so the Socket is alive whenever it runs. From here on
  // another thread may close the socket, which is why the Use below has to be checked.
  CancelRegistration cancel = ctx.OnCancel([socket] { Close(*socket); });
  {
    Use use(socket->fd);
    if (!use) return ctx.Err() ? ctx.Err() : kErrClosed;
    sockaddr_storage storage;
    const socklen_t length = ToSockaddr(to, storage);
    if (::connect(use.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect; the handshake goes on while
      // WaitReady waits. Other codes are final.
      if (errno != EINPROGRESS) return sys::LastError("connect");
      Error waited = WaitReady(*socket, use.get(), POLLOUT, deadline);
      if (waited) {
        // A close during the wait comes from the cancel callback, so the caller is given the
        // context's reason rather than kErrClosed.
        if (Is(waited, kErrClosed) && ctx.Err()) return ctx.Err();
        return waited;
      }
      // The socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR
      // tells which. A refused connection, for example, shows up here as ECONNREFUSED.
      int code = 0;
      socklen_t code_length = sizeof code;
      if (::getsockopt(use.get(), SOL_SOCKET, SO_ERROR, &code, &code_length) != 0) {
        return sys::LastError("getsockopt", "SO_ERROR");
      }
      if (code != 0) return sys::CodeError("connect", "", code);
    }
    // Read only after the connection stands, when the system has settled the local address and
    // port.
    socket->local = SocketName(use.get(), false);
    socket->remote = SocketName(use.get(), true);
  }
  cancel.Reset();
  // Asked again once the callback is withdrawn: a cancellation just after the connection was made
  // may already have closed the socket, which must not be returned as a success.
  if (ctx.Err()) return ctx.Err();
  return socket;
}

Result<SocketPtr> ListenTcp(const Endpoint& at, bool dual_stack) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(at, SOCK_STREAM));
  Use use(socket->fd);  // not shared yet: cannot be closed
  const int fd = use.get();
  // Lets a restarted program listen again while connections of its
  // predecessor linger; a second listener on the port still fails.
  LV_TRY(SetOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"));
  // Has to come before bind, since the system does not let this option change on a bound socket.
  if (dual_stack) LV_TRY(SetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0, "IPV6_V6ONLY"));
  LV_TRY(BindTo(fd, at));
  if (::listen(fd, SOMAXCONN) != 0) return sys::LastError("listen");
  // Asked from the system rather than copied from `at`, so that port 0 becomes the port actually
  // chosen.
  socket->local = SocketName(fd, false);
  return socket;
}

Result<SocketPtr> AcceptTcp(Socket& listener) {
  Use use(listener.fd);
  if (!use) return OpError("accept", listener, kErrClosed);
  for (;;) {
    if (listener.fd.closed()) return OpError("accept", listener, kErrClosed);
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // On Linux an accepted socket does not take over the listener's non-blocking mode, so it is
    // requested here; without it a later recv could block where Close cannot wake it.
    UniqueFd fd(::accept4(use.get(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.valid()) {
      // Read before the descriptor is moved into Adopt. It can differ from the listener's address:
      // a listener on every address accepts on one particular address.
      const Endpoint local = SocketName(fd.get(), false);
      auto socket = Adopt(std::move(fd), true);
      if (!socket.ok()) return OpError("accept", listener, socket.error());
      (*socket)->local = local;
      (*socket)->remote = FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
      return socket;
    }
    const int code = errno;
    // A peer that gave up while queued is not the listener's failure.
    if (code == EINTR || code == ECONNABORTED) continue;
    if (!WouldBlock(code)) return OpError("accept", listener, sys::CodeError("accept", "", code));
    // Accepting has no deadline, so only a connection, a close or an error ends the wait. Another
    // thread may take the connection first; accept4 then would block again and the loop returns
    // here.
    if (Error err = WaitReady(listener, use.get(), POLLIN, std::nullopt)) return OpError("accept", listener, err);
  }
}

Result<size_t> Read(Socket& socket, std::span<uint8_t> out) {
  Use use(socket.fd);
  if (!use) return OpError("read", socket, kErrClosed);
  // An empty buffer gives 0 without touching the stream, so here 0 does not mean the end of the
  // stream.
  if (out.empty()) return size_t{0};
  const Deadline deadline = LoadDeadline(socket, Direction::kRead);
  for (;;) {
    if (socket.fd.closed()) return OpError("read", socket, kErrClosed);
    // Tested before recv, so a passed deadline fails the read even when data is already waiting.
    if (Expired(deadline)) return OpError("read", socket, kErrTimeout);
    const ssize_t got = ::recv(use.get(), out.data(), out.size(), 0);
    // Returns whatever has arrived, possibly less than asked for; 0 is the peer's end of stream.
    if (got >= 0) return static_cast<size_t>(got);
    const int code = errno;
    if (code == EINTR) continue;
    if (!WouldBlock(code)) return OpError("read", socket, sys::CodeError("recv", "", code));
    if (Error err = WaitReady(socket, use.get(), POLLIN, deadline)) return OpError("read", socket, err);
  }
}

Error WriteAll(Socket& socket, std::span<const uint8_t> data) {
  Use use(socket.fd);
  if (!use) return OpError("write", socket, kErrClosed);
  // Held until all the data is sent, waits included. The deadline is loaded after the lock is
  // taken, so a writer that had to queue uses the value current at its turn.
  std::lock_guard writing(socket.write_mu);
  const Deadline deadline = LoadDeadline(socket, Direction::kWrite);
  while (!data.empty()) {
    if (socket.fd.closed()) return OpError("write", socket, kErrClosed);
    if (Expired(deadline)) return OpError("write", socket, kErrTimeout);
    // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    const ssize_t sent = ::send(use.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      // The system may take only a part: of 100 bytes with 60 sent, the next turn offers the last
      // 40. On a failure the caller is not told how much went out.
      data = data.subspan(static_cast<size_t>(sent));
      continue;
    }
    // A result of 0 does not set errno, so it is treated as "would block" instead of reading a
    // stale code.
    const int code = sent == 0 ? EAGAIN : errno;
    if (code == EINTR) continue;
    if (!WouldBlock(code)) return OpError("write", socket, sys::CodeError("send", "", code));
    if (Error err = WaitReady(socket, use.get(), POLLOUT, deadline)) return OpError("write", socket, err);
  }
  return Error();
}

Error ShutdownWrite(Socket& socket) {
  Use use(socket.fd);
  if (!use) return OpError("close", socket, kErrClosed);
  if (::shutdown(use.get(), SHUT_WR) != 0) return OpError("close", socket, sys::LastError("shutdown"));
  return Error();
}

Error SetNoDelay(Socket& socket, bool on) {
  Use use(socket.fd);
  if (!use) return OpError("set", socket, kErrClosed);
  if (Error err = SetOption(use.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY")) {
    return OpError("set", socket, err);
  }
  return Error();
}

Result<SocketPtr> BindUdp(const Endpoint& at) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(at, SOCK_DGRAM));
  {
    Use use(socket->fd);  // not shared yet: cannot be closed
    LV_TRY(BindTo(use.get(), at));
    // Resolves port 0 to the port the system picked.
    socket->local = SocketName(use.get(), false);
  }
  return socket;
}

Result<SocketPtr> ConnectUdp(const Endpoint& to) {
  LV_ASSIGN_OR_RETURN(SocketPtr socket, NewSocket(to, SOCK_DGRAM));
  {
    Use use(socket->fd);  // not shared yet: cannot be closed
    sockaddr_storage storage;
    const socklen_t length = ToSockaddr(to, storage);
    // For UDP this only fixes the peer and picks a local address, so it finishes at once and needs
    // no wait.
    if (::connect(use.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return sys::LastError("connect");
    socket->local = SocketName(use.get(), false);
    socket->remote = SocketName(use.get(), true);
  }
  return socket;
}

Error SetBroadcast(Socket& socket, bool on) {
  Use use(socket.fd);
  if (!use) return OpError("set", socket, kErrClosed);
  if (Error err = SetOption(use.get(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SO_BROADCAST")) {
    return OpError("set", socket, err);
  }
  return Error();
}

Error SendTo(Socket& socket, std::span<const uint8_t> data, const Endpoint* to) {
  Use use(socket.fd);
  if (!use) return OpError("write", socket, kErrClosed);
  sockaddr_storage storage;
  socklen_t length = 0;
  // Without a destination the length stays 0 and a null address is passed, which sends to the
  // connected peer.
  if (to != nullptr) length = ToSockaddr(*to, storage);
  const Deadline deadline = LoadDeadline(socket, Direction::kWrite);
  for (;;) {
    if (socket.fd.closed()) return OpError("write", socket, kErrClosed);
    const ssize_t sent = ::sendto(use.get(), data.data(), data.size(), MSG_NOSIGNAL,
                                  to != nullptr ? reinterpret_cast<sockaddr*>(&storage) : nullptr, length);
    // A datagram goes out whole or not at all, so there is no remainder to send, and 0 is a
    // success for an empty one.
    if (sent >= 0) return Error();
    const int code = errno;
    if (code == EINTR) continue;
    if (!WouldBlock(code)) return OpError("write", socket, sys::CodeError("sendto", "", code));
    if (Error err = WaitReady(socket, use.get(), POLLOUT, deadline)) return OpError("write", socket, err);
  }
}

Result<Datagram> ReceiveFrom(Socket& socket, std::span<uint8_t> out) {
  Use use(socket.fd);
  if (!use) return OpError("read", socket, kErrClosed);
  const Deadline deadline = LoadDeadline(socket, Direction::kRead);
  for (;;) {
    if (socket.fd.closed()) return OpError("read", socket, kErrClosed);
    if (Expired(deadline)) return OpError("read", socket, kErrTimeout);
    sockaddr_storage from{};
    iovec buffer{out.data(), out.size()};
    msghdr message{};
    // Set up anew on each turn, because recvmsg writes the actual address length and flags back
    // into the structure.
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(use.get(), &message, 0);
    if (got >= 0) {
      Datagram datagram;
      datagram.size = static_cast<size_t>(got);
      datagram.from = FromSockaddr(reinterpret_cast<const sockaddr*>(&from));
      // The rest of a longer datagram is lost: 1500 bytes received into a 1024-byte buffer give
      // size 1024 and truncated true.
      datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
      return datagram;
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (!WouldBlock(code)) return OpError("read", socket, sys::CodeError("recvmsg", "", code));
    if (Error err = WaitReady(socket, use.get(), POLLIN, deadline)) return OpError("read", socket, err);
  }
}

void SetDeadline(Socket& socket, Direction direction, Deadline deadline) {
  const int64_t ns = deadline
                         ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count()
                         : Socket::kNoDeadline;
  socket.deadline_ns[static_cast<int>(direction)].store(ns, std::memory_order_release);
}

void Close(Socket& socket) {
  // Wakes every call blocked in poll; the last of them releases the socket.
  socket.fd.Close([&socket] {
    // An eventfd takes exactly 8 bytes and adds them to its counter. Nothing here reads the
    // counter back, so it stays above zero and every later poll returns at once.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(socket.wake.get(), &one, sizeof one);
  });
}

bool IsClosed(const Socket& socket) { return socket.fd.closed(); }

Endpoint LocalEndpoint(const Socket& socket) { return socket.local; }
Endpoint RemoteEndpoint(const Socket& socket) { return socket.remote; }
std::string_view NetworkName(const Socket& socket) { return socket.stream ? "tcp" : "udp"; }

Result<std::vector<IpAddress>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limits the answer to one socket type; otherwise the same address could be listed once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only for this code does errno hold the cause; the others are described by gai_strerror.
    if (rc == EAI_SYSTEM) return Errorf("lookup %s: %w", host, sys::LastError("getaddrinfo"));
    if (rc == EAI_NONAME) return NewError(Sprintf("lookup %s: no such host", host));
    return NewError(Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::vector<IpAddress> ips;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    // FromSockaddr turns "::ffff:a.b.c.d" into plain IPv4, so the check for duplicates also
    // catches an address listed in both forms. The resolver's order is kept.
    const IpAddress ip = FromSockaddr(entry->ai_addr).ip;
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  ::freeaddrinfo(list);
  // Reached when the lookup succeeded but listed only other address families, so a successful
  // result holds at least one address.
  if (ips.empty()) return NewError(Sprintf("lookup %s: no such host", host));
  return ips;
}

}  // namespace lv::net::detail
