// HTTP/1.1 message heads and bodies, parsed from bytes.
//
// The parsers never read: they are given the bytes received so far and say
// how many of them they consumed, so that the same code serves sockets,
// tests and the fuzzer, and bytes behind a message (a pipelined request, a
// WebSocket frame after a 101 response) stay with the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace lv::http {

extern const Error kErrMalformed;     // "http: malformed message"
extern const Error kErrHeadTooLarge;  // "http: message head too large"
extern const Error kErrBodyTooLarge;  // "http: message body too large"
extern const Error kErrUnsupported;   // "http: unsupported transfer coding"
extern const Error kErrVersion;       // "http: unsupported HTTP version"

struct HeadLimits {
  size_t max_head_bytes = 16 * 1024;  // request or status line, fields and the blank line
  size_t max_fields = 100;
};

// Parse the head at the start of `data`. The result is the number of bytes
// the head took (through its blank line), or 0 when `data` holds no
// complete head yet and more bytes may complete it. Malformed input fails
// as soon as it is seen, wrapping kErrMalformed (kErrVersion for a major
// version other than 1); a head that cannot fit the limit fails with
// kErrHeadTooLarge. `out` is filled only on success.
Result<size_t> ParseRequestHead(std::string_view data, const HeadLimits& limits, Request* out);
Result<size_t> ParseResponseHead(std::string_view data, const HeadLimits& limits, Response* out);

// How a message body is delimited.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = kNone;
  uint64_t length = 0;  // for kLength
};

// A request has a body only when it says so; conflicting or malformed
// lengths wrap kErrMalformed, a transfer coding other than chunked is
// kErrUnsupported.
Result<BodyFraming> RequestFraming(const Request& request);
// `request_method` is the method the response answers ("HEAD" responses
// and 1xx, 204 and 304 have no body).
Result<BodyFraming> ResponseFraming(const Response& response, std::string_view request_method);

// Decodes a chunked body incrementally (chunk extensions and trailer
// fields are read and dropped).
class ChunkedDecoder {
 public:
  // Consumes bytes of the chunked body from `data` and appends the content
  // to `out`, keeping `out` at most `max_content` bytes long; returns how
  // many bytes it consumed. It stops at the end of the body (done()) or
  // when the rest of `data` holds no complete unit to consume. Content
  // beyond `max_content` fails with kErrBodyTooLarge after `out` has been
  // filled up to the limit; malformed framing wraps kErrMalformed.
  Result<size_t> Feed(std::string_view data, std::string* out, size_t max_content);
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;
};

}  // namespace lv::http
