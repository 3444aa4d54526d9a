// A minimal HTTP/1.1 client for the small JSON requests the programs make
// to a hub ("/api/info", "/api/nodes/.../online", "/api/state").
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"

namespace lv::http {

// GET `url` ("http://host[:port]/path") on a fresh connection and return
// the status, the header fields and at most `max_body` bytes of the body
// (`truncated` set when there was more). The whole exchange, connect
// included, ends when `ctx` is done: a cancelled or expired context makes
// the result an error that wraps kErrCanceled or kErrDeadlineExceeded.
// Every status is a successful result; only transport and framing
// failures are errors.
Result<Response> Get(const Context& ctx, std::string_view url, size_t max_body);

}  // namespace lv::http
