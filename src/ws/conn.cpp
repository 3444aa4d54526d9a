/*
 * Turns a byte stream into WebSocket messages and back, and performs both sides of the opening
 * handshake. Dial and AcceptUpgrade finish the HTTP exchange first and then build a Conn, handing
 * it the bytes that arrived behind the handshake. Reading goes from ReadMessage through
 * ReadFrameWithin to Reader::ReadFull, which refills its buffer from the transport; writing builds
 * a complete frame in WriteFrame and sends it under write_mu_. The reading path writes too, since
 * it answers pings and echoes a close. Reader and the fragment state have no lock, which is why
 * only one thread may read.
 */
#include "ws/conn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "http/parse.h"
#include "http/url.h"
#include "platform/sys.h"
#include "ws/crypto.h"

namespace lv::ws {

const Error kErrProtocol = NewError("ws: 協定錯誤");
const Error kErrTooLarge = NewError("ws: 訊息超過上限");
const Error kErrClosed = NewError("ws: 連線已關閉");
const Error kErrWrongVersion = NewError("ws: 不支援的 WebSocket 版本");

namespace {

constexpr size_t kReaderSize = 4096;
// Size of the first payload allocation in ReadFrameWithin; shorter payloads are allocated exactly.
constexpr size_t kPayloadStep = 64 * 1024;
constexpr http::HeadLimits kHandshakeLimits{16 * 1024, 100};

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Buffered reading over the transport, so that bytes which arrived
// together with earlier data (behind the handshake answer, or the next
// frame) are never lost.
class Conn::Reader {
 public:
  // Copies `buffered`, so the caller's string may go away afterwards. The buffer is at least
  // kReaderSize and grows to hold a larger leftover; unread bytes are always buffer_[begin_,
  // end_).
  Reader(Transport* transport, std::string_view buffered)
      : transport_(transport), buffer_(std::max(kReaderSize, buffered.size())) {
    std::copy(buffered.begin(), buffered.end(), buffer_.begin());
    end_ = buffered.size();
  }

  // Fills `out` entirely. When the stream ends before the first byte of
  // a frame that is the peer's end of stream; within a frame it is an
  // unexpected end.
  Error ReadFull(std::span<uint8_t> out, bool frame_start) {
    size_t done = 0;
    while (done < out.size()) {
      // Buffered bytes go out first, because they precede whatever the transport delivers next.
      if (begin_ < end_) {
        const size_t n = std::min(end_ - begin_, out.size() - done);
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), n,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        begin_ += n;
        done += n;
        continue;
      }
      const size_t wanted = out.size() - done;
      // A request at least as large as the buffer is read straight into `out`, saving a copy. A
      // smaller one refills the buffer: asking for a 2-byte frame head may fetch up to 4096 bytes,
      // and the rest serves the following calls.
      Result<size_t> got = wanted >= buffer_.size() ? transport_->Read(out.subspan(done)) : transport_->Read(buffer_);
      if (!got.ok()) return got.error();
      if (*got == 0) return done == 0 && frame_start ? kErrEndOfStream : kErrUnexpectedEndOfStream;
      if (wanted >= buffer_.size()) {
        done += *got;
      } else {
        // Overwriting the buffer loses nothing, since this point is reached only when begin_ has
        // caught up with end_.
        begin_ = 0;
        end_ = *got;
      }
    }
    return Error();
  }

 private:
  Transport* transport_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
};

// Reader keeps a raw pointer to the transport, so transport_ must be declared before reader_: it
// is then built first and destroyed last.
Conn::Conn(std::unique_ptr<Transport> transport, bool client, int64_t max_message, std::string_view buffered)
    : transport_(std::move(transport)),
      reader_(std::make_unique<Reader>(transport_.get(), buffered)),
      client_(client),
      max_message_(max_message) {}

Conn::~Conn() { Close(); }

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view url, const http::Headers& extra_headers,
                                         Clock::duration timeout) {
  return Dial(Context::Background(), url, extra_headers, timeout);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url_text,
                                         const http::Headers& extra_headers, Clock::duration timeout) {
  LV_ASSIGN_OR_RETURN(http::Url url, http::ParseUrl(url_text));
  if (url.scheme != "ws") return Errorf("ws: 只支援 ws://，收到 %q", url.scheme);
  for (const auto& [name, value] : extra_headers.fields()) {
    // A line break inside a name or value would end the header line early and turn the remainder
    // into further lines of the request.
    if (HasLineBreak(name) || HasLineBreak(value)) return Errorf("ws: 標頭 %q 含有換行", name);
  }
  LV_ASSIGN_OR_RETURN(net::TcpStream tcp, net::TcpStream::Dial(ctx, url.DialAddress("80"), timeout));
  auto transport = std::make_unique<TcpTransport>(std::move(tcp));
  // The context bounds the handshake only, not the connection's life.
  CancelRegistration close_on_cancel = transport->stream().CloseOn(ctx);
  // Every way out but the last closes the connection.
  ScopeGuard close_on_failure = [&] { transport->Close(); };

  std::array<uint8_t, 16> key_bytes;
  LV_TRY(sys::RandomBytes(key_bytes));
  // 16 random bytes become 24 characters of Base64. The text is kept because the check of the
  // answer below needs it again.
  const std::string key = Base64Encode(key_bytes);
  std::string request = Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\n", url.RequestUri(), url.host);
  request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  request += Sprintf("Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n", key);
  for (const auto& [name, value] : extra_headers.fields()) request += Sprintf("%s: %s\r\n", name, value);
  request += "\r\n";

  // The handshake gets its own span of `timeout`, counted from here and not from the start of the
  // connect. Zero or less sets no deadline.
  if (timeout > Clock::duration::zero()) {
    transport->SetReadDeadline(Clock::now() + timeout);
    transport->SetWriteDeadline(Clock::now() + timeout);
  }
  LV_TRY(transport->WriteAll({reinterpret_cast<const uint8_t*>(request.data()), request.size()}));

  std::string received;
  http::Response response;
  std::array<uint8_t, kReaderSize> chunk;
  while (true) {
    // Parsing starts over on all bytes received so far. A result of 0 leads to another read; a
    // positive one is the length of the head, and what follows it in `received` already belongs to
    // the first frames.
    LV_ASSIGN_OR_RETURN(size_t parsed, http::ParseResponseHead(received, kHandshakeLimits, &response));
    if (parsed > 0) {
      received.erase(0, parsed);
      break;
    }
    LV_ASSIGN_OR_RETURN(size_t got, transport->Read(chunk));
    if (got == 0) return kErrUnexpectedEndOfStream;
    received.append(reinterpret_cast<const char*>(chunk.data()), got);
  }
  if (response.status != 101) return Errorf("ws: 握手被拒（HTTP %d）", response.status);
  // The accept value is derived from the random key, so a matching one shows that the peer
  // answered this very handshake.
  if (response.headers.Get("Sec-WebSocket-Accept").value_or("") != AcceptKey(key)) {
    return Errorf("%w：Sec-WebSocket-Accept 不符", kErrProtocol);
  }
  // The guard must be dismissed before `transport` is moved from, as its lambda would otherwise
  // call Close through an empty pointer. The handshake deadlines are cleared too, or they would
  // later cut off an established connection.
  close_on_failure.Dismiss();
  close_on_cancel.Reset();
  transport->SetReadDeadline(std::nullopt);
  transport->SetWriteDeadline(std::nullopt);
  return std::make_unique<Conn>(std::move(transport), true, kDefaultMaxMessage, received);
}

// A raw read knows of no message in progress, so a continuation frame gets the full limit here.
Result<Frame> Conn::ReadFrame() { return ReadFrameWithin(static_cast<uint64_t>(max_message_)); }

// Reads one frame and rejects it as early as its head allows. `continuation_budget` is the room
// left in the message being assembled and applies to continuation frames only; other frames are
// held to max_message_ alone.
Result<Frame> Conn::ReadFrameWithin(uint64_t continuation_budget) {
  uint8_t head[2];
  // Only these two bytes are read as a frame start, so a stream ending before them counts as an
  // orderly end. All later reads in this method pass false.
  LV_TRY(reader_->ReadFull(head, true));
  if (head[0] & 0x70) return Errorf("%w：RSV 位元被設了但沒有協商擴充", kErrProtocol);
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  uint64_t length = head[1] & 0x7F;
  if (length == 126) {
    uint8_t extended[2];
    LV_TRY(reader_->ReadFull(extended, false));
    // Extended lengths arrive with the high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
    length = uint64_t{extended[0]} << 8 | extended[1];
  } else if (length == 127) {
    uint8_t extended[8];
    LV_TRY(reader_->ReadFull(extended, false));
    length = 0;
    for (uint8_t byte : extended) length = length << 8 | byte;
  }
  // Limits are checked before anything is allocated for the payload.
  if (length > static_cast<uint64_t>(max_message_)) return kErrTooLarge;
  if (frame.opcode >= 8 && (!frame.fin || length > 125)) return Errorf("%w：控制 frame 被分片或過長", kErrProtocol);
  // With the default limit of 1048576 and 1000000 bytes assembled, a continuation may announce at
  // most 48576 bytes.
  if (frame.opcode == kContinuation && length > continuation_budget) return kErrTooLarge;

  uint8_t mask[4] = {};
  const bool masked = (head[1] & 0x80) != 0;
  if (masked) {
    LV_TRY(reader_->ReadFull(mask, false));
  } else if (!client_) {
    return Errorf("%w：client 送來的 frame 沒有遮罩", kErrProtocol);
  }
  // The payload grows as it arrives, so that a peer announcing a long
  // frame and sending nothing holds no more memory than it has sent.
  size_t have = 0;
  while (have < length) {
    // Starts at 64 KiB and doubles, capped at the announced length: a frame of 200000 bytes grows
    // to 65536, 131072 and then 200000.
    const size_t next = static_cast<size_t>(std::min<uint64_t>(length, std::max(have * 2, kPayloadStep)));
    frame.payload.resize(next);
    LV_TRY(reader_->ReadFull({reinterpret_cast<uint8_t*>(frame.payload.data()) + have, next - have}, false));
    have = next;
  }
  if (masked) {
    // The four mask bytes repeat over the payload, and XOR with the same byte undoes the sender's
    // masking.
    for (size_t i = 0; i < frame.payload.size(); i++) frame.payload[i] ^= static_cast<char>(mask[i % 4]);
  }
  // Only a complete frame restarts the idle timeout; bytes trickling in within a frame do not
  // extend it.
  RefreshReadDeadline();
  return frame;
}

// Loops over frames until a data message is complete. Control frames may come between fragments
// and leave the assembly untouched. Protocol and size errors are returned without closing the
// transport, which is left to the owner.
Result<Message> Conn::ReadMessage() {
  std::optional<uint8_t> assembling;
  std::string assembled;
  while (true) {
    // Cannot wrap around: the first fragment is held to max_message_ and later ones to the
    // remaining budget, so `assembled` never exceeds the limit.
    const uint64_t budget = static_cast<uint64_t>(max_message_) - assembled.size();
    LV_ASSIGN_OR_RETURN(Frame frame, ReadFrameWithin(budget));
    switch (frame.opcode) {
      case kClose:
        (void)WriteFrame(kClose, frame.payload);
        Close();
        return kErrEndOfStream;
      // The pong fits a control frame, as ReadFrameWithin has already refused pings over 125
      // bytes.
      case kPing: LV_TRY(WriteFrame(kPong, frame.payload)); continue;
      case kPong: continue;
      case kText:
      case kBinary:
        if (assembling) return Errorf("%w：分片還沒結束就開始新訊息", kErrProtocol);
        if (frame.fin) return Message{frame.opcode, std::move(frame.payload)};
        assembling = frame.opcode;
        assembled = std::move(frame.payload);
        continue;
      case kContinuation:
        if (!assembling) return Errorf("%w：沒有開頭的續傳 frame", kErrProtocol);
        if (assembled.size() + frame.payload.size() > static_cast<uint64_t>(max_message_)) return kErrTooLarge;
        assembled += frame.payload;
        if (frame.fin) return Message{*assembling, std::move(assembled)};
        continue;
      default: return Errorf("%w：不認得的 opcode 0x%X", kErrProtocol, frame.opcode);
    }
  }
}

Error Conn::ReadJSON(nlohmann::json* out) {
  LV_ASSIGN_OR_RETURN(Message message, ReadMessage());
  // The frame reader already bounded the size; the depth is bounded here,
  // since whoever prints or copies the value recurses through it.
  Result<nlohmann::json> value = ParseJson(message.payload, {.max_bytes = message.payload.size()});
  if (!value.ok()) return Errorf("ws: 訊息不是 JSON：%w", value.error());
  *out = std::move(value).value();
  return Error();
}

Error Conn::ReadJSON(control::Msg* out) {
  LV_ASSIGN_OR_RETURN(Message message, ReadMessage());
  LV_ASSIGN_OR_RETURN(*out, control::Decode(message.payload));
  return Error();
}

Error Conn::WriteJSON(const nlohmann::json& value) {
  // Compact output. The `replace` handler substitutes invalid UTF-8, where the default handler
  // would throw out of a method that reports failures as Error.
  return WriteFrame(kText, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Error Conn::WriteJSON(const control::Msg& msg) { return WriteFrame(kText, control::Encode(msg)); }

void Conn::SetReadTimeout(Clock::duration timeout) {
  read_timeout_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  if (timeout > Clock::duration::zero()) {
    transport_->SetReadDeadline(Clock::now() + timeout);
  } else {
    transport_->SetReadDeadline(std::nullopt);
  }
}

// Does nothing without a timeout, so a deadline already on the transport stays as it is.
void Conn::RefreshReadDeadline() {
  const auto timeout = std::chrono::nanoseconds(read_timeout_ns_.load());
  if (timeout > std::chrono::nanoseconds::zero()) {
    transport_->SetReadDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }
}

void Conn::SetWriteDeadline(std::optional<Clock::time_point> deadline) { transport_->SetWriteDeadline(deadline); }

// Does not take write_mu_, so it can close the transport while a writer holding that lock is still
// blocked in WriteAll. The flag is set first, which makes later writes fail with kErrClosed.
void Conn::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  transport_->Close();
}

Error Conn::WriteFrame(uint8_t opcode, std::string_view payload) {
  return WriteFrame(opcode, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
}

Error Conn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  // Held until the frame is written, so that frames from several threads, including pongs sent by
  // the reader, never interleave.
  std::lock_guard lock(write_mu_);
  if (closed_) return kErrClosed;
  std::vector<uint8_t> frame;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
  frame.reserve(14 + payload.size());
  frame.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0F)));
  const uint8_t mask_bit = client_ ? 0x80 : 0x00;
  const uint64_t length = payload.size();
  // The shortest length form that fits is chosen: 125 goes into the second byte itself, 126 to
  // 65535 take two more bytes, and anything longer takes eight.
  if (length <= 125) {
    frame.push_back(static_cast<uint8_t>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(mask_bit | 126);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length));
  } else {
    frame.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (client_) {
    std::array<uint8_t, 4> key;
    // Each frame gets a fresh key. If no random bytes can be had, nothing has been sent yet and
    // the stream stays intact.
    LV_TRY(sys::RandomBytes(key));
    frame.insert(frame.end(), key.begin(), key.end());
    for (size_t i = 0; i < payload.size(); i++) frame.push_back(payload[i] ^ key[i % 4]);
  } else {
    frame.insert(frame.end(), payload.begin(), payload.end());
  }
  return transport_->WriteAll(frame);
}

Error CheckUpgradeRequest(const http::Request& request) {
  if (request.method != "GET") return Errorf("%w：開啟握手必須是 GET", kErrProtocol);
  if (request.version_minor < 1) return Errorf("%w：開啟握手必須是 HTTP/1.1", kErrProtocol);
  if (!request.headers.HasToken("Upgrade", "websocket")) return Errorf("%w：缺少 Upgrade: websocket", kErrProtocol);
  if (!request.headers.HasToken("Connection", "Upgrade")) return Errorf("%w：缺少 Connection: Upgrade", kErrProtocol);
  // Tested before the key, so a request with both a wrong version and a bad key yields
  // kErrWrongVersion. A missing version header counts as a wrong one.
  if (request.headers.Get("Sec-WebSocket-Version").value_or("") != "13") return kErrWrongVersion;
  const auto key = Base64Decode(request.headers.Get("Sec-WebSocket-Key").value_or(""));
  if (!key || key->size() != 16) return Errorf("%w：Sec-WebSocket-Key 無效", kErrProtocol);
  return Error();
}

// Takes over the transport and closes it on failure without sending an HTTP refusal. A caller that
// wants to answer 426 or 400 must therefore run CheckUpgradeRequest itself beforehand.
Result<std::unique_ptr<Conn>> AcceptUpgrade(const http::Request& request, std::unique_ptr<Transport> transport,
                                            std::string_view buffered, int64_t max_message) {
  if (Error err = CheckUpgradeRequest(request)) {
    transport->Close();
    return err;
  }
  const std::string answer = Sprintf(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: %s\r\n\r\n",
      AcceptKey(request.headers.Get("Sec-WebSocket-Key").value_or("")));
  if (Error err = transport->WriteAll({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()})) {
    transport->Close();
    return err;
  }
  return std::make_unique<Conn>(std::move(transport), false, max_message, buffered);
}

}  // namespace lv::ws
