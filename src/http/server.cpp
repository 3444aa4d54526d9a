/*
 * Accepts TCP connections and runs each admitted one on its own thread, which reads requests,
 * answers them through the routes and loops until the peer, a timeout, an error or shutdown ends
 * it. One buffer per connection carries leftover bytes from head to body to the next request, or
 * into a takeover. workers_mu_ guards the thread list and the per-address counts, while routes_
 * and screen_ are read without a lock and so must be complete before Serve starts. Close marks the
 * server closed, wakes blocked threads through the listener and closing_, then joins them.
 */
#include "http/server.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace lv::http {

namespace {

using namespace std::chrono_literals;

// After an error answer the peer may still be sending; reading that for a
// moment before closing keeps the answer from being lost to a reset.
constexpr auto kLingerTime = 1s;
constexpr size_t kLingerBytes = 256 * 1024;

// With `with_body` false only the body is left out: the answer to a HEAD request still states the
// length that GET would send.
std::string FormatReply(const Reply& reply, bool with_body, bool keep_alive) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", reply.status, StatusText(reply.status));
  for (const auto& [name, value] : reply.headers.fields()) {
    // The handler's values for these two are dropped, because the length follows from the body and
    // the connection's fate from `keep_alive`; a second, differing length would leave the peer
    // unsure where the message ends.
    if (EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  // An empty 200 still gets "Content-Length: 0"; without it a client on a kept-alive connection
  // would wait for a close to find the end.
  if (reply.status >= 200 && reply.status != 204 && reply.status != 304) {
    out += Sprintf("Content-Length: %d\r\n", reply.body.size());
  }
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (with_body) out += reply.body;
  return out;
}

// Ends the sending half first, then discards input until the peer closes, a read fails or a bound
// is hit. The deadline is set once, so a trickle of bytes cannot extend it, and the byte count
// stops a fast sender.
void LingerClose(net::TcpStream& stream) {
  (void)stream.CloseWrite();
  stream.SetReadDeadline(Clock::now() + kLingerTime);
  std::array<uint8_t, 4096> sink;
  size_t drained = 0;
  while (drained < kLingerBytes) {
    auto got = stream.Read(sink);
    if (!got.ok() || *got == 0) break;
    drained += *got;
  }
  stream.Close();
}

int StatusForHeadError(const Error& err) {
  if (Is(err, kErrHeadTooLarge)) return 431;
  if (Is(err, kErrVersion)) return 505;
  return 400;
}

}  // namespace

Reply ErrorReply(int status) {
  Reply reply;
  reply.status = status;
  reply.headers.Set("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::string(StatusText(status)) + "\n";
  return reply;
}

Reply JsonReply(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.Set("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Options options) {
  LV_ASSIGN_OR_RETURN(net::TcpListener listener, net::TcpListener::Listen(address));
  return std::unique_ptr<Server>(new Server(std::move(listener), std::move(options)));
}

// local_ asks listener_ and not the parameter, which has been moved from by then; this relies on
// listener_ being declared before local_.
Server::Server(net::TcpListener listener, Options options)
    : listener_(std::move(listener)), local_(listener_.LocalEndpoint()), options_(std::move(options)) {}

Server::~Server() { Close(); }

void Server::Handle(std::string path, std::vector<std::string> methods, Handler handler) {
  routes_.push_back(Route{std::move(path), false, std::move(methods), std::move(handler)});
}

void Server::HandlePrefix(std::string prefix, std::vector<std::string> methods, Handler handler) {
  routes_.push_back(Route{std::move(prefix), true, std::move(methods), std::move(handler)});
}

void Server::Screen(std::function<std::optional<Reply>(const ServerRequest&)> screen) { screen_ = std::move(screen); }

Error Server::Serve() {
  auto backoff = 5ms;
  while (true) {
    auto accepted = listener_.Accept();
    if (!accepted.ok()) {
      // Close sets closed_ before it closes the listener, so the accept failure it causes is
      // reported here as a normal end.
      if (closed_) return Error();
      if (Is(accepted.error(), net::kErrClosed)) return accepted.error();
      // Running out of descriptors and aborted handshakes pass; keep
      // serving the connections there are.
      log::Printf("http: accept: %v; retrying in %v", accepted.error(), backoff);
      std::this_thread::sleep_for(backoff);
      // Consecutive failures wait 5 ms, 10 ms, 20 ms and so on to 640 ms, then 1 s each time; one
      // successful accept starts over at 5 ms.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    net::TcpStream stream = std::move(accepted).value();
    // Must come before the lock below, as ReapWorkers takes the same non-recursive mutex, and
    // before admission, so that ended connections no longer fill workers_.
    ReapWorkers(false);
    std::lock_guard lock(workers_mu_);
    // Checked under the mutex that Close holds while it takes the thread list: a late connection
    // is either listed in time to be joined there or dropped here. Otherwise a thread could be
    // added that nobody joins.
    if (closed_) {
      stream.Close();
      return Error();
    }
    const net::IpAddress remote = stream.RemoteEndpoint().ip;
    if (!AdmitLocked(remote)) {
      // The answer fits in the socket's buffer, so a peer that reads
      // nothing cannot stall the accepting loop here.
      stream.SetWriteDeadline(Clock::now() + 1s);
      (void)stream.WriteAll(FormatReply(ErrorReply(503), true, false));
      stream.Close();
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Release comes before `done` is set, so a join after seeing the flag waits only for the
    // thread to return. The flag is shared because Worker objects are moved about while the thread
    // keeps using it.
    std::thread thread([this, done, remote, stream = std::move(stream)]() mutable {
      ServeConnection(std::move(stream));
      Release(remote);
      done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  }
}

void Server::Close() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    if (closed_.exchange(true)) return;
    workers.swap(workers_);
  }
  listener_.Close();
  closing_.Cancel();
  // Joined without workers_mu_, since each ending thread needs that mutex in Release and would
  // otherwise deadlock with this loop. For the same reason of waiting, a handler must not call
  // Close on its own connection thread.
  for (Worker& worker : workers) worker.thread.join();
}

bool Server::AdmitLocked(const net::IpAddress& remote) {
  if (workers_.size() >= options_.max_connections) return false;
  const std::string key = net::AddressKey(remote);
  auto it = per_address_.find(key);
  if (it == per_address_.end()) {
    // An address has an entry only while its count is at least 1, so a limit of 0 has to be tested
    // apart for the first connection.
    if (options_.max_connections_per_address == 0) return false;
    per_address_.emplace(key, 1);
    return true;
  }
  if (it->second >= options_.max_connections_per_address) return false;
  it->second++;
  return true;
}

void Server::Release(const net::IpAddress& remote) {
  std::lock_guard lock(workers_mu_);
  auto it = per_address_.find(net::AddressKey(remote));
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void Server::ReapWorkers(bool all) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(workers_mu_);
    // Running workers go to the front and those to join behind `split`; their order carries no
    // meaning. The joins wait until the mutex is free.
    auto split = std::partition(workers_.begin(), workers_.end(),
                                [&](const Worker& worker) { return !all && !worker.done->load(); });
    std::move(split, workers_.end(), std::back_inserter(finished));
    workers_.erase(split, workers_.end());
  }
  for (Worker& worker : finished) worker.thread.join();
}

Reply Server::Dispatch(const ServerRequest& request) const {
  if (screen_) {
    if (std::optional<Reply> refused = screen_(request)) return std::move(*refused);
  }
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.prefix ? request.path.starts_with(route.path) : request.path == route.path) {
      // An exact match is never replaced, and a prefix gives way to an exact route or a longer
      // prefix. With prefixes "/" and "/api/", the path "/api/x" goes to "/api/"; among equals the
      // first registered stays.
      if (!best || (best->prefix && (!route.prefix || route.path.size() > best->path.size()))) best = &route;
    }
  }
  if (!best) return ErrorReply(404);
  const bool allowed = std::any_of(best->methods.begin(), best->methods.end(), [&](const std::string& method) {
    return method == request.method || (method == "GET" && request.method == "HEAD");
  });
  // The route is chosen by path alone, so a wrong method gives 405 even when a shorter prefix
  // route would accept it.
  if (!allowed) {
    Reply reply = ErrorReply(405);
    std::string allow;
    for (const std::string& method : best->methods) {
      if (!allow.empty()) allow += ", ";
      allow += method;
      if (method == "GET") allow += ", HEAD";
    }
    reply.headers.Set("Allow", allow);
    return reply;
  }
  return best->handler(request);
}

void Server::ServeConnection(net::TcpStream stream) {
  CancelRegistration close_on_shutdown = stream.CloseOn(closing_.context());
  const net::Endpoint remote = stream.RemoteEndpoint();
  std::string buffer;
  std::array<uint8_t, 16 * 1024> chunk;

  // Appends what the peer sends; false at the end, a timeout or an error.
  auto read_more = [&]() {
    auto got = stream.Read(chunk);
    if (!got.ok() || *got == 0) return false;
    buffer.append(reinterpret_cast<const char*>(chunk.data()), *got);
    return true;
  };
  auto fail = [&](int status) {
    stream.SetWriteDeadline(Clock::now() + options_.write_timeout);
    if (!stream.WriteAll(FormatReply(ErrorReply(status), true, false))) LingerClose(stream);
  };

  while (!closing_.context().Done()) {
    const Clock::time_point start = Clock::now();
    // Counted from `start` and not renewed by reads, so sending a head byte by byte gains no time.
    stream.SetReadDeadline(start + std::min(options_.head_timeout, options_.request_timeout));
    ServerRequest request;
    size_t head_size = 0;
    while (true) {
      // Empty lines before a request are allowed and skipped.
      while (buffer.starts_with("\r\n")) buffer.erase(0, 2);
      auto parsed = ParseRequestHead(buffer, options_.head_limits, &request);
      if (!parsed.ok()) return fail(StatusForHeadError(parsed.error()));
      if (*parsed > 0) {
        head_size = *parsed;
        break;
      }
      if (!read_more()) return;
    }
    buffer.erase(0, head_size);
    // Still counted from `start`: with the default 30 s, a head that took 4 s leaves 26 s for the
    // body.
    stream.SetReadDeadline(start + options_.request_timeout);
    request.remote = remote;
    if (request.path.empty()) return fail(400);

    auto framing = RequestFraming(request);
    if (!framing.ok()) return fail(Is(framing.error(), kErrUnsupported) ? 501 : 400);
    if (framing->kind != BodyFraming::kNone) {
      // A declared length is refused before any of the body is awaited, which also keeps the cast
      // to size_t below lossless. A chunked body announces no total, so Feed enforces its limit.
      if (framing->kind == BodyFraming::kLength && framing->length > options_.max_body_bytes) return fail(413);
      // Body bytes already in the buffer show that the client did not wait, so the interim answer
      // is left out.
      if (request.headers.HasToken("Expect", "100-continue") && buffer.empty()) {
        stream.SetWriteDeadline(Clock::now() + options_.write_timeout);
        if (stream.WriteAll(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) return;
      }
      if (framing->kind == BodyFraming::kLength) {
        const size_t length = static_cast<size_t>(framing->length);
        while (buffer.size() < length) {
          if (!read_more()) return;
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
      } else {
        ChunkedDecoder decoder;
        while (true) {
          auto used = decoder.Feed(buffer, &request.body, options_.max_body_bytes);
          if (!used.ok()) return fail(Is(used.error(), kErrBodyTooLarge) ? 413 : 400);
          // Feed may leave an incomplete unit behind; it stays at the front of the buffer and is
          // completed by the next read.
          buffer.erase(0, *used);
          if (decoder.done()) break;
          if (!read_more()) return;
        }
      }
    }

    Reply reply = Dispatch(request);
    if (reply.takeover) {
      // The request's deadline must not cut off a long-lived connection. The shutdown hook is
      // dropped before the stream moves away, so from here the takeover itself has to watch the
      // context.
      stream.SetReadDeadline(std::nullopt);
      close_on_shutdown.Reset();
      reply.takeover(closing_.context(), std::move(stream), std::move(buffer));
      return;
    }
    // An HTTP/1.0 request gets one answer and a close, whatever its Connection header says.
    const bool keep_alive = request.version_minor >= 1 && !request.headers.HasToken("Connection", "close");
    stream.SetWriteDeadline(Clock::now() + options_.write_timeout);
    if (stream.WriteAll(FormatReply(reply, request.method != "HEAD", keep_alive))) return;
    if (!keep_alive) return;
  }
}

}  // namespace lv::http
