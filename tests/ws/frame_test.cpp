// The frame layer over an in-memory pipe: what goes on the wire, every
// protocol violation, the limits, reassembly, ping, close and deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "platform/net.h"
#include "support/support.h"
#include "ws/conn.h"

namespace lv::ws {
namespace {

using namespace std::chrono_literals;

// Frame bytes as a peer would send them: Raw(kText, "x").NoFin().Masked().
// Form(126) forces the 16-bit length encoding (127 the 64-bit one), Claim
// a length other than the payload's.
struct RawFrame {
  // The defaults describe a valid, unmasked, unfragmented text frame, so each test states only
  // what differs.
  bool fin = true;
  uint8_t rsv = 0;
  uint8_t opcode = kText;
  std::string payload;
  bool masked = false;
  int length_form = 0;
  // Replaces the length in the head only; the payload bytes that follow stay as they are. With an
  // empty payload this gives a bare head that announces data which never comes.
  std::optional<uint64_t> claimed;

  // Each modifier returns a changed copy, so calls chain on a temporary and the original frame
  // stays untouched.
  RawFrame NoFin() const {
    return With([](RawFrame& f) { f.fin = false; });
  }
  RawFrame Rsv(uint8_t bits) const {
    return With([&](RawFrame& f) { f.rsv = bits; });
  }
  RawFrame Masked() const {
    return With([](RawFrame& f) { f.masked = true; });
  }
  RawFrame Form(int form) const {
    return With([&](RawFrame& f) { f.length_form = form; });
  }
  RawFrame Claim(uint64_t length) const {
    return With([&](RawFrame& f) { f.claimed = length; });
  }

  // Writes the head byte, the length in the form asked for, the key if masked, and then the
  // payload. Nothing is validated, since the tests need frames that break the rules.
  std::string Bytes() const {
    std::string out;
    // The shift binds tighter than the OR, so rsv lands in bits 4 to 6. A final text frame with
    // rsv 4 gives 0x80 | 0x40 | 0x01 = 0xC1.
    out += static_cast<char>((fin ? 0x80 : 0) | rsv << 4 | opcode);
    const uint64_t length = claimed.value_or(payload.size());
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (length_form == 0 && length <= 125) {
      out += static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length_form != 127 && length <= 0xFFFF) {
      // Reached for lengths from 126 to 65535, or for shorter ones when form 126 is forced. Length
      // 300 becomes the marker 126 followed by 0x01 0x2C, high byte first.
      out += static_cast<char>(mask_bit | 126);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length);
    } else {
      // Also taken when form 126 was asked for but the length does not fit in 16 bits.
      out += static_cast<char>(mask_bit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(reinterpret_cast<const char*>(key), 4);
    // The key repeats every four bytes. Without masking each byte is XORed with 0 and so stays as
    // it is.
    for (size_t i = 0; i < payload.size(); i++) out += static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0));
    return out;
  }

 private:
  template <class F>
  RawFrame With(F change) const {
    RawFrame copy = *this;
    change(copy);
    return copy;
  }
};

RawFrame Raw(uint8_t opcode, std::string payload = {}) {
  RawFrame frame;
  frame.opcode = opcode;
  frame.payload = std::move(payload);
  return frame;
}

// A frame as it arrived at the raw end, with the wire details kept.
struct WireFrame {
  bool fin;
  uint8_t opcode;
  bool masked;
  int length_form;  // 0, 126 or 127
  // Kept so that a test can compare the keys of two frames; it stays zero for an unmasked frame.
  std::array<uint8_t, 4> key{};
  std::string payload;
};

// Encodes and decodes frames without using Conn, so a mistake in Conn's framing cannot be hidden
// by the same mistake on the other side.
class RawEnd {
 public:
  explicit RawEnd(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  void Send(const std::string& bytes) {
    // A failed assertion returns from Send() only; the calling test carries on with the failure
    // recorded.
    ASSERT_FALSE(transport_->WriteAll({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  }
  void Send(const RawFrame& frame) { Send(frame.Bytes()); }

  // Reads one frame; nullopt at the end of the stream.
  std::optional<WireFrame> Receive() {
    uint8_t head[2];
    if (!ReadFull(head, 2)) return std::nullopt;
    WireFrame frame{(head[0] & 0x80) != 0, static_cast<uint8_t>(head[0] & 0x0F), (head[1] & 0x80) != 0, 0, {}, {}};
    // The low seven bits are either the length itself, up to 125, or the marker 126 or 127 for an
    // extended length of 2 or 8 bytes.
    uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      frame.length_form = static_cast<int>(length);
      uint8_t extended[8];
      const size_t size = length == 126 ? 2 : 8;
      if (!ReadFull(extended, size)) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < size; i++) length = length << 8 | extended[i];
    }
    // The key sits between the extended length and the payload, so it has to be read here even if
    // the payload is empty.
    if (frame.masked && !ReadFull(frame.key.data(), 4)) return std::nullopt;
    frame.payload.resize(length);
    if (!ReadFull(reinterpret_cast<uint8_t*>(frame.payload.data()), length)) return std::nullopt;
    if (frame.masked) {
      for (size_t i = 0; i < length; i++) frame.payload[i] ^= static_cast<char>(frame.key[i % 4]);
    }
    return frame;
  }

  // Lets a test close the raw end directly, for instance in the middle of a frame.
  Transport& transport() { return *transport_; }

 private:
  // A read may return fewer bytes than asked for, so this loops until the buffer is full. Errors
  // and the end of the stream both give false, so Receive() returns nullopt for a truncated frame
  // as well as for a clean end.
  bool ReadFull(uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      auto got = transport_->Read({out + done, size - done});
      if (!got.ok() || *got == 0) return false;
      done += *got;
    }
    return true;
  }
  std::unique_ptr<Transport> transport_;
};

// A connection under test and the raw peer at the other end of the pipe.
struct Pair {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<RawEnd> peer;
};

// The client flag is the role of the Conn under test, not of the raw peer. The buffered bytes are
// those the Conn must read before anything from the pipe.
Pair MakePair(bool client, int64_t max_message = kDefaultMaxMessage, std::string_view buffered = {}) {
  auto [mine, theirs] = MemoryPipe();
  // A read that should fail at once must never hang the test.
  mine->SetReadDeadline(Clock::now() + 20s);
  return {std::make_unique<Conn>(std::move(mine), client, max_message, buffered),
          std::make_unique<RawEnd>(std::move(theirs))};
}

TEST(WriteFrameTest, ClientMasksWithAFreshKeyServerDoesNot) {
  Pair client = MakePair(true);
  ASSERT_FALSE(client.conn->WriteFrame(kText, "hello"));
  ASSERT_FALSE(client.conn->WriteFrame(kText, "hello"));
  auto first = client.peer->Receive();
  auto second = client.peer->Receive();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->masked && first->fin);
  EXPECT_EQ(first->opcode, kText);
  EXPECT_EQ(first->payload, "hello");
  EXPECT_EQ(second->payload, "hello");
  // Two equal payloads are sent so that only the key can make the frames differ on the wire.
  EXPECT_NE(first->key, second->key) << "each frame draws its own masking key";

  Pair server = MakePair(false);
  ASSERT_FALSE(server.conn->WriteFrame(kBinary, "hi"));
  auto plain = server.peer->Receive();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->masked);
  EXPECT_EQ(plain->opcode, kBinary);
  EXPECT_EQ(plain->payload, "hi");
}

TEST(WriteFrameTest, UsesTheShortestLengthForm) {
  // The sizes sit on both sides of each switch: 125 is the last to fit in seven bits, 126 the
  // first with 16 bits, 65535 the last of those, and 65536 the first with 64 bits.
  const std::pair<size_t, int> cases[] = {{0, 0}, {125, 0}, {126, 126}, {65535, 126}, {65536, 127}, {200000, 127}};
  for (const auto& [size, form] : cases) {
    Pair pair = MakePair(true);
    const std::string payload(size, 'x');
    ASSERT_FALSE(pair.conn->WriteFrame(kText, payload));
    auto frame = pair.peer->Receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->length_form, form) << size;
    EXPECT_EQ(frame->payload, payload) << size;
  }
}

TEST(ReadMessageTest, RefusesEveryProtocolViolation) {
  struct Case {
    const char* name;
    // Raw() frames are unmasked, which is a violation in itself at a server. The other cases
    // therefore run against a client, where only the named fault is present.
    bool client;
    std::vector<RawFrame> frames;
    const char* detail;
  };
  // The long ping is one byte over the 125 allowed for a control frame. The close claims 200 bytes
  // but sends none, so it has to be refused from its head alone.
  const Case cases[] = {
      {"reserved bit", true, {Raw(kText, "x").Rsv(4)}, "RSV 位元被設了但沒有協商擴充"},
      {"another reserved bit", true, {Raw(kText, "x").Rsv(1)}, "RSV 位元被設了但沒有協商擴充"},
      {"fragmented ping", true, {Raw(kPing).NoFin()}, "控制 frame 被分片或過長"},
      {"126-byte ping", true, {Raw(kPing, std::string(126, 'p'))}, "控制 frame 被分片或過長"},
      {"close in long form", true, {Raw(kClose).Claim(200)}, "控制 frame 被分片或過長"},
      {"unmasked frame at a server", false, {Raw(kText, "x")}, "client 送來的 frame 沒有遮罩"},
      {"opcode 3", true, {Raw(3)}, "不認得的 opcode 0x3"},
      {"opcode 0xB", true, {Raw(0xB)}, "不認得的 opcode 0xB"},
      {"new message inside a fragmented one",
       true,
       {Raw(kText, "a").NoFin(), Raw(kText, "b")},
       "分片還沒結束就開始新訊息"},
      {"continuation without a start", true, {Raw(kContinuation, "a")}, "沒有開頭的續傳 frame"},
  };
  for (const Case& c : cases) {
    Pair pair = MakePair(c.client);
    for (const RawFrame& frame : c.frames) pair.peer->Send(frame);
    auto message = pair.conn->ReadMessage();
    ASSERT_FALSE(message.ok()) << c.name;
    EXPECT_TRUE(Is(message.error(), kErrProtocol)) << c.name << ": " << message.error().message();
    // The text is compared in full because several cases share kErrProtocol and only the detail
    // shows which rule was hit.
    EXPECT_EQ(message.error().message(), Sprintf("ws: 協定錯誤：%s", c.detail)) << c.name;
  }
}

TEST(ReadMessageTest, RefusesOversizedFramesBeforeReadingTheirPayload) {
  // Only the frame head is sent: a reader that waited for the payload
  // would run into the pipe's deadline instead of failing at once.
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
  };
  // The two huge lengths would turn negative in a signed 64-bit integer and slip past a plain
  // comparison with the limit. In the last case 700000 and 400000 each fit under 1048576, but
  // their sum of 1100000 does not, so the check must count what is already collected.
  const Case cases[] = {
      {"64-bit length of 2^63", {Raw(kText).Claim(uint64_t{1} << 63)}},
      {"64-bit length of 2^64-1", {Raw(kText).Claim(~uint64_t{0})}},
      {"one byte over 1 MiB", {Raw(kText).Claim((1 << 20) + 1)}},
      {"reassembly over 1 MiB", {Raw(kText, std::string(700000, 'a')).NoFin(), Raw(kContinuation).Claim(400000)}},
  };
  for (const Case& c : cases) {
    Pair pair = MakePair(true);
    // Twice the 5 s allowed below, so a reader that waits for the payload fails on the elapsed
    // time as well as on the error.
    pair.conn->SetReadTimeout(10s);
    for (const RawFrame& frame : c.frames) pair.peer->Send(frame);
    const auto start = Clock::now();
    auto message = pair.conn->ReadMessage();
    ASSERT_FALSE(message.ok()) << c.name;
    EXPECT_TRUE(Is(message.error(), kErrTooLarge)) << c.name << ": " << message.error().message();
    // Is() alone would also accept a wrapped error; the direct comparison does not.
    EXPECT_EQ(message.error(), kErrTooLarge) << "the too-large error is not wrapped";
    EXPECT_LT(Clock::now() - start, 5s) << c.name << " waited for a payload";
  }
}

// The limit is inclusive: 600 + 400 bytes reach exactly 1000 and are accepted.
TEST(ReadMessageTest, AcceptsMessagesUpToTheLimit) {
  Pair pair = MakePair(true, 1000);
  pair.peer->Send(Raw(kText, std::string(600, 'a')).NoFin());
  pair.peer->Send(Raw(kContinuation, std::string(400, 'b')));
  ASSIGN_OR_FAIL(auto message, pair.conn->ReadMessage());
  EXPECT_EQ(message.payload.size(), 1000u);
}

// Control frames may arrive between the fragments of a message. The ping must be answered and the
// unrequested pong ignored, and neither may add to the text or end it.
TEST(ReadMessageTest, ReassemblesAroundAPingAndAnswersItOnce) {
  Pair pair = MakePair(true);
  pair.peer->Send(Raw(kText, "Hel").NoFin());
  pair.peer->Send(Raw(kContinuation, "lo ").NoFin());
  pair.peer->Send(Raw(kPing, "p1"));
  pair.peer->Send(Raw(kPong, "unasked"));
  pair.peer->Send(Raw(kContinuation, "world"));
  pair.peer->Send(Raw(kBinary, "next"));
  ASSIGN_OR_FAIL(auto message, pair.conn->ReadMessage());
  EXPECT_EQ(message.type, kText);
  EXPECT_EQ(message.payload, "Hello world");
  ASSIGN_OR_FAIL(auto next, pair.conn->ReadMessage());
  EXPECT_EQ(next.type, kBinary);
  EXPECT_EQ(next.payload, "next");

  // Closing first lets the last Receive() reach the end of the stream. The pong written earlier
  // can still be read, and Close() adds no close frame of its own.
  pair.conn->Close();
  auto pong = pair.peer->Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "p1");
  EXPECT_TRUE(pong->masked);
  EXPECT_FALSE(pair.peer->Receive()) << "exactly one pong";
}

// A reader that took an empty buffer to mean that no message had begun would refuse the
// continuation here.
TEST(ReadMessageTest, EmptyFirstFragmentStartsAMessage) {
  Pair pair = MakePair(true);
  pair.peer->Send(Raw(kBinary).NoFin());
  pair.peer->Send(Raw(kContinuation, "x"));
  ASSIGN_OR_FAIL(auto message, pair.conn->ReadMessage());
  EXPECT_EQ(message.type, kBinary);
  EXPECT_EQ(message.payload, "x");
}

TEST(ReadMessageTest, ServerUnmasksWhatClientsSend) {
  Pair pair = MakePair(false);
  pair.peer->Send(Raw(kText, "masked text").Masked());
  ASSIGN_OR_FAIL(auto message, pair.conn->ReadMessage());
  EXPECT_EQ(message.payload, "masked text");
}

TEST(ReadMessageTest, EchoesACloseOnceAndThenRefusesWrites) {
  Pair pair = MakePair(true);
  // The two bytes are close code 1000, high byte first (0x03E8). The reason is added separately
  // because the b of bye is a hex digit and would be absorbed into the \xE8 escape.
  const std::string close_payload = std::string("\x03\xE8", 2) + "bye";
  pair.peer->Send(Raw(kClose, close_payload));
  auto message = pair.conn->ReadMessage();
  ASSERT_FALSE(message.ok());
  // A close frame ends the read with the same error as a stream that ends between frames; the echo
  // is written before ReadMessage() returns.
  EXPECT_EQ(message.error(), kErrEndOfStream);
  EXPECT_TRUE(pair.conn->IsClosed());
  EXPECT_EQ(pair.conn->WriteJSON(nlohmann::json{{"type", "status"}}), kErrClosed);
  EXPECT_EQ(pair.conn->WriteJSON(nlohmann::json{{"type", "status"}}).message(), "ws: 連線已關閉");

  auto echo = pair.peer->Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->opcode, kClose);
  EXPECT_EQ(echo->payload, close_payload);
  EXPECT_FALSE(pair.peer->Receive()) << "one close frame, then the end of the stream";
}

TEST(ReadMessageTest, TellsACleanEndFromATruncatedFrame) {
  Pair clean = MakePair(true);
  clean.peer->transport().Close();
  EXPECT_EQ(clean.conn->ReadMessage().error(), kErrEndOfStream);

  Pair cut = MakePair(true);
  // The full frame is 12 bytes, 2 of head and 10 of payload. Six bytes leave the head complete and
  // the payload cut after four.
  cut.peer->Send(Raw(kText, "0123456789").Bytes().substr(0, 6));
  cut.peer->transport().Close();
  EXPECT_TRUE(Is(cut.conn->ReadMessage().error(), kErrUnexpectedEndOfStream));
}

TEST(ReadMessageTest, ReadsBytesBufferedBehindTheHandshakeFirst) {
  // Three bytes of the second frame are its two-byte head and the letter s. The reader has to join
  // them with the rest from the pipe, in the middle of a payload.
  const std::string behind = Raw(kText, "early").Bytes() + Raw(kText, "split").Bytes().substr(0, 3);
  Pair pair = MakePair(true, kDefaultMaxMessage, behind);
  pair.peer->Send(Raw(kText, "split").Bytes().substr(3));
  auto first = pair.conn->ReadMessage();
  auto second = pair.conn->ReadMessage();
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(first->payload, "early");
  EXPECT_EQ(second->payload, "split");
}

TEST(ConnTest, CloseIsIdempotentAndEndsABlockedRead) {
  Pair pair = MakePair(true);
  std::thread closer([&] {
    // The pause gives ReadMessage() time to block, so that Close() has a waiting read to end.
    std::this_thread::sleep_for(50ms);
    pair.conn->Close();
  });
  auto message = pair.conn->ReadMessage();
  closer.join();
  ASSERT_FALSE(message.ok());
  // A read ended by Close() reports the transport's closed error, while the write below reports
  // this namespace's own kErrClosed.
  EXPECT_TRUE(Is(message.error(), net::kErrClosed)) << message.error().message();
  pair.conn->Close();
  EXPECT_EQ(pair.conn->WriteFrame(kText, "x"), kErrClosed);
}

TEST(ConnTest, EveryFrameRestartsTheReadTimeout) {
  Pair pair = MakePair(true);
  pair.conn->SetReadTimeout(600ms);
  std::atomic<bool> stop{false};
  // Pings at a third of the timeout for three times the timeout.
  std::thread pinger([&] {
    // Nine pings 200 ms apart take 1800 ms. A timeout counted once for the whole message would
    // expire after 600 ms, before the text arrives. The stop flag cuts the loop short if the read
    // has already failed.
    for (int i = 0; i < 9 && !stop; i++) {
      std::this_thread::sleep_for(200ms);
      pair.peer->Send(Raw(kPing, "keepalive"));
    }
    pair.peer->Send(Raw(kText, "done"));
  });
  auto message = pair.conn->ReadMessage();
  stop = true;
  pinger.join();
  ASSERT_OK(message);
  EXPECT_EQ(message->payload, "done");

  // Then silence: the idle timeout ends the read.
  auto idle = pair.conn->ReadMessage();
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(Is(idle.error(), net::kErrTimeout)) << idle.error().message();
}

TEST(ConnTest, JsonMessagesBothWays) {
  auto [a, b] = MemoryPipe();
  Conn client(std::move(a), true), server(std::move(b), false);
  control::Msg hello;
  hello.type = "hello";
  hello.id = "lab-pc-07-3fa2b91c";
  hello.name = "教室 7";
  ASSERT_FALSE(client.WriteJSON(hello));
  control::Msg got;
  ASSERT_FALSE(server.ReadJSON(&got));
  EXPECT_EQ(got, hello);

  ASSERT_FALSE(server.WriteJSON(nlohmann::json{{"type", "welcome"}, {"heartbeatSec", 15}}));
  nlohmann::json welcome;
  ASSERT_FALSE(client.ReadJSON(&welcome));
  EXPECT_EQ(welcome["heartbeatSec"], 15);

  ASSERT_FALSE(server.WriteFrame(kText, "{not json"));
  // Only the decoding fails: the frame was consumed whole, so the same connection goes on to the
  // next message.
  EXPECT_TRUE(client.ReadJSON(&welcome));
  ASSERT_FALSE(server.WriteFrame(kText, R"({"type":"welcome","heartbeatSec":"15"})"));
  EXPECT_TRUE(client.ReadJSON(&got)) << "a field of the wrong type makes the message undecodable";
}

// What a hostile peer sends is an error of the read, never an exception out
// of it, for both kinds of JSON read.
TEST(ConnTest, UndecodableJsonIsAnErrorOfTheRead) {
  auto [a, b] = MemoryPipe();
  Conn client(std::move(a), true), server(std::move(b), false);
  // The text is 200017 bytes, well under the default size limit, so it is the nesting and not the
  // size that must be refused.
  const std::string deep = R"({"type":"x","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The first two numbers are too large for a double, and \xff is not valid UTF-8. The explicit
  // length of 13 keeps the NUL byte behind a complete 12-character document, where a plain C
  // string would end.
  for (const std::string& text : {
           std::string(R"({"type":"welcome","heartbeatSec":1e400})"),
           std::string(R"({"type":"welcome","future":[-1e999]})"),
           std::string("{\"type\":\"x\"}\0{", 13),
           std::string("{\"type\":\"\xff\"}"),
           deep,
       }) {
    ASSERT_FALSE(server.WriteFrame(kText, text));
    nlohmann::json value;
    Error err;
    EXPECT_NO_THROW(err = client.ReadJSON(&value)) << text.substr(0, 40);
    EXPECT_TRUE(err) << text.substr(0, 40);
    // The first read consumed its message, so the text is sent again for the typed read.
    ASSERT_FALSE(server.WriteFrame(kText, text));
    control::Msg msg;
    EXPECT_NO_THROW(err = client.ReadJSON(&msg)) << text.substr(0, 40);
    EXPECT_TRUE(err) << text.substr(0, 40);
  }
  // The connection is still good for the next message.
  ASSERT_FALSE(server.WriteFrame(kText, R"({"type":"welcome","heartbeatSec":15})"));
  control::Msg msg;
  ASSERT_FALSE(client.ReadJSON(&msg));
  EXPECT_EQ(msg.heartbeat_sec, 15);
}

// Many threads writing at once: every frame must arrive whole.
TEST(ConnTest, ConcurrentWritersNeverInterleaveFrames) {
  auto [a, b] = MemoryPipe();
  Conn writer(std::move(a), true), reader(std::move(b), false);
  // Of each writer's 100 messages, every tenth has 70000 bytes, the other even ones 300 and the
  // odd ones 10, so all three length forms are mixed on the wire.
  constexpr int kThreads = 6, kPerThread = 100;
  // Sizes cross both extended-length forms.
  auto size_of = [](int i) -> size_t { return i % 10 == 0 ? 70000 : i % 2 == 0 ? 300 : 10; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        const size_t size = size_of(i);
        // The prefix is at most five characters, as in 5:99:, so even the 10-byte payload keeps it
        // whole and ends in the writer's own letter.
        std::string payload = Sprintf("%d:%d:", t, i);
        payload.resize(size, static_cast<char>('a' + t));
        ASSERT_FALSE(writer.WriteFrame(kText, payload));
      }
    });
  }
  // Holds the index expected next from each writer; a missing entry starts at 0, which is the
  // first index sent.
  std::map<int, int> next_index;
  // Reading runs alongside the writers, which are joined only after all 600 messages are in, so a
  // writer waiting for room in the pipe could still proceed.
  for (int n = 0; n < kThreads * kPerThread; n++) {
    ASSIGN_OR_FAIL(auto message, reader.ReadMessage());
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(message.payload.c_str(), "%d:%d:", &t, &i), 2);
    EXPECT_EQ(i, next_index[t]++) << "frames of one writer stay in order";
    const size_t size = size_of(i);
    // The expected size is worked out again from the index in the prefix. Together with the last
    // letter it shows bytes that were lost or came from another writer.
    ASSERT_EQ(message.payload.size(), size);
    EXPECT_EQ(message.payload.back(), static_cast<char>('a' + t));
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace lv::ws
