// Arbitrary bytes as an HTTP request: the head parser, the body framing
// and the chunked decoder, with the promises the server relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const lv::http::HeadLimits limits{2048, 20};
  lv::http::Request request;
  auto used = lv::http::ParseRequestHead(input, limits, &request);
  if (!used.ok() || *used == 0) return 0;
  if (*used > input.size() || *used > limits.max_head_bytes) std::abort();
  if (request.headers.size() > limits.max_fields) std::abort();

  // The same head delivered exactly gives the same answer: the parser
  // never looked past it.
  lv::http::Request again;
  auto exact = lv::http::ParseRequestHead(input.substr(0, *used), limits, &again);
  if (!exact.ok() || *exact != *used || again.target != request.target) std::abort();

  auto framing = lv::http::RequestFraming(request);
  if (!framing.ok() || framing->kind != lv::http::BodyFraming::kChunked) return 0;
  lv::http::ChunkedDecoder decoder;
  std::string body;
  std::string_view rest = input.substr(*used);
  // Fed in two pieces, as the server does when a read ends mid-chunk.
  const size_t split = rest.size() / 2;
  std::string pending(rest.substr(0, split));
  for (std::string_view piece : {std::string_view(), rest.substr(split)}) {
    pending += piece;
    auto consumed = decoder.Feed(pending, &body, 1024);
    if (!consumed.ok()) break;
    if (*consumed > pending.size()) std::abort();
    pending.erase(0, *consumed);
    if (decoder.done()) break;
  }
  if (body.size() > 1024) std::abort();
  return 0;
}
