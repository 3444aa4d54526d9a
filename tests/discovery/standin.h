// Stand-ins for a hub on loopback: a discovery responder on UDP and a small
// HTTP server whose answers (status, body, delay) each test chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/net.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lv::testing {

// Wine reports every datagram from a loopback address as coming from
// 127.0.0.1, so tests that tell hubs apart by their loopback sender address
// cannot run there.
inline bool LoopbackSendersLookAlike() {
#ifdef _WIN32
  // ntdll is loaded in every Windows process, so a handle without a reference is enough. Wine's
  // own ntdll is the one that exports wine_get_version.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}
inline constexpr const char* kLoopbackSendersLookAlike =
    "Wine reports every loopback datagram as sent from 127.0.0.1; distinct hub addresses cannot be simulated";

// Answers each request datagram with the configured replies.
class StandInResponder {
 public:
  // The replies go out in list order for every request, and their delays add up: with 100 ms and
  // then 200 ms the second leaves about 300 ms after the request.
  struct Reply {
    std::string payload;
    std::chrono::milliseconds delay{0};
    // Sent from a socket bound to this address ("127.0.0.9") instead of
    // the listening one, to look like another computer.
    std::string from_ip;
  };

  // Listens on `address`, by default 127.0.0.1 with a port the system
  // chooses.
  explicit StandInResponder(std::vector<Reply> replies, std::string address = "127.0.0.1:0")
      : replies_(std::move(replies)) {
    // A failed bind starts no thread and leaves port() at 0; the caller learns of it from error().
    Result<net::UdpSocket> socket = net::UdpSocket::Bind(address);
    if (!socket.ok()) {
      error_ = socket.error().message();
      return;
    }
    socket_ = std::move(socket).value();
    // With port 0 in the address, the real port is known once the socket is bound. It is stored
    // before the thread starts, so port() needs no lock.
    port_ = socket_.LocalEndpoint().port;
    thread_ = std::thread([this] { Run(); });
  }
  // Run can be waiting in two places: Cancel ends a reply's delay, and closing the socket ends the
  // receive. The join must come before the members go away, since the thread uses them.
  ~StandInResponder() {
    stop_.Cancel();
    socket_.Close();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // Every datagram received, in order.
  std::vector<std::string> requests() {
    // Returns a copy made under the lock, because the thread may be appending meanwhile.
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Nothing is escaped, so the texts must not contain quotes, backslashes or control characters.
  static std::string Json(std::string_view tag, std::string_view name, std::string_view version, int port) {
    return "{\"tag\":\"" + std::string(tag) + "\",\"name\":\"" + std::string(name) + "\",\"version\":\"" +
           std::string(version) + "\",\"port\":" + std::to_string(port) + "}";
  }

 private:
  void Run() {
    // Large enough for any UDP datagram, so requests are recorded uncut.
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      Result<net::Datagram> got = socket_.ReceiveFrom(buffer);
      if (!got.ok()) return;
      {
        // Recorded before the replies, so a test can see a request whose answer is still being
        // delayed. The lock is released before any waiting.
        std::lock_guard lock(mu_);
        requests_.emplace_back(reinterpret_cast<const char*>(buffer.data()), got->size);
      }
      for (const Reply& reply : replies_) {
        // A true result means cancelled, not that the time is up. Requests that arrive during the
        // wait stay queued in the socket, since one thread does everything.
        if (reply.delay.count() > 0 && stop_.context().WaitFor(reply.delay)) return;
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(reply.payload.data()), reply.payload.size());
        // A reply with its own address leaves from a new socket on a port the system picks, so the
        // sender's port differs as well. If that address cannot be bound, the reply is left out.
        if (reply.from_ip.empty()) {
          (void)socket_.SendTo(bytes, got->from);
        } else if (Result<net::UdpSocket> other = net::UdpSocket::Bind(reply.from_ip + ":0"); other.ok()) {
          (void)other->SendTo(bytes, got->from);
        }
      }
    }
  }

  std::vector<Reply> replies_;
  net::UdpSocket socket_;
  int port_ = 0;
  std::string error_;
  CancelSource stop_;
  // Guards requests_; the replies do not change once the thread runs.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A hub's HTTP side with canned answers.
class StandInHttp {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  using Route = std::function<Answer(const std::string& path)>;

  explicit StandInHttp(Route route, std::string address = "127.0.0.1:0") : route_(std::move(route)) {
    Result<net::TcpListener> listener = net::TcpListener::Listen(address);
    if (!listener.ok()) {
      error_ = listener.error().message();
      return;
    }
    listener_ = std::move(listener).value();
    addr_ = listener_.LocalEndpoint().ToString();
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~StandInHttp() { Close(); }

  // Can be called more than once: a second call, such as the destructor's, finds nothing left to
  // join. The accept thread is joined first so that no connection thread can be added afterwards.
  void Close() {
    stop_.Cancel();
    listener_.Close();
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> threads;
    {
      // The threads are taken out under the lock but joined without it. Serve locks mu_ to record
      // its path, so joining with the lock held could wait forever.
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  // "127.0.0.1:port"
  const std::string& addr() const { return addr_; }
  const std::string& error() const { return error_; }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // A hub's "/api/info" answering with `version` and `name`.
  static Route Info(std::string version, std::string name = "教室中控") {
    // Captures copies, since the route is called long after Info has returned.
    return [version, name](const std::string& path) -> Answer {
      if (path != "/api/info") return {404, "not found"};
      return {200, "{\"version\":\"" + version + "\",\"hubName\":\"" + name +
                       "\",\"hubAddr\":\"192.168.48.10:39100\",\"hubOS\":\"windows\",\"hubArch\":\"amd64\"}"};
    };
  }

 private:
  // Gives each connection its own thread, so an answer with a delay holds up no other request.
  void AcceptLoop() {
    for (;;) {
      Result<net::TcpStream> stream = listener_.Accept();
      if (!stream.ok()) return;
      // Shared with the thread, so the stream outlives this turn of the loop.
      auto shared = std::make_shared<net::TcpStream>(std::move(stream).value());
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, shared] { Serve(*shared); });
    }
  }

  // Handles one request and closes. The path alone decides the answer; the method and the headers
  // are not looked at.
  void Serve(net::TcpStream& stream) {
    // Lets Close() break off a read in progress instead of waiting for the five-second deadline.
    CancelRegistration closer = stream.CloseOn(stop_.context());
    stream.SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    std::string head;
    uint8_t buffer[1024];
    // The size is checked before a read, so the head can grow to 16383 + 1024 = 17407 bytes before
    // the loop gives up looking for the blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      Result<size_t> n = stream.Read(buffer);
      // A client that leaves before its head is complete gets no answer, and its path is not
      // recorded.
      if (!n.ok() || *n == 0) return;
      head.append(reinterpret_cast<const char*>(buffer), *n);
    }
    // "GET /path HTTP/1.1"
    const size_t first = head.find(' ');
    // For "GET /api/info HTTP/1.1" the spaces are at 3 and 13, which gives the 9 characters from
    // index 4.
    const size_t second = head.find(' ', first + 1);
    const std::string path = head.substr(first + 1, second - first - 1);
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    }
    // Called on the connection's thread without the lock, so a route that changes shared state
    // needs its own protection.
    const Answer answer = route_(path);
    if (answer.delay.count() > 0 && stop_.context().WaitFor(answer.delay)) return;
    // Content-Length counts bytes, not characters, which matters for the Chinese hub names.
    const std::string response =
        "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Type: application/json\r\n" +
        "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    (void)stream.WriteAll(response);
    stream.Close();
  }

  Route route_;
  net::TcpListener listener_;
  std::string addr_;
  std::string error_;
  CancelSource stop_;
  // Guards paths_ and threads_.
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

}  // namespace lv::testing
