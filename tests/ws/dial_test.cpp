// The client handshake against scripted peers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "http/parse.h"
#include "platform/net.h"
#include "support/support.h"
#include "ws/conn.h"
#include "ws/crypto.h"

namespace lv::ws {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, reads the request head, writes what `answer`
// makes of it, then waits (up to 10 s) for the client to close.
class ScriptedPeer {
 public:
  // Port 0 lets the system pick a free port, which Url() then reports. A failed listen is stored
  // instead of reported, so a test can decide to skip, and no thread is started.
  explicit ScriptedPeer(std::function<std::string(const http::Request&)> answer, std::string address = "127.0.0.1:0")
      : answer_(std::move(answer)) {
    auto listener = net::TcpListener::Listen(address);
    if (!listener.ok()) {
      listen_error_ = listener.error();
      return;
    }
    listener_ = std::move(listener).value();
    port_ = listener_.LocalEndpoint().port;
    // The thread starts in the constructor body, after every member is initialised. That matters
    // because raw_request_ and client_closed_ are declared after thread_ and Serve() writes both.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve() can be blocked in two places, so both are released before the join: cancelling closes
  // an accepted stream, and closing the listener ends a waiting Accept(). The joinable check
  // covers a failed listen and an earlier Join().
  ~ScriptedPeer() {
    ending_.Cancel();
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }

  const Error& listen_error() const { return listen_error_; }
  std::string Url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
  // After the exchange.
  void Join() { thread_.join(); }
  // The serving thread writes raw_request_ and client_closed_ without a lock, so read them only
  // after Join().
  const std::string& raw_request() const { return raw_request_; }
  bool client_closed() const { return client_closed_; }

 private:
  void Serve() {
    auto accepted = listener_.Accept();
    if (!accepted.ok()) return;
    net::TcpStream stream = std::move(accepted).value();
    // Declared after the stream and therefore destroyed before it, so the registration never
    // outlives the stream it closes.
    CancelRegistration close_at_end = stream.CloseOn(ending_.context());
    // One absolute deadline covers both the request and the wait for the client's close; it does
    // not restart with each read.
    stream.SetReadDeadline(Clock::now() + 10s);
    uint8_t chunk[4096];
    http::Request request;
    while (true) {
      // The whole head collected so far is parsed again after each read. Zero means it is still
      // incomplete, and a positive result ends the loop.
      auto parsed = http::ParseRequestHead(raw_request_, {}, &request);
      if (!parsed.ok()) return;
      if (*parsed > 0) break;
      auto got = stream.Read(chunk);
      if (!got.ok() || *got == 0) return;
      raw_request_.append(reinterpret_cast<char*>(chunk), *got);
    }
    (void)stream.WriteAll(answer_(request));
    // Only a read of zero bytes, the orderly end of the stream, counts as a close by the client.
    // An error such as the deadline leaves client_closed_ false.
    while (true) {
      auto got = stream.Read(chunk);
      if (!got.ok()) return;
      if (*got == 0) {
        client_closed_ = true;
        return;
      }
    }
  }

  std::function<std::string(const http::Request&)> answer_;
  Error listen_error_;
  net::TcpListener listener_;
  CancelSource ending_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string raw_request_;
  bool client_closed_ = false;
};

// Derives the accept value from the key the client really sent. The accept header's name is in
// lower case, so a client that compared header names by case would fail here. The bytes in behind
// follow the blank line and go out in the same write.
std::string Accepting(const http::Request& request, const std::string& behind = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nsec-websocket-accept: " +
         AcceptKey(request.headers.Get("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n" + behind;
}

TEST(DialTest, SendsTheHandshakeAndKeepsBytesBehindTheAnswer) {
  // The answer and a first text frame arrive in one write.
  ScriptedPeer peer([](const http::Request& request) { return Accepting(request, std::string("\x81\x05hello", 7)); });
  http::Headers extra;
  extra.Add("X-Node", "lab-pc");
  ASSIGN_OR_FAIL(auto conn, Conn::Dial(peer.Url("/ctl?v=1"), extra, 5s));
  ASSIGN_OR_FAIL(auto message, conn->ReadMessage());
  EXPECT_EQ(message.payload, "hello");
  // Close before Join(): the peer keeps reading until the client closes, so the other order would
  // wait for its deadline.
  conn->Close();
  peer.Join();

  const std::string& request = peer.raw_request();
  // Url("") is the fixed prefix plus the port, so cutting the prefix off leaves the port digits.
  const std::string port = peer.Url("").substr(std::string("ws://127.0.0.1:").size());
  const size_t key_at = request.find("Sec-WebSocket-Key: ");
  ASSERT_NE(key_at, std::string::npos) << request;
  // The header name with its colon and space is 19 characters long, and 16 random bytes make 24
  // characters of Base64.
  const std::string key = request.substr(key_at + 19, 24);
  EXPECT_EQ(Base64Decode(key).value_or(std::vector<uint8_t>()).size(), 16u) << key;
  // The whole request is compared, which pins the header order, the Host value with its port, and
  // the place of extra headers after the handshake's own.
  EXPECT_EQ(request, "GET /ctl?v=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                         "\r\nSec-WebSocket-Version: 13\r\nX-Node: lab-pc\r\n\r\n");
}

TEST(DialTest, RefusedHandshakesCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<std::string(const http::Request&)> answer;
    const char* error_text;
    // A status other than 101 is a refusal but not a protocol error. A 101 with a wrong or missing
    // accept value is one, and both give the same text.
    bool protocol_error;
  };
  const Case cases[] = {
      {"status 200", [](const http::Request&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "ws: 握手被拒（HTTP 200）", false},
      {"wrong accept",
       [](const http::Request&) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
       },
       "ws: 協定錯誤：Sec-WebSocket-Accept 不符", true},
      {"missing accept", [](const http::Request&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
       "ws: 協定錯誤：Sec-WebSocket-Accept 不符", true},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer(c.answer);
    auto conn = Conn::Dial(peer.Url("/ctl"), {}, 5s);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.error().message(), c.error_text) << c.name;
    EXPECT_EQ(Is(conn.error(), kErrProtocol), c.protocol_error) << c.name;
    peer.Join();
    // No Conn is returned from a failed dial, so the caller has nothing to close and Dial must do
    // it itself.
    EXPECT_TRUE(peer.client_closed()) << c.name << ": the TCP connection is closed";
  }
}

TEST(DialTest, TheTimeoutCoversASilentServer) {
  // An empty answer leaves the connection open without a reply, so only the dial's own 300 ms can
  // end the wait.
  ScriptedPeer peer([](const http::Request&) { return std::string(); });
  auto conn = Conn::Dial(peer.Url("/ctl"), {}, 300ms);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(Is(conn.error(), net::kErrTimeout)) << conn.error().message();
}

TEST(DialTest, RefusesOtherSchemes) {
  auto conn = Conn::Dial("http://127.0.0.1:1/ctl", {}, 1s);
  ASSERT_FALSE(conn.ok());
  // The text names the scheme, so the URL was refused for that and not because nothing answered on
  // port 1.
  EXPECT_EQ(conn.error().message(), "ws: 只支援 ws://，收到 \"http\"");
  EXPECT_FALSE(Conn::Dial("ws//127.0.0.1/ctl", {}, 1s).ok());
}

TEST(DialTest, AUrlWithoutAPortDialsPort80AndSendsTheHostAsWritten) {
  ScriptedPeer peer([](const http::Request& request) { return Accepting(request); }, "127.0.0.1:80");
  // Binding port 80 may need privileges, and another program may already hold it, so failure skips
  // the test.
  if (peer.listen_error()) GTEST_SKIP() << "port 80 is not available here: " << peer.listen_error().message();
  auto conn = Conn::Dial("ws://127.0.0.1/ctl", {}, 5s);
  ASSERT_OK(conn);
  (*conn)->Close();
  peer.Join();
  EXPECT_NE(peer.raw_request().find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << peer.raw_request();
}

}  // namespace
}  // namespace lv::ws
