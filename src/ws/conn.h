// WebSocket connections (RFC 6455) for the control channel: plain TCP, no
// extensions, no subprotocols.
//
// A Conn carries whole messages: fragments are reassembled, pings are
// answered, a close is echoed. Any number of threads may write at once
// (each frame goes out whole); one thread reads. Close may be called from
// any thread and ends a read blocked in another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "control/msg.h"
#include "http/message.h"
#include "ws/transport.h"

namespace lv::ws {

// Wrapped by every protocol violation of the peer; the wrapping error's
// text adds the detail after a full-width colon.
extern const Error kErrProtocol;  // "ws: 協定錯誤"
extern const Error kErrTooLarge;  // "ws: 訊息超過上限"
extern const Error kErrClosed;    // "ws: 連線已關閉"
// When the peer closed the connection (a close frame, or the stream ended
// between frames), reads return lv::kErrEndOfStream; when the stream ended
// inside a frame, lv::kErrUnexpectedEndOfStream.

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr int64_t kDefaultMaxMessage = 1 << 20;

struct Message {
  int type = kText;  // kText or kBinary
  std::string payload;
};

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

class Conn {
 public:
  // A connection over an open transport whose handshake is done.
  // `buffered` holds bytes already read behind the handshake; they are
  // read before anything else. A client masks what it sends; a server
  // refuses unmasked frames.
  Conn(std::unique_ptr<Transport> transport, bool client, int64_t max_message = kDefaultMaxMessage,
       std::string_view buffered = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens "ws://host[:port]/path" (port 80 when none is given) with
  // `extra_headers` added to the request. `timeout` limits the connect and
  // the handshake; `ctx` ends them early.
  static Result<std::unique_ptr<Conn>> Dial(std::string_view url, const http::Headers& extra_headers,
                                            Clock::duration timeout);
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view url,
                                            const http::Headers& extra_headers, Clock::duration timeout);

  // The next data message, answering pings and echoing a close on the
  // way. After a close frame it returns kErrEndOfStream.
  Result<Message> ReadMessage();
  // The next data message decoded as JSON (its type is not checked).
  Error ReadJSON(nlohmann::json* out);
  Error ReadJSON(control::Msg* out);
  // One text frame with the value as JSON.
  Error WriteJSON(const nlohmann::json& value);
  Error WriteJSON(const control::Msg& msg);

  // Idle read timeout: every frame received restarts it; zero or less
  // means none. Takes effect at once.
  void SetReadTimeout(Clock::duration timeout);
  // Deadline for the writes that follow (nullopt: none).
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);

  // Closes the transport the first time; later calls do nothing. No close
  // frame is sent (send one with WriteFrame first for an orderly close).
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // The peer's address on a socket; empty on other transports.
  net::Endpoint RemoteEndpoint() const { return transport_->RemoteEndpoint(); }

  // One frame, FIN set, never fragmented; masked when this is a client.
  Error WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  Error WriteFrame(uint8_t opcode, std::string_view payload);
  // One raw frame, checked against the limits; exposed for tests.
  Result<Frame> ReadFrame();

 private:
  class Reader;
  Result<Frame> ReadFrameWithin(uint64_t continuation_budget);
  void RefreshReadDeadline();

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Reader> reader_;
  const bool client_;
  const int64_t max_message_;
  std::mutex write_mu_;
  std::mutex close_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_timeout_ns_{0};
};

// The server's side of the opening handshake.
//
// CheckUpgradeRequest says whether a request is a WebSocket opening
// handshake this side accepts (GET, "Upgrade: websocket", "Connection:
// Upgrade", version 13, a key of 16 bytes in Base64); the error names what
// is wrong. kErrWrongVersion asks for an answer 426 with
// "Sec-WebSocket-Version: 13"; everything else for 400.
extern const Error kErrWrongVersion;  // "ws: 不支援的 WebSocket 版本"
Error CheckUpgradeRequest(const http::Request& request);
// Writes the 101 answer to a request that passed CheckUpgradeRequest and
// returns the server's connection.
Result<std::unique_ptr<Conn>> AcceptUpgrade(const http::Request& request, std::unique_ptr<Transport> transport,
                                            std::string_view buffered, int64_t max_message = kDefaultMaxMessage);

}  // namespace lv::ws
