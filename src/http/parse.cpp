/*
 * Parses HTTP/1.x heads, decides how a body is delimited and decodes chunked bodies, all on bytes
 * the caller has buffered. The head parsers keep no state between calls: they return 0 until the
 * blank line has arrived, and the caller tries again with the same bytes and more behind them. On
 * success they return the head's length and fill the output, which stays untouched otherwise. The
 * framing functions then work on the parsed headers, and for a chunked body ChunkedDecoder carries
 * its state from one Feed to the next. NextLine splits lines for heads and chunk lines alike, so
 * both demand strict CRLF endings.
 */
#include "http/parse.h"

#include "base/format.h"
#include "base/text.h"

namespace lv::http {

const Error kErrMalformed = NewError("http: malformed message");
const Error kErrHeadTooLarge = NewError("http: message head too large");
const Error kErrBodyTooLarge = NewError("http: message body too large");
const Error kErrUnsupported = NewError("http: unsupported transfer coding");
const Error kErrVersion = NewError("http: unsupported HTTP version");

namespace {

// Longest chunk-size or trailer line accepted; real ones are a few bytes.
constexpr size_t kMaxChunkLine = 4096;

// Wraps kErrMalformed, so callers can test for the kind of error while the text carries the
// detail.
Error Malformed(std::string_view detail) { return Errorf("%w: %s", kErrMalformed, detail); }

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps upper case to lower case, so one range test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Field values: visible characters, space, tab and bytes of UTF-8 or
// other 8-bit text; no control characters.
bool IsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// The next CRLF-terminated line at `pos`. nullopt when the line is not
// complete yet; a bare CR or LF is malformed.
Result<std::optional<std::string_view>> NextLine(std::string_view data, size_t* pos) {
  // On success the line is a view into data without its CRLF, and pos moves behind the LF. An
  // incomplete line leaves pos where it was.
  const size_t lf = data.find('\n', *pos);
  if (lf == std::string_view::npos) {
    const size_t cr = data.find('\r', *pos);
    // A CR as the very last byte may be half of a CRLF whose LF is still to come, so it is not
    // refused yet.
    if (cr != std::string_view::npos && cr + 1 < data.size()) return Malformed("bare CR in head");
    return std::optional<std::string_view>();
  }
  // The first test also keeps data[lf - 1] from reaching back before the start of this line, or
  // before the data when pos is 0.
  if (lf == *pos || data[lf - 1] != '\r') return Malformed("bare LF in head");
  // For "Host: a\r\n" at 0 the LF is at 8, so the line is the 7 bytes "Host: a".
  const std::string_view line = data.substr(*pos, lf - 1 - *pos);
  if (line.find('\r') != std::string_view::npos) return Malformed("bare CR in head");
  *pos = lf + 1;
  return std::optional<std::string_view>(line);
}

// Whether the unfinished end of a head could still become valid: control
// characters never can, so garbage is refused without waiting for more.
Error CheckPartialTail(std::string_view tail) {
  for (unsigned char c : tail) {
    // CR is let through because NextLine has already made sure that it can only be the last byte.
    if (c != '\r' && !IsFieldValueChar(c)) return Malformed("control character in head");
  }
  return Error();
}

Result<int> ParseVersion(std::string_view text) {
  // Text of the wrong shape is malformed, but a well-formed version such as "HTTP/2.0" gives
  // kErrVersion, so the two can be answered differently. "HTTP/1.1" returns 1.
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.' || text[5] < '0' || text[5] > '9' ||
      text[7] < '0' || text[7] > '9') {
    return Malformed(Sprintf("bad version %q", text));
  }
  if (text[5] != '1') return Errorf("%w: %s", kErrVersion, text);
  return text[7] - '0';
}

// Reads the fields after the first line up to and including the blank
// line. Returns the position behind the head, or 0 when incomplete.
Result<size_t> ParseFields(std::string_view data, size_t pos, const HeadLimits& limits, Headers* out) {
  // Collected locally and moved to the output at the blank line, so an incomplete or bad head
  // leaves no partial fields behind.
  Headers fields;
  while (true) {
    LV_ASSIGN_OR_RETURN(std::optional<std::string_view> line, NextLine(data, &pos));
    if (!line) {
      LV_TRY(CheckPartialTail(data.substr(pos)));
      return size_t{0};
    }
    if (line->empty()) break;
    // Such a line would continue the previous value in the old folded syntax; it is refused, not
    // joined.
    if (line->front() == ' ' || line->front() == '\t') return Malformed("folded header line");
    // The first colon ends the name, so a value may hold colons itself, as in "Host: a:80".
    const size_t colon = line->find(':');
    if (colon == std::string_view::npos) return Malformed(Sprintf("header line without colon %q", *line));
    const std::string_view name = line->substr(0, colon);
    // Space is not a token character, so "Host : a" is refused here, as is an empty name.
    if (!IsToken(name)) return Malformed(Sprintf("bad header name %q", name));
    const std::string_view value = TrimOws(line->substr(colon + 1));
    for (unsigned char c : value) {
      if (!IsFieldValueChar(c)) return Malformed(Sprintf("bad character in header %s", name));
    }
    // Tested before the field is added: exactly max_fields are accepted and the next one fails.
    if (fields.size() >= limits.max_fields) {
      return Errorf("%w: more than %d header fields", kErrHeadTooLarge, limits.max_fields);
    }
    fields.Add(std::string(name), std::string(value));
  }
  *out = std::move(fields);
  return pos;
}

// The head parsers look at no more than the limit; a head that has not
// ended within it never will.
Result<size_t> FinishOrWait(Result<size_t> parsed, std::string_view data, const HeadLimits& limits) {
  if (!parsed.ok() || *parsed != 0) return parsed;
  // The parsers saw the first max_head_bytes only. With that many bytes present and no end found,
  // more input could not help; a head that ends exactly at the limit has already been returned
  // above.
  if (data.size() >= limits.max_head_bytes) {
    return Errorf("%w: more than %d bytes", kErrHeadTooLarge, limits.max_head_bytes);
  }
  return size_t{0};
}

void SplitTarget(Request* request) {
  // "/a?x=1" gives the path "/a" and the query "x=1". An absolute target with no slash after its
  // host gets the path "/".
  std::string_view rest = request->target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    // Absolute form, as sent to proxies: keep only path and query.
    rest.remove_prefix(rest.find("//") + 2);
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (!rest.starts_with("/")) {
    request->path.clear();  // "*" or authority form: no path to route
    return;
  }
  const size_t question = rest.find('?');
  request->path = std::string(rest.substr(0, question));
  request->query = question == std::string_view::npos ? "" : std::string(rest.substr(question + 1));
}

// Accepts digits only, so signs and empty list items are malformed. Repeated fields are held to
// the same rule as a list: all their numbers must agree.
Result<uint64_t> ParseContentLength(const Headers& headers) {
  std::optional<uint64_t> length;
  for (std::string_view value : headers.Values("Content-Length")) {
    // "Content-Length: 5, 5" is a list of equal values, which is allowed.
    while (true) {
      const size_t comma = value.find(',');
      const std::string_view item = TrimOws(value.substr(0, comma));
      // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot overflow.
      // Leading zeros count towards the limit.
      if (item.empty() || item.size() > 18) return Malformed("bad Content-Length");
      uint64_t number = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return Malformed("bad Content-Length");
        number = number * 10 + static_cast<uint64_t>(c - '0');
      }
      if (length && *length != number) return Malformed("conflicting Content-Length values");
      length = number;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  // The framing functions call this only when the field is present, so for them 0 is a stated
  // length.
  return length.value_or(0);
}

// The transfer codings, in order, from every Transfer-Encoding field.
std::vector<std::string> TransferCodings(const Headers& headers) {
  std::vector<std::string> codings;
  for (std::string_view value : headers.Values("Transfer-Encoding")) {
    while (true) {
      const size_t comma = value.find(',');
      const std::string_view item = TrimOws(value.substr(0, comma));
      // Empty items, as in "chunked,", are skipped. The codings keep the case they were sent in,
      // so callers compare them without regard to case.
      if (!item.empty()) codings.emplace_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

}  // namespace

Result<size_t> ParseRequestHead(std::string_view data, const HeadLimits& limits, Request* out) {
  const std::string_view window = data.substr(0, limits.max_head_bytes);
  auto parse = [&]() -> Result<size_t> {
    size_t pos = 0;
    LV_ASSIGN_OR_RETURN(std::optional<std::string_view> line, NextLine(window, &pos));
    if (!line) {
      // Refuse what cannot begin a request line at once.
      const std::string_view partial = window.substr(0, window.find_first_of(" \r"));
      // Checks the bytes before the first space or CR, so a binary protocol is refused on its
      // first bad byte instead of waiting for a line end.
      for (unsigned char c : partial) {
        if (!IsTokenChar(c)) return Malformed("bad request method");
      }
      LV_TRY(CheckPartialTail(window));
      return size_t{0};
    }
    const size_t first_space = line->find(' ');
    // The method ends at the first space and the version starts after the last one. In "GET /a b
    // HTTP/1.1" the target is then "/a b", which the character check below refuses.
    const size_t last_space = line->rfind(' ');
    // Equal positions mean a single space, as in "GET /", so a part is missing.
    if (first_space == std::string_view::npos || first_space == last_space) {
      return Malformed(Sprintf("bad request line %q", *line));
    }
    Request request;
    const std::string_view method = line->substr(0, first_space);
    const std::string_view target = line->substr(first_space + 1, last_space - first_space - 1);
    if (!IsToken(method)) return Malformed(Sprintf("bad request method %q", method));
    if (target.empty()) return Malformed("empty request target");
    for (unsigned char c : target) {
      // Leaves visible ASCII only; other bytes have to come percent-encoded.
      if (c <= 0x20 || c >= 0x7F) return Malformed(Sprintf("bad request target %q", target));
    }
    LV_ASSIGN_OR_RETURN(request.version_minor, ParseVersion(line->substr(last_space + 1)));
    request.method = std::string(method);
    request.target = std::string(target);
    SplitTarget(&request);
    LV_ASSIGN_OR_RETURN(size_t end, ParseFields(window, pos, limits, &request.headers));
    if (end == 0) return size_t{0};
    // HTTP/1.1 requires exactly one Host field. A 1.0 request may leave it out but may not repeat
    // it.
    const size_t hosts = request.headers.Values("Host").size();
    if (hosts > 1 || (hosts == 0 && request.version_minor >= 1)) return Malformed("request needs one Host field");
    *out = std::move(request);
    return end;
  };
  return FinishOrWait(parse(), data, limits);
}

Result<size_t> ParseResponseHead(std::string_view data, const HeadLimits& limits, Response* out) {
  const std::string_view window = data.substr(0, limits.max_head_bytes);
  auto parse = [&]() -> Result<size_t> {
    size_t pos = 0;
    LV_ASSIGN_OR_RETURN(std::optional<std::string_view> line, NextLine(window, &pos));
    if (!line) {
      // Compares as many bytes as have come, up to five: "HT" may still become a status line,
      // while "SSH-2" is refused at once.
      const std::string_view prefix = window.substr(0, 5);
      if (std::string_view("HTTP/").substr(0, prefix.size()) != prefix) return Malformed("not an HTTP response");
      LV_TRY(CheckPartialTail(window));
      return size_t{0};
    }
    // "HTTP/1.1 200 OK"; the reason may be empty and its space missing.
    if (line->size() < 12 || (*line)[8] != ' ' || (line->size() > 12 && (*line)[12] != ' ')) {
      return Malformed(Sprintf("bad status line %q", *line));
    }
    Response response;
    // The length check above guarantees that the version at 0 to 7 and the status at 9 to 11 can
    // be cut out.
    LV_ASSIGN_OR_RETURN(response.version_minor, ParseVersion(line->substr(0, 8)));
    int status = 0;
    for (char c : line->substr(9, 3)) {
      if (c < '0' || c > '9') return Malformed(Sprintf("bad status line %q", *line));
      status = status * 10 + (c - '0');
    }
    if (status < 100) return Malformed(Sprintf("bad status code %d", status));
    // Offset 12 is the space, so the reason starts at 13; a line of 12 or 13 characters has none.
    const std::string_view reason = line->size() > 13 ? line->substr(13) : std::string_view();
    for (unsigned char c : reason) {
      if (!IsFieldValueChar(c)) return Malformed("bad reason phrase");
    }
    response.status = status;
    response.reason = std::string(reason);
    LV_ASSIGN_OR_RETURN(size_t end, ParseFields(window, pos, limits, &response.headers));
    if (end == 0) return size_t{0};
    *out = std::move(response);
    return end;
  };
  return FinishOrWait(parse(), data, limits);
}

Result<BodyFraming> RequestFraming(const Request& request) {
  const std::vector<std::string> codings = TransferCodings(request.headers);
  if (request.headers.Has("Transfer-Encoding")) {
    // Both framings at once is how requests are smuggled past proxies.
    if (request.headers.Has("Content-Length")) return Malformed("both Transfer-Encoding and Content-Length");
    // Only a lone "chunked" can be decoded here. "gzip, chunked" is refused, since removing the
    // chunks would leave compressed data.
    if (codings.size() != 1 || !EqualFoldAscii(codings[0], "chunked")) {
      return Errorf("%w: %s", kErrUnsupported, request.headers.Get("Transfer-Encoding").value_or(""));
    }
    return BodyFraming{BodyFraming::kChunked, 0};
  }
  if (request.headers.Has("Content-Length")) {
    LV_ASSIGN_OR_RETURN(uint64_t length, ParseContentLength(request.headers));
    if (length == 0) return BodyFraming{};
    return BodyFraming{BodyFraming::kLength, length};
  }
  // A request with neither field has no body. Its end could not be marked by closing the
  // connection, because the sender still waits for the answer.
  return BodyFraming{};
}

Result<BodyFraming> ResponseFraming(const Response& response, std::string_view request_method) {
  // These responses have no body whatever their fields say, so this test must come before the
  // headers are looked at. A 304 may state the length of a body it does not carry.
  if (request_method == "HEAD" || response.status < 200 || response.status == 204 || response.status == 304) {
    return BodyFraming{};
  }
  // Looked at before Content-Length, so Transfer-Encoding wins when a response has both;
  // RequestFraming refuses that pair.
  if (response.headers.Has("Transfer-Encoding")) {
    const std::vector<std::string> codings = TransferCodings(response.headers);
    if (!codings.empty() && EqualFoldAscii(codings.back(), "chunked")) {
      if (codings.size() != 1) {
        return Errorf("%w: %s", kErrUnsupported, response.headers.Get("Transfer-Encoding").value_or(""));
      }
      return BodyFraming{BodyFraming::kChunked, 0};
    }
    // Unless chunked is the last coding the message does not mark its own end, so the body runs
    // until the connection closes.
    return BodyFraming{BodyFraming::kUntilClose, 0};
  }
  if (response.headers.Has("Content-Length")) {
    LV_ASSIGN_OR_RETURN(uint64_t length, ParseContentLength(response.headers));
    if (length == 0) return BodyFraming{};
    return BodyFraming{BodyFraming::kLength, length};
  }
  return BodyFraming{BodyFraming::kUntilClose, 0};
}

// Returns how many bytes were used; the caller drops those and feeds the rest again with more
// behind it. "5\r\nhello\r\n0\r\n\r\n" goes through size, data, data end, size and trailer to
// done, appends "hello" and returns 15. Once done, bytes behind the body are left alone and a
// further call returns 0.
Result<size_t> ChunkedDecoder::Feed(std::string_view data, std::string* out, size_t max_content) {
  size_t pos = 0;
  while (state_ != State::kDone) {
    switch (state_) {
      case State::kSize:
      case State::kTrailer: {
        size_t next = pos;
        LV_ASSIGN_OR_RETURN(std::optional<std::string_view> line, NextLine(data, &next));
        if (!line) {
          // Limits how much of an unfinished line the caller has to keep buffering.
          if (data.size() - pos > kMaxChunkLine) return Malformed("chunk line too long");
          return pos;
        }
        if (line->size() > kMaxChunkLine) return Malformed("chunk line too long");
        pos = next;
        // Trailer fields are read past and not stored; the first empty line ends the body.
        if (state_ == State::kTrailer) {
          if (line->empty()) state_ = State::kDone;
          break;
        }
        // chunk-size [ BWS ";" chunk-ext ]
        size_t digits = 0;
        uint64_t size = 0;
        for (; digits < line->size(); digits++) {
          const char c = (*line)[digits];
          int value;
          if (c >= '0' && c <= '9') value = c - '0';
          else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') value = (c | 0x20) - 'a' + 10;
          else break;
          // At most 15 hex digits, or 60 bits, are taken, so the shift cannot push bits out of
          // size. "1a" gives 1, then 1 << 4 | 10 = 26.
          if (digits >= 15) return Malformed("chunk size too large");
          size = size << 4 | static_cast<uint64_t>(value);
        }
        if (digits == 0) return Malformed(Sprintf("bad chunk size line %q", *line));
        // An extension is accepted and ignored: "5 ;a=b" passes, while "5 x" and "5g" are refused.
        const std::string_view extension = TrimOws(line->substr(digits));
        if (!extension.empty() && extension.front() != ';') {
          return Malformed(Sprintf("bad chunk size line %q", *line));
        }
        // A chunk of size zero is the last one, so no data follows it and remaining_ is not
        // needed.
        if (size == 0) {
          state_ = State::kTrailer;
        } else {
          state_ = State::kData;
          remaining_ = size;
        }
        break;
      }
      case State::kData: {
        const size_t available = data.size() - pos;
        if (available == 0) return pos;
        // Compared in 64 bits, so a chunk larger than size_t is not cut short; the result fits
        // because it is no more than what is available.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, available));
        // The limit covers everything in out, across chunks and calls, and out must not already be
        // longer than it. With a limit of 10, 8 bytes held and 5 to take, 2 are appended before
        // the error; a body of exactly 10 passes. The state does not advance here, so decoding
        // cannot go on afterwards.
        if (out->size() + take > max_content) {
          out->append(data.substr(pos, max_content - out->size()));
          return Errorf("%w: more than %d bytes", kErrBodyTooLarge, max_content);
        }
        out->append(data.substr(pos, take));
        pos += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // A lone CR is left unconsumed so that the next call sees both bytes of the CRLF together.
        if (data.size() - pos < 2) {
          if (data.size() - pos == 1 && data[pos] != '\r') return Malformed("chunk not followed by CRLF");
          return pos;
        }
        if (data.substr(pos, 2) != "\r\n") return Malformed("chunk not followed by CRLF");
        pos += 2;
        state_ = State::kSize;
        break;
      }
      case State::kDone: break;
    }
  }
  return pos;
}

}  // namespace lv::http
