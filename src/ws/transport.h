// The byte stream under a WebSocket connection.
//
// The frame code reads and writes through this interface only, so the
// same code runs over TCP and over the in-memory pipe of the tests and the
// fuzzer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/net.h"

namespace lv::ws {

class Transport {
 public:
  virtual ~Transport() = default;
  // Up to out.size() bytes; 0 at the end of the stream. A passed deadline
  // fails with net::kErrTimeout, a Close from any thread with net::kErrClosed.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual Error WriteAll(std::span<const uint8_t> data) = 0;
  // No deadline when nullopt; applies to every later call until changed.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
  // Idempotent and safe from any thread; ends a blocked Read.
  virtual void Close() = 0;
  // The peer's address, where there is one (a socket); empty otherwise.
  virtual net::Endpoint RemoteEndpoint() const { return {}; }
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(net::TcpStream stream) : stream_(std::move(stream)) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return stream_.Read(out); }
  Error WriteAll(std::span<const uint8_t> data) override { return stream_.WriteAll(data); }
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override { stream_.SetReadDeadline(deadline); }
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override { stream_.SetWriteDeadline(deadline); }
  void Close() override { stream_.Close(); }
  net::Endpoint RemoteEndpoint() const override { return stream_.RemoteEndpoint(); }
  net::TcpStream& stream() { return stream_; }

 private:
  net::TcpStream stream_;
};

// Two connected in-memory transports: what one writes the other reads.
// Closing either end makes the other's reads return the end of the stream
// and its writes fail; deadlines behave as on a socket.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> MemoryPipe();

}  // namespace lv::ws
