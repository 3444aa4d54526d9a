#include "hub/hub.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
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
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxNameBytes = 256;
// WebSocket close code "policy violation".
constexpr uint16_t kClosePolicy = 1008;

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// What is wrong with a greeting, or "" when nothing is.
std::string CheckHello(const control::Msg& hello) {
  if (hello.ID.empty()) return "hello 缺少 id";
  if (hello.ID.size() > kMaxIdBytes || HasControlCharacter(hello.ID)) return "id 太長或含有控制字元";
  if (hello.Name.size() > kMaxNameBytes || HasControlCharacter(hello.Name)) return "name 太長或含有控制字元";
  return "";
}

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
  const Json reply = {{"tag", kDiscoverTag}, {"name", name}, {"version", kVersion}, {"port", http_port}};
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One node's control connection and the pings that keep it alive.
class Hub::Session {
 public:
  explicit Session(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}
  ~Session() { Stop(); }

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

  Error Send(const control::Msg& msg) {
    conn_->SetWriteDeadline(Clock::now() + kWriteTimeout);
    return conn_->WriteJSON(msg);
  }

  // Tells the node why, then closes in order: a close frame, a short wait
  // for the node's answer, and the end of the connection. Waiting keeps
  // unread data from turning the close into a reset that could destroy
  // the error message before the node has read it.
  void Refuse(const std::string& why) {
    control::Msg error;
    error.Type = std::string(control::kError);
    error.Message = why;
    if (!Send(error)) {
      std::string payload = {static_cast<char>(kClosePolicy >> 8), static_cast<char>(kClosePolicy & 0xFF)};
      if (!conn_->WriteFrame(ws::kClose, payload)) {
        conn_->SetReadTimeout(kCloseWait);
        while (true) {
          auto frame = conn_->ReadFrame();
          if (!frame.ok() || frame->opcode == ws::kClose) break;
        }
      }
    }
    conn_->Close();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (pinger_.joinable()) pinger_.join();
    conn_->Close();
  }

 private:
  std::unique_ptr<ws::Conn> conn_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::thread pinger_;
};

Result<std::unique_ptr<Hub>> Hub::Create(Options options) {
  LV_ASSIGN_OR_RETURN(std::unique_ptr<Registry> registry, Registry::Load(options.state_path));
  http::Server::Options server_options;
  server_options.max_connections = options.max_connections;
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
  name_ = options_.name.empty() ? HostLabel() : options_.name;
  advertised_ = Advertised(options_.advertise, server_->LocalEndpoint().port);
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
    http::Reply reply = http::ErrorReply(Is(err, ws::ErrWrongVersion) ? 426 : 400);
    if (Is(err, ws::ErrWrongVersion)) reply.headers.Set("Sec-WebSocket-Version", "13");
    return reply;
  }
  http::Reply reply;
  reply.takeover = [this, request](const Context& ctx, net::TcpStream stream, std::string buffered) {
    ServeSession(ctx, request, std::move(stream), std::move(buffered));
  };
  return reply;
}

void Hub::ServeSession(const Context& ctx, const http::Request& request, net::TcpStream stream,
                       std::string buffered) {
  const std::string remote = stream.RemoteEndpoint().ToString();
  auto accepted = ws::AcceptUpgrade(request, std::make_unique<ws::TcpTransport>(std::move(stream)), buffered);
  if (!accepted.ok()) return;
  Session session(std::move(accepted).value());
  CancelRegistration close_on_shutdown = ctx.OnCancel([&session] { session.conn().Close(); });
  session.conn().SetReadTimeout(options_.read_timeout);
  session.StartPinger(options_.heartbeat);

  std::string node_id;
  uint64_t number = 0;
  Error ended;
  while (true) {
    auto message = session.conn().ReadMessage();
    if (!message.ok()) {
      ended = message.error();
      break;
    }
    auto error_reply = [&](std::string why) {
      control::Msg error;
      error.Type = std::string(control::kError);
      error.Message = std::move(why);
      (void)session.Send(error);
    };
    if (message->type != ws::kText) {
      error_reply("只接受 JSON 文字訊息");
      continue;
    }
    auto msg = control::Decode(message->payload);
    if (!msg.ok()) {
      error_reply(Sprintf("訊息格式錯誤：%v", msg.error()));
      continue;
    }

    if (number == 0) {
      if (msg->Type != control::kHello) {
        session.Refuse("第一則訊息必須是 hello");
        break;
      }
      if (std::string why = CheckHello(*msg); !why.empty()) {
        log::Printf("拒絕 %s 的 hello：%s", remote, why);
        session.Refuse(why);
        break;
      }
      // The token is checked only when the hub has one.
      if (!options_.token.empty() && !SameSecret(msg->Token, options_.token)) {
        log::Printf("拒絕節點 %s（來自 %s）：token 不符", msg->ID, remote);
        session.Refuse("token 不符，拒絕註冊");
        break;
      }
      const Registry::Registration registration = registry_->Register(*msg);
      number = registration.session;
      node_id = msg->ID;
      {
        std::lock_guard lock(sessions_mu_);
        sessions_[number] = &session;
      }
      // A node that reconnects before its old connection has died keeps
      // only the new one.
      if (registration.replaced_session != 0) CloseSession(registration.replaced_session);
      log::Printf("節點 %s（%s）上線，來自 %s，版本 %s", node_id, msg->Name, remote, msg->Version);
      control::Msg welcome;
      welcome.Type = std::string(control::kWelcome);
      welcome.HubVersion = std::string(kVersion);
      welcome.HeartbeatSec = options_.heartbeat.count();
      if (session.Send(welcome)) break;
      continue;
    }

    if (msg->Type == control::kStatus) {
      registry_->UpdateStatus(node_id, number, *msg);
    } else if (msg->Type == control::kHello) {
      if (msg->ID != node_id) {
        error_reply("同一條連線不能換節點 id");
      } else if (msg->Status) {
        control::Msg status;
        status.Status = msg->Status;
        registry_->UpdateStatus(node_id, number, status);
      }
    } else {
      error_reply(Sprintf("不認得的訊息類型 %q", msg->Type));
    }
  }

  if (number != 0) {
    {
      std::lock_guard lock(sessions_mu_);
      sessions_.erase(number);
    }
    registry_->EndSession(node_id, number);
    log::Printf("節點 %s 離線（%v）", node_id, ended ? ended : NewError("連線結束"));
  }
  close_on_shutdown.Reset();
  session.Stop();
}

void Hub::CloseSession(uint64_t session) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(session);
  if (it != sessions_.end()) it->second->conn().Close();
}

void Hub::AnswerDiscovery() {
  std::array<uint8_t, 2048> buffer;
  const uint16_t port = server_->LocalEndpoint().port;
  while (true) {
    auto got = discovery_->ReceiveFrom(buffer);
    if (!got.ok()) {
      if (Is(got.error(), net::ErrClosed)) return;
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
              advertised_, name_);

  stop.context().Wait();
  server_->Close();
  if (discovery_) discovery_->Close();
  serving.join();
  if (answering.joinable()) answering.join();
  if (Error err = registry_->Save()) log::Printf("寫不了狀態檔：%v", err);
  return serve_error;
}

}  // namespace lv::hub
