/*
 * Performs one HTTP GET over a new TCP connection and collects a size-limited response. Get builds
 * an Exchange for a single Run, which dials, sends the request, parses heads until a final one
 * arrives, picks the body framing from it and reads the body. ReadHead and ReadBody share buffer_,
 * so body bytes that arrive along with the head are kept, and ReadMore is where both get more
 * input. Socket and parser failures met on the way go through Fail, which adds the URL and prefers
 * the context's own error.
 */
#include "http/client.h"

#include <array>
#include <chrono>

#include "base/format.h"
#include "http/parse.h"
#include "http/url.h"
#include "platform/net.h"

namespace lv::http {

namespace {

using namespace std::chrono_literals;

// Connect limit when the context sets no deadline.
constexpr auto kDefaultConnectTimeout = 30s;
// The limits count for one head at a time, because Run cuts an interim head off the buffer before
// the next one is parsed.
constexpr HeadLimits kResponseHeadLimits{64 * 1024, 200};

class Exchange {
 public:
  Exchange(const Context& ctx, std::string_view url) : ctx_(ctx), url_(url) {}

  Result<Response> Run(size_t max_body) {
    LV_ASSIGN_OR_RETURN(Url url, ParseUrl(url_));
    if (url.scheme != "http") return Errorf("GET %q: unsupported protocol scheme %q", url_, url.scheme);
    if (ctx_.Done()) return Fail(ctx_.Err());
    auto stream = net::TcpStream::Dial(ctx_, url.DialAddress("80"), ctx_.Remaining(kDefaultConnectTimeout));
    if (!stream.ok()) return Fail(stream.error());
    stream_ = std::move(stream).value();
    // Held until Run returns, so a cancellation during the exchange closes the socket and ends a
    // blocked read or write; Fail then reports the cancellation instead of the socket error.
    CancelRegistration close_on_cancel = stream_.CloseOn(ctx_);
    stream_.SetReadDeadline(ctx_.Deadline());
    stream_.SetWriteDeadline(ctx_.Deadline());

    const std::string request = "GET " + url.RequestUri() + " HTTP/1.1\r\nHost: " + url.host +
                                "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (Error err = stream_.WriteAll(request)) return Fail(err);

    Response response;
    while (true) {
      LV_ASSIGN_OR_RETURN(size_t head_size, ReadHead(&response));
      // Removes just the head; what follows it may already be the next head or the start of the
      // body.
      buffer_.erase(0, head_size);
      // Interim answers (100 Continue and the like) precede the real one.
      if (response.status >= 200 || response.status == 101) break;
    }
    LV_ASSIGN_OR_RETURN(BodyFraming framing, ResponseFraming(response, "GET"));
    LV_TRY(ReadBody(framing, max_body, &response));
    stream_.Close();
    return response;
  }

 private:
  Error Fail(const Error& err) {
    // A deadline or cancellation shows up at the socket as a timeout or a
    // closed connection; the context says what really happened.
    if (ctx_.Done()) return Errorf("GET %q: %w", url_, ctx_.Err());
    const auto deadline = ctx_.Deadline();
    // The socket's timer can fire before the context counts as done, so the clock is compared with
    // the deadline here. A timeout without a context deadline, such as the default connect limit,
    // keeps its own error.
    if (Is(err, net::kErrTimeout) && deadline && Clock::now() >= *deadline) {
      return Errorf("GET %q: %w", url_, kErrDeadlineExceeded);
    }
    return Errorf("GET %q: %w", url_, err);
  }

  // Appends what the connection has; 0 at the end of the stream.
  Result<size_t> ReadMore() {
    std::array<uint8_t, 16 * 1024> chunk;
    auto got = stream_.Read(chunk);
    if (!got.ok()) return Fail(got.error());
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), *got);
    return *got;
  }

  Result<size_t> ReadHead(Response* response) {
    while (true) {
      // The parser starts again from the front of the buffer after each read; 0 means the head has
      // not ended yet.
      auto parsed = ParseResponseHead(buffer_, kResponseHeadLimits, response);
      if (!parsed.ok()) return Fail(parsed.error());
      if (*parsed > 0) return *parsed;
      LV_ASSIGN_OR_RETURN(size_t got, ReadMore());
      if (got == 0) return Fail(kErrUnexpectedEndOfStream);
    }
  }

  Error ReadBody(const BodyFraming& framing, size_t max_body, Response* response) {
    std::string& body = response->body;
    switch (framing.kind) {
      case BodyFraming::kNone: return Error();
      case BodyFraming::kLength: {
        // With a length of 1000 and max_body 100, wanted is 100 and truncated is set; the other
        // 900 bytes are not waited for.
        const uint64_t wanted = std::min<uint64_t>(framing.length, max_body);
        response->truncated = framing.length > max_body;
        while (buffer_.size() < wanted) {
          LV_ASSIGN_OR_RETURN(size_t got, ReadMore());
          if (got == 0) return Fail(kErrUnexpectedEndOfStream);
        }
        body = buffer_.substr(0, static_cast<size_t>(wanted));
        return Error();
      }
      case BodyFraming::kChunked: {
        ChunkedDecoder decoder;
        while (true) {
          auto used = decoder.Feed(buffer_, &body, max_body);
          if (!used.ok()) {
            // The decoder has already filled the body up to max_body, so this error becomes a
            // successful, truncated response.
            if (Is(used.error(), kErrBodyTooLarge)) {
              response->truncated = true;
              return Error();
            }
            return Fail(used.error());
          }
          buffer_.erase(0, *used);
          if (decoder.done()) return Error();
          LV_ASSIGN_OR_RETURN(size_t got, ReadMore());
          if (got == 0) return Fail(kErrUnexpectedEndOfStream);
        }
      }
      case BodyFraming::kUntilClose: {
        // Reads on at exactly max_body, since only a further byte or the end of the stream tells
        // whether the body was cut.
        while (buffer_.size() <= max_body) {
          LV_ASSIGN_OR_RETURN(size_t got, ReadMore());
          if (got == 0) break;
        }
        response->truncated = buffer_.size() > max_body;
        body = buffer_.substr(0, std::min(buffer_.size(), max_body));
        return Error();
      }
    }
    return Error();
  }

  // Both borrow from Get's arguments, which outlive the temporary Exchange.
  const Context& ctx_;
  std::string_view url_;
  net::TcpStream stream_;
  std::string buffer_;
};

}  // namespace

Result<Response> Get(const Context& ctx, std::string_view url, size_t max_body) {
  return Exchange(ctx, url).Run(max_body);
}

}  // namespace lv::http
