#include "hub/hub.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "control/msg.h"
#include "hub/page.h"
#include "platform/netif.h"
#include "platform/sys.h"
#include "ws/conn.h"

namespace lv::hub {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr auto kWriteTimeout = 10s;
// How long a refused node gets to answer our close before the connection
// is cut.
constexpr auto kCloseWait = 2s;
// A node's largest message (a status with all its inputs and displays) is
// a few kilobytes.
constexpr int64_t kMaxMessageBytes = 64 * 1024;
// WebSocket close code "policy violation".
constexpr uint16_t kClosePolicy = 1008;

bool IsPrivate(const net::IpAddress& ip) {
  const uint32_t v = ip.V4Value();
  return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168);
}

// The address to offer nodes when none is configured: a LAN address of
// this machine, 192.168.x.x first, then other private ones.
std::string PickLanAddress() {
  auto interfaces = net::ListInterfaces();
  if (!interfaces.ok()) return "127.0.0.1";
  std::optional<net::IpAddress> first, first_private, first_home;
  for (const net::Interface& interface : *interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const net::InterfaceAddress& address : interface.addresses) {
      if (address.ip.v6) continue;
      if (!first) first = address.ip;
      if (!first_private && IsPrivate(address.ip)) first_private = address.ip;
      if (!first_home && address.ip.bytes[0] == 192 && address.ip.bytes[1] == 168) first_home = address.ip;
    }
  }
  for (const auto& pick : {first_home, first_private, first}) {
    if (pick) return pick->ToString();
  }
  return "127.0.0.1";
}

std::string Advertised(const std::string& configured, uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (configured.empty()) return net::JoinHostPort(PickLanAddress(), port_text);
  if (net::SplitHostPort(configured).ok()) return configured;
  std::string host = configured;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, port_text);
}

std::string HostLabel() {
  auto host = sys::HostName();
  if (!host.ok() || host->empty()) return "lumenvale-hub";
  std::string name = *host;
  if (name.size() > 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

http::Reply NoStore(http::Reply reply) {
  reply.headers.Set("Cache-Control", "no-store");
  return reply;
}

}  // namespace

std::optional<std::string> DiscoveryReply(std::string_view request, std::string_view name, uint16_t http_port) {
  if (request != kDiscoverRequest) return std::nullopt;
  // Escapes can make the text longer than the name: cut until it fits.
  std::string kept = BoundText(name, kMaxHubNameBytes);
  while (true) {
    const Json reply = {{"tag", kDiscoverTag}, {"name", kept}, {"version", kVersion}, {"port", http_port}};
    std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= kMaxDiscoveryReply || kept.empty()) return text;
    kept = BoundText(kept, kept.size() / 2);
  }
}

namespace {

// Counts what arrives from the node, so that another thread can tell
// whether the node answered a ping: the reader swallows the pong itself,
// and any bytes after the ping show that the node is there.
class LifeSigns {
 public:
  void Heard() {
    std::lock_guard lock(mu_);
    heard_++;
    changed_.notify_all();
  }
  uint64_t heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }
  bool AwaitBeyond(uint64_t seen, Clock::duration wait) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, wait, [&] { return heard_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t heard_ = 0;
};

class WatchedTransport final : public ws::Transport {
 public:
  WatchedTransport(net::TcpStream stream, std::shared_ptr<LifeSigns> signs)
      : inner_(std::move(stream)), signs_(std::move(signs)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto got = inner_.Read(out);
    if (got.ok() && *got > 0) signs_->Heard();
    return got;
  }
  Error WriteAll(std::span<const uint8_t> data) override { return inner_.WriteAll(data); }
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override { inner_.SetReadDeadline(deadline); }
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override { inner_.SetWriteDeadline(deadline); }
  void Close() override { inner_.Close(); }

 private:
  ws::TcpTransport inner_;
  std::shared_ptr<LifeSigns> signs_;
};

}  // namespace

// One node's control connection and the pings that keep it alive.
class Hub::Link final : public SessionLink {
 public:
  Link(std::unique_ptr<ws::Conn> conn, std::shared_ptr<LifeSigns> signs)
      : conn_(std::move(conn)), signs_(std::move(signs)) {}
  ~Link() override { Stop(); }

  ws::Conn& conn() { return *conn_; }

  void StartPinger(Clock::duration interval) {
    pinger_ = std::thread([this, interval] {
      std::unique_lock lock(mu_);
      while (!stopped_) {
        if (changed_.wait_for(lock, interval, [this] { return stopped_; })) break;
        lock.unlock();
        conn_->SetWriteDeadline(Clock::now() + kWriteTimeout);
        const Error err = conn_->WriteFrame(ws::kPing, std::string_view());
        lock.lock();
        if (err) {
          // The reader notices the closed connection and ends the session.
          conn_->Close();
          break;
        }
      }
    });
  }

  Error Send(const control::Msg& msg) override {
    conn_->SetWriteDeadline(Clock::now() + kWriteTimeout);
    return conn_->WriteJSON(msg);
  }

  // Tells the node why, then closes in order: a close frame, a short wait
  // for the node's answer, and the end of the connection. Waiting keeps
  // unread data from turning the close into a reset that could destroy
  // the error message before the node has read it.
  void Refuse(const std::string& why) override {
    control::Msg error;
    error.type = std::string(control::kError);
    error.message = why;
    if (!Send(error)) {
      std::string payload = {static_cast<char>(kClosePolicy >> 8), static_cast<char>(kClosePolicy & 0xFF)};
      if (!conn_->WriteFrame(ws::kClose, payload)) {
        conn_->SetReadTimeout(kCloseWait);
        const Clock::time_point end = Clock::now() + kCloseWait;
        while (Clock::now() < end) {
          auto frame = conn_->ReadFrame();
          if (!frame.ok() || frame->opcode == ws::kClose) break;
        }
      }
    }
    conn_->Close();
  }

  void Close() override { conn_->Close(); }

  bool Answers(Clock::duration wait) override {
    const uint64_t seen = signs_->heard();
    conn_->SetWriteDeadline(Clock::now() + wait);
    if (conn_->WriteFrame(ws::kPing, std::string_view())) return false;
    return signs_->AwaitBeyond(seen, wait);
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (pinger_.joinable() && pinger_.get_id() != std::this_thread::get_id()) pinger_.join();
    conn_->Close();
  }

 private:
  std::unique_ptr<ws::Conn> conn_;
  std::shared_ptr<LifeSigns> signs_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread pinger_;
};

Result<std::unique_ptr<Hub>> Hub::Create(Options options) {
  Registry::Options registry_options;
  registry_options.state_path = options.state_path;
  registry_options.max_nodes = options.max_nodes;
  registry_options.save_delay = options.save_delay;
  LV_ASSIGN_OR_RETURN(std::unique_ptr<Registry> registry, Registry::Load(std::move(registry_options)));
  http::Server::Options server_options;
  server_options.max_connections = options.max_connections;
  server_options.max_connections_per_address = options.max_connections_per_address;
  server_options.head_timeout = options.head_timeout;
  auto server = http::Server::Listen(options.http_address, server_options);
  if (!server.ok()) return Errorf("HTTP 埠 %s 開不了：%w", options.http_address, server.error());
  std::optional<net::UdpSocket> discovery;
  if (!options.discovery_address.empty()) {
    auto socket = net::UdpSocket::Bind(options.discovery_address);
    if (!socket.ok()) return Errorf("探索埠 %s 開不了：%w", options.discovery_address, socket.error());
    discovery = std::move(socket).value();
  }
  return std::unique_ptr<Hub>(
      new Hub(std::move(options), std::move(server).value(), std::move(discovery), std::move(registry)));
}

Hub::Hub(Options options, std::unique_ptr<http::Server> server, std::optional<net::UdpSocket> discovery,
         std::unique_ptr<Registry> registry)
    : options_(std::move(options)),
      server_(std::move(server)),
      discovery_(std::move(discovery)),
      registry_(std::move(registry)) {
  name_ = BoundText(options_.name.empty() ? HostLabel() : options_.name, kMaxHubNameBytes);
  advertised_ = Advertised(options_.advertise, server_->LocalEndpoint().port);
  rules_.token = options_.token;
  rules_.heartbeat = options_.heartbeat;
  rules_.burst = options_.message_burst;
  rules_.per_second = options_.messages_per_second;
  rules_.takeover_wait = options_.takeover_wait;
  Route();
}

Hub::~Hub() {
  server_->Close();
  if (discovery_) discovery_->Close();
}

net::Endpoint Hub::DiscoveryEndpoint() const { return discovery_ ? discovery_->LocalEndpoint() : net::Endpoint{}; }

void Hub::Route() {
  server_->Handle("/", {"GET"}, [](const http::ServerRequest&) {
    http::Reply reply;
    reply.headers.Set("Content-Type", "text/html; charset=utf-8");
    reply.body = std::string(ConsolePage());
    return NoStore(std::move(reply));
  });
  server_->Handle("/api/info", {"GET"}, [this](const http::ServerRequest&) { return Info(); });
  server_->Handle("/api/state", {"GET"}, [this](const http::ServerRequest&) { return State(); });
  server_->HandlePrefix("/api/nodes/", {"GET"},
                        [this](const http::ServerRequest& request) { return NodeOnline(request); });
  server_->Handle("/ctl", {"GET"}, [this](const http::ServerRequest& request) { return ControlChannel(request); });
}

http::Reply Hub::Info() const {
  const Json info = {{"version", kVersion},
                     {"hubName", name_},
                     {"hubAddr", advertised_},
                     {"hubOS", sys::OsName()},
                     {"hubArch", sys::ArchName()}};
  return NoStore(http::JsonReply(info.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

http::Reply Hub::NodeOnline(const http::ServerRequest& request) const {
  // "/api/nodes/" + one escaped path segment + "/online"
  const std::string_view rest = std::string_view(request.path).substr(std::string_view("/api/nodes/").size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/online") return http::ErrorReply(404);
  const auto id = http::PathUnescape(rest.substr(0, slash));
  if (!id || id->empty()) return http::ErrorReply(404);
  const auto online = registry_->Online(*id);
  if (!online) return NoStore(http::JsonReply(R"({"error":"unknown node"})", 404));
  return NoStore(http::JsonReply(Json{{"online", *online}}.dump()));
}

http::Reply Hub::State() const {
  return NoStore(http::JsonReply(registry_->Snapshot().dump(-1, ' ', false, Json::error_handler_t::replace)));
}

http::Reply Hub::ControlChannel(const http::ServerRequest& request) {
  if (Error err = ws::CheckUpgradeRequest(request)) {
    http::Reply reply = http::ErrorReply(Is(err, ws::kErrWrongVersion) ? 426 : 400);
    if (Is(err, ws::kErrWrongVersion)) reply.headers.Set("Sec-WebSocket-Version", "13");
    return reply;
  }
  http::Reply reply;
  reply.takeover = [this, request](const Context& ctx, net::TcpStream stream, std::string buffered) {
    ServeSession(ctx, request, std::move(stream), std::move(buffered));
  };
  return reply;
}

void Hub::ServeSession(const Context& ctx, const http::Request& request, net::TcpStream stream, std::string buffered) {
  const net::Endpoint remote = stream.RemoteEndpoint();
  auto signs = std::make_shared<LifeSigns>();
  auto accepted = ws::AcceptUpgrade(request, std::make_unique<WatchedTransport>(std::move(stream), signs), buffered,
                                    kMaxMessageBytes);
  if (!accepted.ok()) return;
  auto link = std::make_shared<Link>(std::move(accepted).value(), std::move(signs));
  CancelRegistration close_on_shutdown = ctx.OnCancel([&link] { link->Close(); });
  link->conn().SetReadTimeout(options_.read_timeout);
  link->StartPinger(options_.heartbeat);

  // Pings and stray messages refresh the read timeout, so a connection
  // that never greets is bounded by a deadline of its own.
  std::atomic<bool> greeted{false};
  CancelSource greeting_time(ctx, options_.greeting_timeout);
  CancelRegistration close_ungreeted = greeting_time.context().OnCancel([&] {
    if (!greeted) link->Close();
  });

  SessionHandler handler(*registry_, sessions_, rules_, link, remote);
  Error ended;
  while (true) {
    auto message = link->conn().ReadMessage();
    if (!message.ok()) {
      ended = message.error();
      break;
    }
    if (!handler.Handle(message->type == ws::kText, message->payload)) break;
    if (!greeted && !handler.NodeId().empty()) greeted = true;
  }
  close_ungreeted.Reset();
  handler.End(ended);
  close_on_shutdown.Reset();
  link->Stop();
}

void Hub::AnswerDiscovery() {
  std::array<uint8_t, 2048> buffer;
  const uint16_t port = server_->LocalEndpoint().port;
  while (true) {
    auto got = discovery_->ReceiveFrom(buffer);
    if (!got.ok()) {
      if (Is(got.error(), net::kErrClosed)) return;
      // A reset from an earlier reply's unreachable port and the like:
      // the socket itself is still good.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (got->truncated) continue;
    const auto reply = DiscoveryReply({reinterpret_cast<const char*>(buffer.data()), got->size}, name_, port);
    if (!reply) continue;
    (void)discovery_->SendTo({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()}, got->from);
  }
}

Error Hub::Run(const Context& ctx) {
  CancelSource stop(ctx);
  Error serve_error;
  std::thread serving([&] {
    serve_error = server_->Serve();
    stop.Cancel();
  });
  std::thread answering;
  if (discovery_) answering = std::thread([this] { AnswerDiscovery(); });
  log::Printf("lumenvale-hub %s：HTTP %s，對節點公告 %s，名稱 %s", kVersion, server_->LocalEndpoint().ToString(),
              Printable(advertised_), Printable(name_));

  stop.context().Wait();
  server_->Close();
  if (discovery_) discovery_->Close();
  serving.join();
  if (answering.joinable()) answering.join();
  // Sessions have ended by now: whatever they changed is written before
  // Run returns.
  if (Error err = registry_->Flush()) log::Printf("寫不了狀態檔：%v", err);
  return serve_error;
}

}  // namespace lv::hub
