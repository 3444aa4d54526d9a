/*
 * Feeds literal bytes to the HTTP parsers and compares the results field by field, with no sockets
 * involved. The head parsers return how many bytes they used, where 0 means the head is still
 * incomplete and an error means that waiting for more would not help. The framing functions decide
 * from a head how its body is delimited, and ChunkedDecoder takes a chunked body apart piece by
 * piece. The URL and path escaping tests stand on their own.
 */
#include "http/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "http/url.h"
#include "support/support.h"

namespace lv::http {
namespace {

TEST(RequestHeadTest, ParsesCompleteHeads) {
  const std::string head =
      "GET /api/nodes/lab%20pc/online?x=1 HTTP/1.1\r\nHost: hub:39100\r\nX-Empty:\r\n"
      "Accept:  text/html , */*  \r\n\r\nBODY";
  Request request;
  ASSIGN_OR_FAIL(auto used, ParseRequestHead(head, {}, &request));
  // The four bytes of BODY behind the blank line are not counted, so the caller knows where the
  // body starts.
  EXPECT_EQ(used, head.size() - 4);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/nodes/lab%20pc/online?x=1");
  // Path and query are split at the question mark but not percent-decoded: %20 stays as sent.
  EXPECT_EQ(request.path, "/api/nodes/lab%20pc/online");
  EXPECT_EQ(request.query, "x=1");
  EXPECT_EQ(request.version_minor, 1);
  EXPECT_EQ(request.headers.Get("host").value_or(""), "hub:39100");
  // A field with no value is present and empty, which the "missing" fallback tells apart from an
  // absent one.
  EXPECT_EQ(request.headers.Get("X-EMPTY").value_or("missing"), "");
  EXPECT_EQ(request.headers.Get("Accept").value_or(""), "text/html , */*");
  EXPECT_TRUE(request.headers.HasToken("accept", "*/*"));
}

TEST(RequestHeadTest, WaitsForMoreWhileTheHeadCanStillComplete) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (size_t n = 0; n < head.size(); n++) {
    Request request;
    auto used = ParseRequestHead(head.substr(0, n), {}, &request);
    ASSERT_OK(used) << n;
    EXPECT_EQ(*used, 0u) << n;
  }
}

TEST(RequestHeadTest, RefusesMalformedHeads) {
  struct Case {
    const char* name;
    std::string data;
    Error want;
  };
  // Cases with a NUL pass an explicit length, because building a std::string from a plain literal
  // stops at the first NUL. The binary garbage has no line end at all, yet it is refused at once
  // instead of being reported as incomplete.
  const Case cases[] = {
      {"binary garbage before any line end", std::string("\x16\x03\x01\x02\x00", 5), kErrMalformed},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", kErrMalformed},
      {"bare CR", "GET / HTTP/1.1\rHost: a\r\n\r\n", kErrMalformed},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", kErrMalformed},
      {"no version", "GET /\r\nHost: a\r\n\r\n", kErrMalformed},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", kErrMalformed},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", kErrVersion},
      {"method with a slash", "GE/T / HTTP/1.1\r\nHost: a\r\n\r\n", kErrMalformed},
      {"control character in target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", kErrMalformed},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", kErrMalformed},
      {"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", kErrMalformed},
      {"folded field", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", kErrMalformed},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 27), kErrMalformed},
      {"NUL in an unfinished value", std::string("GET / HTTP/1.1\r\nHost: a\0", 24), kErrMalformed},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", kErrMalformed},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kErrMalformed},
      {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", kErrMalformed},
  };
  for (const Case& c : cases) {
    Request request;
    auto used = ParseRequestHead(c.data, {}, &request);
    ASSERT_FALSE(used.ok()) << c.name;
    EXPECT_TRUE(Is(used.error(), c.want)) << c.name << ": " << used.error().message();
  }
}

TEST(RequestHeadTest, EnforcesTheLimits) {
  // Limits of 64 bytes for the head and 3 fields. "GET /" with 80 letters is already 85 bytes, so
  // it fails whether or not its end has arrived.
  const HeadLimits limits{64, 3};
  Request request;
  // Too long, complete or not.
  auto long_head = ParseRequestHead("GET /" + std::string(80, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", limits, &request);
  EXPECT_TRUE(Is(long_head.error(), kErrHeadTooLarge));
  auto long_partial = ParseRequestHead("GET /" + std::string(80, 'a'), limits, &request);
  EXPECT_TRUE(Is(long_partial.error(), kErrHeadTooLarge));
  // Too many fields.
  auto many =
      ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", HeadLimits{1024, 3}, &request);
  // Host, A, B and C make four fields against a limit of three, while 1024 bytes keep the size
  // limit out of play.
  EXPECT_TRUE(Is(many.error(), kErrHeadTooLarge));
  // Exactly at the limit is fine.
  const std::string exact = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(64 - 32, 'b') + "\r\n\r\n";
  // The fixed text takes 32 bytes: 16 for the request line, 9 for Host, 3 for "X: " and 4 for the
  // closing line ends. The 32 letters bring it to 64.
  ASSERT_EQ(exact.size(), 64u);
  ASSIGN_OR_FAIL(auto fits, ParseRequestHead(exact, limits, &request));
  EXPECT_EQ(fits, 64u);
}

TEST(RequestHeadTest, AcceptsHttp10AndAbsoluteTargets) {
  Request request;
  // An absolute target loses its scheme and host, leaving the path /api/info and the query a.
  // HTTP/1.0 is accepted without Host, which HTTP/1.1 is not.
  ASSERT_OK(ParseRequestHead("GET http://hub:39100/api/info?a HTTP/1.0\r\n\r\n", {}, &request));
  EXPECT_EQ(request.version_minor, 0);
  EXPECT_EQ(request.path, "/api/info");
  EXPECT_EQ(request.query, "a");
  ASSERT_OK(ParseRequestHead("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", {}, &request));
  EXPECT_EQ(request.path, "");
}

TEST(ResponseHeadTest, ParsesStatusLines) {
  struct Case {
    std::string data;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200, "OK"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 101, "Switching Protocols"},
      {"HTTP/1.0 404 \r\n\r\n", 404, ""},
      {"HTTP/1.1 204\r\n\r\n", 204, ""},
  };
  for (const Case& c : cases) {
    Response response;
    auto used = ParseResponseHead(c.data + "rest", {}, &response);
    ASSERT_OK(used) << c.data;
    EXPECT_EQ(*used, c.data.size());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
  }
  for (const char* bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n",
                          "HTTP/1.1 099 Early\r\n\r\n", "SSH-2.0-OpenSSH_9.2\r\n", "ICY 200 OK\r\n\r\n"}) {
    Response response;
    EXPECT_FALSE(ParseResponseHead(bad, {}, &response).ok()) << bad;
  }
  Response response;
  // Unlike a cut-off HTTP head, these bytes can no longer become a status line, so the parser does
  // not wait.
  EXPECT_FALSE(ParseResponseHead("SSH-2.0", {}, &response).ok()) << "refused before the line ends";
}

TEST(FramingTest, RequestBodies) {
  struct Case {
    const char* headers;
    BodyFraming::Kind kind;
    uint64_t length;
    Error error;
  };
  // Repeated lengths are accepted when they agree (5, 5) and refused when they differ. The
  // 20-digit length exceeds the uint64_t maximum of 18446744073709551615. Rows that expect an
  // error leave the kind as {}, since it is not compared.
  const Case cases[] = {
      {"", BodyFraming::kNone, 0, Error()},
      {"Content-Length: 12\r\n", BodyFraming::kLength, 12, Error()},
      {"Content-Length: 0\r\n", BodyFraming::kNone, 0, Error()},
      {"Content-Length: 5, 5\r\n", BodyFraming::kLength, 5, Error()},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", {}, 0, kErrMalformed},
      {"Content-Length: -1\r\n", {}, 0, kErrMalformed},
      {"Content-Length: 99999999999999999999\r\n", {}, 0, kErrMalformed},
      {"Transfer-Encoding: chunked\r\n", BodyFraming::kChunked, 0, Error()},
      {"Transfer-Encoding: gzip, chunked\r\n", {}, 0, kErrUnsupported},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", {}, 0, kErrMalformed},
  };
  for (const Case& c : cases) {
    Request request;
    ASSERT_TRUE(
        ParseRequestHead(std::string("POST / HTTP/1.1\r\nHost: a\r\n") + c.headers + "\r\n", {}, &request).ok());
    auto framing = RequestFraming(request);
    if (c.error) {
      ASSERT_FALSE(framing.ok()) << c.headers;
      EXPECT_TRUE(Is(framing.error(), c.error)) << c.headers;
      continue;
    }
    ASSERT_OK(framing) << c.headers;
    EXPECT_EQ(framing->kind, c.kind) << c.headers;
    EXPECT_EQ(framing->length, c.length) << c.headers;
  }
}

TEST(FramingTest, ResponseBodies) {
  // One Response is changed step by step, so the order of the steps matters. Without framing
  // fields the body runs until the close.
  Response response;
  response.status = 200;
  EXPECT_EQ(ResponseFraming(response, "GET")->kind, BodyFraming::kUntilClose);
  EXPECT_EQ(ResponseFraming(response, "HEAD")->kind, BodyFraming::kNone);
  response.headers.Set("Content-Length", "7");
  EXPECT_EQ(ResponseFraming(response, "GET")->length, 7u);
  response.status = 304;
  // Content-Length: 7 is still set here, but a 304 has no body, so the status wins.
  EXPECT_EQ(ResponseFraming(response, "GET")->kind, BodyFraming::kNone);
  response.status = 200;
  // Drops the Content-Length set above; otherwise both framing fields would be present.
  response.headers = Headers();
  response.headers.Set("Transfer-Encoding", "chunked");
  EXPECT_EQ(ResponseFraming(response, "GET")->kind, BodyFraming::kChunked);
  response.headers.Set("Transfer-Encoding", "gzip");
  // A coding other than chunked is an error in a request, but a response can still be read until
  // the connection closes.
  EXPECT_EQ(ResponseFraming(response, "GET")->kind, BodyFraming::kUntilClose);
}

TEST(ChunkedDecoderTest, DecodesAcrossArbitrarySplits) {
  const std::string body =
      "4;name=value\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  for (size_t split = 0; split <= body.size(); split++) {
    ChunkedDecoder decoder;
    std::string out, pending;
    size_t fed = 0;
    for (const std::string& piece : {body.substr(0, split), body.substr(split)}) {
      pending += piece;
      // Feed may use only part of its input; the caller keeps the rest and offers it again with
      // the next piece. When the split falls at or after the start of NEXT, Feed is called once
      // more after the end and must use nothing.
      auto used = decoder.Feed(pending, &out, 1024);
      ASSERT_OK(used) << split;
      pending.erase(0, *used);
      fed += *used;
    }
    ASSERT_TRUE(decoder.done()) << split;
    // Chunk E holds 14 bytes, and the line ends inside it are data, not framing. The trailer field
    // is dropped.
    EXPECT_EQ(out, "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(pending, "NEXT");
    EXPECT_EQ(fed, body.size() - 4);
  }
}

TEST(ChunkedDecoderTest, RefusesBadFramingAndStopsAtTheLimit) {
  // Size 4 followed by XX instead of a line end is refused, as is a bare LF. The 17-digit size is
  // 2 to the 64th in hexadecimal, one more than uint64_t holds.
  for (const char* bad : {"x\r\n", "4\r\nWikiXX", "4 junk\r\n", "\r\n", "10000000000000000\r\n", "4\nWiki\r\n"}) {
    ChunkedDecoder decoder;
    std::string out;
    auto used = decoder.Feed(bad, &out, 1024);
    ASSERT_FALSE(used.ok()) << bad;
    EXPECT_TRUE(Is(used.error(), kErrMalformed)) << bad;
  }
  ChunkedDecoder endless;
  std::string out;
  EXPECT_TRUE(Is(endless.Feed(std::string(5000, '1'), &out, 1024).error(), kErrMalformed)) << "size line without end";

  ChunkedDecoder decoder;
  auto used = decoder.Feed("8\r\n12345678\r\n0\r\n\r\n", &out, 5);
  // The first five of the eight bytes are delivered along with the error. The output string is
  // shared with the endless case, which must have added nothing.
  EXPECT_TRUE(Is(used.error(), kErrBodyTooLarge));
  EXPECT_EQ(out, "12345");
}

TEST(UrlTest, SplitsWhatClientsNeed) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* uri;
    const char* dial;
  };
  // The host keeps brackets and port, while hostname drops both. DialAddress adds the given 80
  // only when the URL names no port, and keeps the brackets around IPv6. The fragment is dropped,
  // and an empty path becomes "/".
  const Case cases[] = {
      {"ws://127.0.0.1:39100/ctl", "ws", "127.0.0.1:39100", "127.0.0.1", "39100", "/ctl", "127.0.0.1:39100"},
      {"ws://hub/ctl", "ws", "hub", "hub", "", "/ctl", "hub:80"},
      {"ws://[fe80::1]/ctl?a=b#frag", "ws", "[fe80::1]", "fe80::1", "", "/ctl?a=b", "[fe80::1]:80"},
      {"HTTP://[::1]:8080", "http", "[::1]:8080", "::1", "8080", "/", "[::1]:8080"},
      {"http://hub:39100?x", "http", "hub:39100", "hub", "39100", "/?x", "hub:39100"},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_OK(url) << c.text;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->hostname, c.hostname) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->RequestUri(), c.uri) << c.text;
    EXPECT_EQ(url->DialAddress("80"), c.dial) << c.text;
  }
  for (const char* bad :
       {"", "hub:39100", "ws:/hub", "ws://", "ws://:80/", "ws://user@hub/", "ws://hub:99999/", "ws://hub:8x/",
        "ws://hub:/", "ws://[::1/", "ws://[hub]/", "ws://a:1:2/", "ws://h b/", "1ws://hub/"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

TEST(PathEscapeTest, RoundTripsSegments) {
  for (const char* segment : {"lab-pc-07-3fa2b91c", "a b/c?d%e", "教室"}) {
    auto back = PathUnescape(PathEscape(segment));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, segment);
  }
  // The slash is escaped too, so a segment containing one stays a single segment.
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_FALSE(PathUnescape("%").has_value());
  EXPECT_FALSE(PathUnescape("%4").has_value());
  EXPECT_FALSE(PathUnescape("%zz").has_value());
}

}  // namespace
}  // namespace lv::http
