// TCP and UDP sockets with connect limits and deadlines.
//
// Every socket may be closed from another thread at any time; a read,
// write, accept or receive blocked in another thread then ends with
// kErrClosed. Deadlines end a blocked call with kErrTimeout. CloseOn ties a
// socket's life to a Context.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace lv::net {

extern const Error kErrTimeout;  // "i/o timeout"
extern const Error kErrClosed;   // "use of closed network connection"
// Wrapped by a Listen or Bind that fails because another socket holds the
// address (the launcher uses its control port as a single-instance lock).
extern const Error kErrAddressInUse;  // "address already in use"

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static std::optional<IpAddress> Parse(std::string_view text);  // literal only
  std::string ToString() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  uint32_t V4Value() const;  // host order, IPv4 only
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Endpoint {
  IpAddress ip;
  uint16_t port = 0;
  std::string ToString() const;  // "1.2.3.4:5", "[::1]:5"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The computer a connection comes from, as limits per address count it:
// an IPv4 address (also when written as IPv6, "::ffff:a.b.c.d"), or the
// IPv6 network of 64 bits, since one host may pick any address in its own.
std::string AddressKey(const IpAddress& ip);

// "host:port" and "[v6]:port" split and joined ("host" may be empty, as in
// ":39100").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
std::string JoinHostPort(std::string_view host, std::string_view port);

// Addresses of a host name or literal, IPv4 first; bounded by `ctx`.
Result<std::vector<IpAddress>> Resolve(const Context& ctx, std::string_view host);

namespace detail {
struct Socket;  // the platform's socket and its wake-up machinery
}

class TcpStream {
 public:
  TcpStream();
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();

  // Connects to "host:port" within `timeout` (and before `ctx` is done);
  // a zero timeout leaves only `ctx` as the limit. When the host has
  // several addresses they are tried in turn (IPv4 first), each with a
  // share of the time left.
  static Result<TcpStream> Dial(const Context& ctx, std::string_view address, Clock::duration timeout);

  // Up to out.size() bytes; 0 at the end of the stream.
  Result<size_t> Read(std::span<uint8_t> out);
  // Reads exactly out.size() bytes or fails (a short stream is an error
  // wrapping kErrUnexpectedEndOfStream).
  Error ReadFull(std::span<uint8_t> out);
  Error WriteAll(std::span<const uint8_t> data);
  Error WriteAll(std::string_view data);

  // No deadline when nullopt. A deadline applies to every later call until
  // changed.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);
  Error SetNoDelay(bool on);
  // Sends the end of the stream; reading goes on.
  Error CloseWrite();
  // Idempotent and safe from any thread.
  void Close();
  bool valid() const;

  // Closes this stream when `ctx` is done, until the registration ends.
  [[nodiscard]] CancelRegistration CloseOn(const Context& ctx);

  Endpoint LocalEndpoint() const;
  Endpoint RemoteEndpoint() const;

 private:
  friend class TcpListener;
  explicit TcpStream(std::shared_ptr<detail::Socket> socket);
  std::shared_ptr<detail::Socket> socket_;
};

class TcpListener {
 public:
  TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // "127.0.0.1:0", ":39100" (every address, IPv6 too where the system has
  // it), "[::1]:0". A second listener on the same address fails with
  // kErrAddressInUse on every platform.
  static Result<TcpListener> Listen(std::string_view address);
  Result<TcpStream> Accept();
  void Close();
  Endpoint LocalEndpoint() const;

 private:
  std::shared_ptr<detail::Socket> socket_;
};

struct Datagram {
  size_t size = 0;  // bytes stored in the buffer
  Endpoint from;
  bool truncated = false;  // the datagram was longer than the buffer
};

class UdpSocket {
 public:
  UdpSocket();
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

  // Bound to "address:port" (":0" for any port on every IPv4 address, as
  // broadcast discovery needs).
  static Result<UdpSocket> Bind(std::string_view address);
  // Connected to "host:port"; sends nothing (used to learn which local
  // address the system would use). Name resolution is bounded by `ctx`.
  static Result<UdpSocket> Connect(const Context& ctx, std::string_view address);

  Error SetBroadcast(bool on);
  Error SendTo(std::span<const uint8_t> data, const Endpoint& to);
  Error Send(std::span<const uint8_t> data);  // connected sockets
  Result<Datagram> ReceiveFrom(std::span<uint8_t> out);
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  void Close();
  [[nodiscard]] CancelRegistration CloseOn(const Context& ctx);
  Endpoint LocalEndpoint() const;

 private:
  std::shared_ptr<detail::Socket> socket_;
};

}  // namespace lv::net
