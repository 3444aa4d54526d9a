/*
 * Runs Get over loopback sockets, with a FakePeer sending canned bytes from its own thread, and
 * checks status, body, truncation and errors. Each call runs under a context, whose deadline or
 * cancellation ends a stuck exchange with an error instead of hanging the test. A peer has to
 * outlive the call, since its destructor cancels the connection and joins the thread. Refused URLs
 * and an already canceled context need no peer.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_peer.h"
#include "platform/net.h"
#include "support/support.h"

namespace lv::http {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;

TEST(ClientTest, SendsAPlainGetAndReadsTheBody) {
  FakePeer peer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n{\"version\":\"0.6.7\"}");
  CancelSource limit(Context::Background(), 5s);
  ASSIGN_OR_FAIL(auto response, Get(limit.context(), peer.Url("/api/info"), 32768));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("content-type").value_or(""), "application/json");
  EXPECT_EQ(response.body, "{\"version\":\"0.6.7\"}");
  EXPECT_FALSE(response.truncated);
  // The peer finishes collecting the request head before it writes the answer, so the text is
  // complete once Get has returned the body.
  EXPECT_TRUE(
      peer.request().starts_with("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"))
      << peer.request();
}

TEST(ClientTest, ReadsEveryFramingUpToTheLimit) {
  struct Case {
    const char* name;
    std::string answer;
    size_t max_body;
    const char* body;
    bool truncated;
  };
  // A body cut at max_body is a success with truncated set, not an error: with a limit of 4, the
  // chunks "abc" and "de" give "abcd".
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, "hello", false},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 5, "hello", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 100, "abcde",
       false},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 4, "abcd", true},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nto the end", 100, "to the end", false},
      {"until close over the limit", "HTTP/1.0 200 OK\r\n\r\nto the end", 2, "to", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 100, "", false},
      {"after 100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 100,
       "no", false},
  };
  for (const Case& c : cases) {
    FakePeer peer(c.answer);
    CancelSource limit(Context::Background(), 5s);
    auto response = Get(limit.context(), peer.Url("/"), c.max_body);
    ASSERT_OK(response) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    EXPECT_EQ(response->truncated, c.truncated) << c.name;
  }
}

TEST(ClientTest, FailsOnBrokenAnswers) {
  // In turn: a close without a byte, 5 of 10 promised bytes, another protocol's greeting, and a
  // chunk size that is not hexadecimal.
  for (const char* answer : {"", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "SSH-2.0-OpenSSH\r\n",
                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    FakePeer peer(answer);
    CancelSource limit(Context::Background(), 5s);
    EXPECT_FALSE(Get(limit.context(), peer.Url("/"), 100).ok()) << answer;
  }
}

TEST(ClientTest, TheContextBoundsTheWholeExchange) {
  FakePeer silent("", true);  // accepts, reads the request, never answers
  CancelSource limit(Context::Background(), 300ms);
  auto response = Get(limit.context(), silent.Url("/api/info"), 100);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(Is(response.error(), kErrDeadlineExceeded)) << response.error().message();

  FakePeer silent_too("", true);
  CancelSource cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  response = Get(cancel.context(), silent_too.Url("/"), 100);
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(Is(response.error(), kErrCanceled)) << response.error().message();

  CancelSource done;
  done.Cancel();
  // The context is canceled before the call, so its error must win over whatever dialing the port
  // would give.
  EXPECT_TRUE(Is(Get(done.context(), "http://127.0.0.1:1/", 100).error(), kErrCanceled));
}

TEST(ClientTest, RefusesOtherSchemesAndBadUrls) {
  CancelSource limit(Context::Background(), 5s);
  EXPECT_FALSE(Get(limit.context(), "https://127.0.0.1/", 100).ok());
  EXPECT_FALSE(Get(limit.context(), "127.0.0.1:39100/api/info", 100).ok());
}

}  // namespace
}  // namespace lv::http
