/*
 * Runs a Server on a loopback port in a second thread and talks to it mostly as a raw TCP client,
 * so that malformed, slow and pipelined traffic can be sent byte for byte. Routes and screen are
 * registered after Listen and before Serve starts. TearDown closes the server so that Serve
 * returns and the thread can be joined. Tests on whole answers read until the server closes the
 * connection, so they depend on that close as well as on the bytes.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/client.h"
#include "support/support.h"

namespace lv::http {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void Start(Server::Options options = {}, std::function<std::optional<Reply>(const ServerRequest&)> screen = nullptr) {
    ASSIGN_OR_FAIL(auto server, Server::Listen("127.0.0.1:0", options));
    server_ = std::move(server);
    if (screen) server_->Screen(std::move(screen));
    server_->Handle("/known", {"GET"}, [](const ServerRequest& request) {
      Reply reply;
      reply.headers.Set("Content-Type", "text/plain");
      reply.body = "known:" + request.query;
      return reply;
    });
    server_->HandlePrefix("/api/nodes/", {"GET"}, [](const ServerRequest& request) {
      // 11 is the length of "/api/nodes/", so /api/nodes/a%20b/online gives a%20b/online, with the
      // escape kept.
      return JsonReply("{\"rest\":\"" + request.path.substr(11) + "\"}");
    });
    server_->Handle("/api/nodes/exact", {"GET"}, [](const ServerRequest&) { return JsonReply("{\"exact\":true}"); });
    server_->Handle("/echo", {"POST"}, [](const ServerRequest& request) {
      Reply reply;
      reply.body = request.body;
      return reply;
    });
    // Serve blocks until Close and returns an Error, which is false when it ended without one.
    serving_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
  }
  void TearDown() override {
    // Close has to come before join, or Serve would keep the thread running. It may be the second
    // Close, as the upgrade test closes the server itself.
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(server_->LocalEndpoint().port); }

  net::TcpStream Connect() {
    auto stream = net::TcpStream::Dial(Context::Background(), Address(), 5s);
    EXPECT_OK(stream);
    // Bounds the reads on this stream, so a server that never closes makes a read fail instead of
    // hanging the test.
    stream->SetReadDeadline(Clock::now() + 10s);
    return std::move(stream).value();
  }

  // Sends `bytes` and reads until the server closes.
  std::string Exchange(const std::string& bytes) {
    net::TcpStream stream = Connect();
    EXPECT_FALSE(stream.WriteAll(bytes));
    // Suits requests after which the server closes: those with Connection: close, HTTP/1.0 ones
    // and refused ones. On a connection kept alive this would wait for a timeout.
    return ReadToEnd(stream);
  }

  static std::string ReadToEnd(net::TcpStream& stream) {
    std::string out;
    uint8_t chunk[4096];
    while (true) {
      auto got = stream.Read(chunk);
      // A read error ends the loop like a normal close, so callers see just the bytes that
      // arrived.
      if (!got.ok() || *got == 0) break;
      out.append(reinterpret_cast<char*>(chunk), *got);
    }
    return out;
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ServerTest, AnswersKnownAndBadRequests) {
  Server::Options options;
  // Small limits let short inputs exceed them: 2000 letters against 1024 head bytes, and a chunk
  // of 400 hexadecimal, or 1024 bytes, against 100 body bytes.
  options.head_limits.max_head_bytes = 1024;
  options.max_body_bytes = 100;
  Start(options);
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* contains;
  };
  // Several refused requests do not ask for a close, so the server has to close on its own after
  // answering. The Content-Length of 10000000 is refused from the head alone, as no body byte is
  // sent. HEAD reports the 6 bytes of "known:" that GET would send with an empty query, and it is
  // allowed although the route registers only GET.
  const Case cases[] = {
      {"known", "GET /known?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "known:q=1"},
      {"HTTP/1.0 closes by itself", "GET /known HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Connection: close"},
      {"HEAD has no body", "HEAD /known HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Length: 6\r\n"},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"prefix route", "GET /api/nodes/a%20b/online HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "{\"rest\":\"a%20b/online\"}"},
      {"exact beats prefix", "GET /api/nodes/exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
       "{\"exact\":true}"},
      {"wrong method", "DELETE /known HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD\r\n"},
      {"body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "HTTP/1.1 200 OK", "\r\n\r\nhello"},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "\r\n\r\nhello"},
      {"garbage", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"binary garbage", std::string("\x16\x03\x01\x00\xff", 5), "HTTP/1.1 400 Bad Request", ""},
      {"no Host", "GET /known HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"bad escape in the path is routed as is", "GET /nope%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404", ""},
      {"head too large", "GET /known HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"body too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", ""},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "400\r\n" +
           std::string(1024, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", ""},
      {"both framings", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", ""},
      {"HTTP/2", "GET /known HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported", ""},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    const std::string answer = Exchange(c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ":\n" << answer;
    // An empty string is found in any answer, so rows with an empty contains check the status line
    // only.
    EXPECT_NE(answer.find(c.contains), std::string::npos) << c.name << ":\n" << answer;
    if (c.request.starts_with("HEAD")) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    }
  }
}

TEST_F(ServerTest, AScreenSeesEveryRequestFirst) {
  Start({}, [](const ServerRequest& request) -> std::optional<Reply> {
    // No value passes the request on to routing; a Reply answers it right there.
    if (request.headers.Get("Host") == "x") return std::nullopt;
    return ErrorReply(403);
  });
  struct Case {
    const char* name;
    std::string request, want;
  };
  // Without the screen the last two would give 404 and 405, so a 403 shows that it runs before
  // routing.
  const std::vector<Case> cases = {
      {"passed", "GET /known HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"refused", "GET /known HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"refused before an unknown path", "GET /nope HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"refused before a wrong method", "DELETE /known HTTP/1.1\r\nHost: y\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) EXPECT_TRUE(Exchange(c.request).starts_with(c.want)) << c.name;
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Start();
  net::TcpStream stream = Connect();
  // The extra empty line after the first request must be skipped, though ParseRequestHead alone
  // refuses one. The 404 must not end the connection; only the last request asks for a close,
  // which lets ReadToEnd finish.
  ASSERT_FALSE(stream.WriteAll(
      std::string_view("GET /known?n=1 HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET /known?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  const std::string answers = ReadToEnd(stream);
  const size_t first = answers.find("known:n=1"), second = answers.find("404 Not Found"),
               third = answers.find("known:n=3");
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  ASSERT_NE(third, std::string::npos) << answers;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(ServerTest, ASlowClientBlocksNobodyAndIsDropped) {
  Server::Options options;
  options.request_timeout = 500ms;
  Start(options);
  net::TcpStream slow = Connect();
  // The head stops in the middle of a field name, so this connection is still waiting while the
  // second client is served.
  ASSERT_FALSE(slow.WriteAll(std::string_view("GET /known HTTP/1.1\r\nHo")));

  CancelSource limit(Context::Background(), 5s);
  auto response = Get(limit.context(), "http://" + Address() + "/known", 100);
  ASSERT_OK(response);
  EXPECT_EQ(response->status, 200);

  EXPECT_EQ(ReadToEnd(slow), "") << "closed without an answer once its time is up";
}

TEST_F(ServerTest, RefusesConnectionsBeyondTheLimit) {
  Server::Options options;
  options.max_connections = 2;
  Start(options);
  net::TcpStream first = Connect(), second = Connect();
  // Make sure both are being served before the third arrives.
  for (net::TcpStream* stream : {&first, &second}) {
    ASSERT_FALSE(stream->WriteAll(std::string_view("GET /known HTTP/1.1\r\nHost: x\r\n\r\n")));
    uint8_t chunk[512];
    // An answer proves the connection was accepted, and without Connection: close it stays open
    // and keeps its place.
    ASSERT_OK(stream->Read(chunk));
  }
  EXPECT_TRUE(Exchange("GET /known HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 503"));
  first.Close();
  second.Close();
}

TEST_F(ServerTest, ClosesConnectionsWithoutARequestHeadLongBeforeTheRequestTimeout) {
  Server::Options options;
  options.head_timeout = 300ms;
  // The stream's own 10s read deadline lies between the two timeouts: if only the request timeout
  // worked, the read would fail at 10s and never see the close expected after 300ms.
  options.request_timeout = 60s;
  Start(options);
  // Silent, a partial head, and kept alive after an answer: each is closed
  // once the head time is up, whatever the request time allows.
  net::TcpStream silent = Connect(), partial = Connect(), kept = Connect();
  ASSERT_FALSE(partial.WriteAll(std::string_view("GET /known HTTP/1.1\r\nHo")));
  ASSERT_FALSE(kept.WriteAll(std::string_view("GET /known HTTP/1.1\r\nHost: x\r\n\r\n")));
  for (net::TcpStream* stream : {&silent, &partial, &kept}) {
    uint8_t chunk[4096];
    std::string got;
    while (true) {
      // ReadToEnd would not do here, since it hides the difference between a close, which reads as
      // 0, and an expired deadline.
      auto n = stream->Read(chunk);
      ASSERT_OK(n) << "the server, not the test's own deadline, ends it";
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(chunk), *n);
    }
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 200")) << got;
  }
}

TEST_F(ServerTest, LimitsConnectionsFromOneAddress) {
  Server::Options options;
  // The total limit is far away, so the 503 below comes from the limit per address.
  options.max_connections = 100;
  options.max_connections_per_address = 2;
  Start(options);
  net::TcpStream first = Connect(), second = Connect();
  for (net::TcpStream* stream : {&first, &second}) {
    ASSERT_FALSE(stream->WriteAll(std::string_view("GET /known HTTP/1.1\r\nHost: x\r\n\r\n")));
    uint8_t chunk[512];
    ASSERT_OK(stream->Read(chunk));
  }
  EXPECT_TRUE(Exchange("GET /known HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 503"));
  // A place is free again once a connection ends.
  first.Close();
  std::string answer;
  // The server notices the close in its own time, so the request is retried, with up to 99 pauses
  // of 20ms, about 2s in all. Asking for a close keeps a successful try from holding the place.
  for (int i = 0; i < 100 && !answer.starts_with("HTTP/1.1 200"); i++) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    answer = Exchange("GET /known HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  second.Close();
}

TEST_F(ServerTest, HandsUpgradedConnectionsOverWithTheBytesBehindTheHead) {
  auto server = Server::Listen("127.0.0.1:0", {});
  ASSERT_OK(server);
  server_ = std::move(server).value();
  server_->Handle("/ctl", {"GET"}, [](const ServerRequest&) {
    Reply reply;
    // The handler receives the stream and the bytes the server had already read past the head;
    // without the latter FRAME would be lost. The server sends no response head itself, since the
    // client expects the handler's text first.
    reply.takeover = [](const Context& ctx, net::TcpStream stream, std::string buffered) {
      (void)stream.WriteAll("took over; buffered=" + buffered);
      // Holds the connection until the server closes.
      CancelRegistration close = stream.CloseOn(ctx);
      // CloseOn ties the stream to the context, so closing the server ends the blocked Read and
      // with it this loop.
      uint8_t chunk[64];
      while (true) {
        auto got = stream.Read(chunk);
        if (!got.ok() || *got == 0) break;
      }
    };
    return reply;
  });
  serving_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });

  net::TcpStream stream = Connect();
  ASSERT_FALSE(stream.WriteAll(std::string_view("GET /ctl HTTP/1.1\r\nHost: x\r\n\r\nFRAME")));
  uint8_t chunk[256];
  std::string got;
  // 20 bytes of fixed text and 5 of FRAME make 25; TCP may deliver them in several reads.
  while (got.size() < 25) {
    auto n = stream.Read(chunk);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(reinterpret_cast<char*>(chunk), *n);
  }
  EXPECT_EQ(got, "took over; buffered=FRAME");
  // Closing the server ends the taken-over connection too.
  server_->Close();
  EXPECT_EQ(ReadToEnd(stream), "");
}

}  // namespace
}  // namespace lv::http
