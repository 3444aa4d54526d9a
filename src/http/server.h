// A small HTTP/1.1 server: one thread per connection, bounded requests,
// plain error answers for whatever it cannot serve, and a hand-over of the
// connection for protocols that upgrade from HTTP (WebSocket).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "http/parse.h"
#include "platform/net.h"

namespace lv::http {

// Takes over an upgraded connection. `buffered` holds the bytes that
// arrived behind the request head; `ctx` is done when the server closes.
using Takeover = std::function<void(const Context& ctx, net::TcpStream stream, std::string buffered)>;

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the server writes nothing and hands the connection to it on
  // the connection's own thread.
  Takeover takeover;
};

struct ServerRequest : Request {
  net::Endpoint remote;
};

using Handler = std::function<Reply(const ServerRequest&)>;

// A text/plain reply carrying the status text, for errors.
Reply ErrorReply(int status);
// An application/json reply with `body` as is.
Reply JsonReply(std::string body, int status = 200);

class Server {
 public:
  struct Options {
    HeadLimits head_limits;
    size_t max_body_bytes = 64 * 1024;
    // A whole request, head and body, must arrive within this time.
    Clock::duration request_timeout = std::chrono::seconds(30);
    // A request head must be complete this soon after the connection opens
    // or the previous answer is sent, so that idle connections cannot hold
    // the server's places for long; an idle kept-alive connection is closed
    // after it.
    Clock::duration head_timeout = std::chrono::seconds(5);
    Clock::duration write_timeout = std::chrono::seconds(10);
    // Connections beyond this many, in all or from one address, get 503 and
    // are closed. The limit per address keeps one computer from taking
    // every place; taken-over connections count as long as they last.
    size_t max_connections = 256;
    size_t max_connections_per_address = 32;
  };

  // Listens on `address` (":39100", "127.0.0.1:0").
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Options options);
  ~Server();

  // Routes, to be set up before Serve. `methods` lists what the route
  // answers ("GET" also answers "HEAD"); other methods get 405. An exact
  // route wins over a prefix route; the longest prefix wins among those.
  void Handle(std::string path, std::vector<std::string> methods, Handler handler);
  void HandlePrefix(std::string prefix, std::vector<std::string> methods, Handler handler);
  // Looks at every request before its route, also before set up: a reply
  // it gives is sent instead of the route's. Set before Serve.
  void Screen(std::function<std::optional<Reply>(const ServerRequest&)> screen);

  // Accepts connections until Close; returns the accept failure that ended
  // it, or success after Close.
  Error Serve();
  // Stops accepting, closes every connection and waits for their threads
  // (taken-over connections end when their context is done). Idempotent.
  void Close();

  net::Endpoint LocalEndpoint() const { return local_; }

 private:
  struct Route {
    std::string path;
    bool prefix;
    std::vector<std::string> methods;
    Handler handler;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Server(net::TcpListener listener, Options options);
  void ServeConnection(net::TcpStream stream);
  Reply Dispatch(const ServerRequest& request) const;
  void ReapWorkers(bool all);
  // Whether a new connection from `remote` fits within the limits; counts
  // it when it does. Called with workers_mu_ held.
  bool AdmitLocked(const net::IpAddress& remote);
  void Release(const net::IpAddress& remote);

  net::TcpListener listener_;
  net::Endpoint local_;
  Options options_;
  std::vector<Route> routes_;
  std::function<std::optional<Reply>(const ServerRequest&)> screen_;
  CancelSource closing_;
  std::atomic<bool> closed_{false};
  std::mutex workers_mu_;
  std::vector<Worker> workers_;
  // Open connections by remote address, guarded by workers_mu_.
  std::map<std::string, size_t> per_address_;
};

}  // namespace lv::http
