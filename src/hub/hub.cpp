/*
 * Runs the hub: one HTTP server carries the console pages, the JSON API, event streams, browser
 * media and the nodes' WebSocket control channel, and an optional UDP socket answers discovery.
 * Create loads the registry and opens the sockets, the constructor wires the parts together, and
 * Run serves until its context ends. RefuseForeign screens requests by Host and Origin, and
 * RefuseChange then guards edits of routes and the roster. Registry and route changes meet in one
 * ChangeSignal that wakes the event streams. For each node ServeSession reads on one thread while
 * its Link writes queued messages and pings on another.
 */
#include "hub/hub.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "control/msg.h"
#include "hub/browser_stream.h"
#include "hub/page.h"
#include "platform/netif.h"
#include "platform/sys.h"
#include "ws/conn.h"

namespace lv::hub {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Set anew before each message and each regular ping, so it bounds one write to a node and not a
// whole queue.
constexpr auto kWriteTimeout = 10s;
// How long a refused node gets to answer our close before the connection
// is cut.
constexpr auto kCloseWait = 2s;
// A node's largest message (a status with all its inputs and displays) is
// a few kilobytes.
constexpr int64_t kMaxMessageBytes = 64 * 1024;
// WebSocket close code "policy violation".
constexpr uint16_t kClosePolicy = 1008;
// Assignments waiting for one node; a node that lets more pile up is not
// reading and is disconnected.
constexpr size_t kMaxQueuedMessages = 256;
// An event stream that cannot take a line within this time is closed.
constexpr auto kEventWriteTimeout = 5s;
// Changes that come close together are told in one event.
constexpr auto kEventGap = 200ms;

// Compares prefixes of 8, 12 and 16 bits. The middle one is 172 * 16 + 1 = 2753, which covers
// second bytes 16 to 31; 172.32 gives 2754 and falls outside. Expects IPv4: the caller has skipped
// IPv6 addresses.
bool IsPrivate(const net::IpAddress& ip) {
  const uint32_t v = ip.V4Value();
  return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168);
}

// The address to offer nodes when none is configured: a LAN address of
// this machine, 192.168.x.x first, then other private ones.
std::string PickLanAddress() {
  auto interfaces = net::ListInterfaces();
  // With no list of interfaces the hub offers loopback, which only nodes on this computer can
  // reach.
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
  // Preference beats listing order: if a public address is listed first, then a 10.x one, then a
  // 192.168.x one, the last is picked.
  for (const auto& pick : {first_home, first_private, first}) {
    if (pick) return pick->ToString();
  }
  return "127.0.0.1";
}

// With port 39100, an empty setting becomes the picked LAN address and that port, "hub" becomes
// "hub:39100", and "hub:8080" stays as it is, even though the hub itself listens elsewhere.
std::string Advertised(const std::string& configured, uint16_t port) {
  const std::string port_text = std::to_string(port);
  if (configured.empty()) return net::JoinHostPort(PickLanAddress(), port_text);
  if (net::SplitHostPort(configured).ok()) return configured;
  std::string host = configured;
  // An IPv6 address in brackets but without a port is unwrapped first, as JoinHostPort gets the
  // bare host in the other cases too.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, port_text);
}

std::string HostLabel() {
  auto host = sys::HostName();
  if (!host.ok() || host->empty()) return "lumenvale-hub";
  std::string name = *host;
  // The length test keeps a name that is nothing but ".local" from becoming empty: "lab.local"
  // gives "lab".
  if (name.size() > 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

http::Reply NoStore(http::Reply reply) {
  reply.headers.Set("Cache-Control", "no-store");
  return reply;
}

// Invalid UTF-8 is replaced in the output. The library's default is to throw, so one badly encoded
// name would cost the whole answer.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

http::Reply JsonAnswer(const Json& value, int status = 200) { return NoStore(http::JsonReply(Dump(value), status)); }

http::Reply ErrorAnswer(int status, const std::string& message) { return JsonAnswer(Json{{"error", message}}, status); }

// The host part of the advertised "host:port", where nodes reach the
// media ports too.
std::string AdvertisedHost(const std::string& advertised) {
  auto split = net::SplitHostPort(advertised);
  return split.ok() ? split->first : advertised;
}

// A refusal as plain text, for requests that are not the page's own.
http::Reply PlainRefusal(int status, std::string_view message) {
  http::Reply reply = http::ErrorReply(status);
  reply.body = std::string(message) + "\n";
  return NoStore(std::move(reply));
}

// {"password": "..."} and nothing much more.
constexpr size_t kMaxLoginBodyBytes = 4096;

// The names of this computer a Host may give: its host name as the system
// has it, its first label, with ".local" (mDNS), the advertised host and
// whatever the administrator listed.
std::vector<std::string> OwnNames(const std::string& advertised_host, const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  // Brings each name to the form OwnHosts asks for, lower case and without a trailing dot, and
  // skips duplicates. IP addresses are left out because Host addresses are compared through
  // OwnHosts::addresses.
  auto add = [&](std::string_view name) {
    std::string lower = ToLowerAscii(TrimSpace(name));
    if (lower.ends_with('.')) lower.pop_back();
    if (!lower.empty() && !net::IpAddress::Parse(lower) &&
        std::find(names.begin(), names.end(), lower) == names.end()) {
      names.push_back(std::move(lower));
    }
  };
  // A computer called "Lab-PC.school.lan" gives "lab-pc.school.lan", "lab-pc" and "lab-pc.local".
  if (auto host = sys::HostName(); host.ok()) {
    add(*host);
    const std::string first = host->substr(0, host->find('.'));
    add(first);
    add(first + ".local");
  }
  add(advertised_host);
  for (const std::string& name : extra) add(name);
  return names;
}

// The interfaces are listed anew for each remote address that is not loopback, so an address the
// computer has just gained or lost counts at once. If the listing fails, only loopback is this
// computer.
bool IsThisComputer(const net::IpAddress& remote) {
  if (remote.IsLoopback()) return true;
  std::vector<net::IpAddress> own;
  if (auto interfaces = net::ListInterfaces(); interfaces.ok()) {
    for (const net::Interface& interface : *interfaces) {
      for (const net::InterfaceAddress& address : interface.addresses) own.push_back(address.ip);
    }
  }
  return IsOwnAddress(remote, own);
}

}  // namespace

std::optional<std::string> DiscoveryReply(std::string_view request, std::string_view name, uint16_t http_port) {
  // Only the exact request is answered; any other datagram gets silence, not an error.
  if (request != kDiscoverRequest) return std::nullopt;
  // Escapes can make the text longer than the name: cut until it fits.
  std::string kept = BoundText(name, kMaxHubNameBytes);
  while (true) {
    const Json reply = {{"tag", kDiscoverTag}, {"name", kept}, {"version", kVersion}, {"port", http_port}};
    std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= kMaxDiscoveryReply || kept.empty()) return text;
    // Halving reaches the empty name in a few rounds (40 bytes, 20, 10, 5, 2, 1, 0), and the empty
    // name is returned whatever the length of the text, so the loop ends.
    kept = BoundText(kept, kept.size() / 2);
  }
}

bool IsOwnAddress(const net::IpAddress& remote, const std::vector<net::IpAddress>& own) {
  // Both sides pass through PlainIp and are parsed again, so that they are compared in the same
  // form.
  const auto plain = net::IpAddress::Parse(PlainIp(remote));
  if (!plain) return false;
  if (plain->IsLoopback()) return true;
  // Tested before the list, so that an unspecified entry among the computer's addresses cannot
  // match an unspecified remote.
  if (plain->IsUnspecified()) return false;
  return std::any_of(own.begin(), own.end(), [&](const net::IpAddress& ip) {
    const auto mine = net::IpAddress::Parse(PlainIp(ip));
    return mine && *mine == *plain;
  });
}

// The order of the tests is the rule: a local caller needs no password, and without a configured
// password other computers are turned away whatever they send. RefuseChange relies on the
// difference between kNeedPassword and kWrongPassword, because only a password that was really
// given counts as a guess.
ChangeAccess DecideChangeAccess(bool local, std::string_view password, std::optional<std::string_view> authorization) {
  if (local) return ChangeAccess::kAllowed;
  if (password.empty()) return ChangeAccess::kLocalOnly;
  std::string_view given;
  if (authorization) {
    const std::string_view value = TrimSpace(*authorization);
    constexpr std::string_view kScheme = "Bearer";
    // The scheme is matched in any case but must be followed by a space or tab: "bearer  abc"
    // gives "abc", while "Bearerabc" counts as no password.
    if (value.size() > kScheme.size() && EqualFoldAscii(value.substr(0, kScheme.size()), kScheme) &&
        (value[kScheme.size()] == ' ' || value[kScheme.size()] == '\t')) {
      given = TrimSpace(value.substr(kScheme.size()));
    }
  }
  if (given.empty()) return ChangeAccess::kNeedPassword;
  return SameSecret(given, password) ? ChangeAccess::kAllowed : ChangeAccess::kWrongPassword;
}

// A growing count instead of a flag lets several event streams wait on one signal: each compares
// it with the value it saw last, and none uses up a change another has yet to see.
void ChangeSignal::Notify() {
  std::lock_guard lock(mu_);
  count_++;
  cv_.notify_all();
}

uint64_t ChangeSignal::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Returns at once if the count is already past `seen`. A result equal to `seen` means that the
// time ran out or the context ended, so the caller has to check the context itself.
uint64_t ChangeSignal::Await(uint64_t seen, Clock::duration wait, const Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return count_ > seen || ctx.Done(); });
  return count_;
}

// Leaves the count alone, so waiters whose own context is still running test their condition and
// go back to waiting.
void ChangeSignal::Wake() {
  // Under the lock, so that a waiter between its check of the context and
  // its wait cannot miss it.
  std::lock_guard lock(mu_);
  cv_.notify_all();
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
  // Compares against a count taken earlier, so bytes that came between that reading and this call
  // are not missed: the condition is then true before any waiting.
  bool AwaitBeyond(uint64_t seen, Clock::duration wait) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, wait, [&] { return heard_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t heard_ = 0;
};

// Sits below the WebSocket layer and counts bytes as they come off the socket, which is why a pong
// that the layer above keeps to itself still shows. Everything but Read is passed straight on.
class WatchedTransport final : public ws::Transport {
 public:
  WatchedTransport(net::TcpStream stream, std::shared_ptr<LifeSigns> signs)
      : inner_(std::move(stream)), signs_(std::move(signs)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto got = inner_.Read(out);
    // An error or the end of the stream is no sign of life, so neither counts.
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
  // The writing thread uses this object's members, and destroying a std::thread that is still
  // joinable ends the program, so it has to be stopped first.
  ~Link() override { Stop(); }

  ws::Conn& conn() { return *conn_; }

  // One thread writes what is queued for the node, and a ping every
  // interval.
  void StartPinger(Clock::duration interval) {
    pinger_ = std::thread([this, interval] {
      std::unique_lock lock(mu_);
      Clock::time_point next_ping = Clock::now() + interval;
      while (!stopped_) {
        // Wakes for a stop, for queued messages or when the ping is due, whichever comes first.
        changed_.wait_until(lock, next_ping, [this] { return stopped_ || !outbox_.empty(); });
        if (stopped_) break;
        std::deque<control::Msg> queued;
        // Takes the whole queue at once so that the writes below run without the lock; otherwise a
        // slow node would block whoever calls Post.
        queued.swap(outbox_);
        lock.unlock();
        Error err;
        // Nothing queued after a wake-up means that the ping is due. A ping that falls due while
        // messages are being written is not lost: next_ping then lies in the past, and the next
        // round that finds the queue empty sends it.
        if (queued.empty()) {
          conn_->SetWriteDeadline(Clock::now() + kWriteTimeout);
          err = conn_->WriteFrame(ws::kPing, std::string_view());
          next_ping = Clock::now() + interval;
        }
        for (const control::Msg& msg : queued) {
          // The first failed write abandons the rest of the batch, since the connection is closed
          // right after.
          if ((err = Send(msg))) break;
        }
        // Taken back before the next look at stopped_ and the queue, which other threads change.
        lock.lock();
        if (err) {
          // The reader notices the closed connection and ends the session.
          conn_->Close();
          break;
        }
      }
    });
  }

  // Only queues the message, so the caller does not wait for the network. After Stop the message
  // is dropped without a word.
  void Post(const control::Msg& msg) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // The message that finds 256 waiting is dropped along with the queue, and closing the
    // connection makes the session's reader end it.
    if (outbox_.size() >= kMaxQueuedMessages) {
      outbox_.clear();
      conn_->Close();
      return;
    }
    outbox_.push_back(msg);
    changed_.notify_all();
  }

  // Writes on the caller's own thread, so a message sent this way can overtake those still waiting
  // in the outbox.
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
    // If even the error message cannot be written, the close handshake is skipped and the
    // connection cut at once.
    if (!Send(error)) {
      // The close code goes first in the payload, high byte first: 1008 is 0x03F0, sent as 0x03
      // and 0xF0.
      std::string payload = {static_cast<char>(kClosePolicy >> 8), static_cast<char>(kClosePolicy & 0xFF)};
      if (!conn_->WriteFrame(ws::kClose, payload)) {
        conn_->SetReadTimeout(kCloseWait);
        // The read timeout alone limits silence; this deadline also limits a node that keeps
        // sending frames but no close.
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
    // Read before the ping is written, so that even a very quick answer lies beyond it. Bytes
    // already on their way count as well, as they too show a living node.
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
    // A thread cannot join itself, hence the check of the id. A second call, such as the
    // destructor's after ServeSession's, finds nothing left to join. The connection is closed only
    // after the join, so a write under way ends by itself or at its deadline.
    if (pinger_.joinable() && pinger_.get_id() != std::this_thread::get_id()) pinger_.join();
    conn_->Close();
  }

 private:
  std::unique_ptr<ws::Conn> conn_;
  std::shared_ptr<LifeSigns> signs_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::deque<control::Msg> outbox_;
  std::thread pinger_;
};

Result<std::unique_ptr<Hub>> Hub::Create(Options options, std::unique_ptr<MediaPlane> media) {
  // Shared because the registry's callback needs it before there is a Hub, and the Hub and the
  // route table use the same one afterwards.
  auto changes = std::make_shared<ChangeSignal>();
  Registry::Options registry_options;
  registry_options.state_path = options.state_path;
  registry_options.max_nodes = options.max_nodes;
  registry_options.save_delay = options.save_delay;
  registry_options.max_new_per_address = options.max_new_nodes_per_address;
  registry_options.new_burst = options.new_node_burst;
  registry_options.new_interval = options.new_node_interval;
  registry_options.changed = [changes] { changes->Notify(); };
  LV_ASSIGN_OR_RETURN(std::unique_ptr<Registry> registry, Registry::Load(std::move(registry_options)));
  http::Server::Options server_options;
  server_options.max_connections = options.max_connections;
  server_options.max_connections_per_address = options.max_connections_per_address;
  server_options.head_timeout = options.head_timeout;
  server_options.max_body_bytes = kMaxRouteBodyBytes;
  auto server = http::Server::Listen(options.http_address, server_options);
  // The ports are opened here and not in Run, so a port that is taken makes Create fail before
  // anything is served.
  if (!server.ok()) return Errorf("HTTP 埠 %s 開不了：%w", options.http_address, server.error());
  std::optional<net::UdpSocket> discovery;
  // An empty address leaves the socket unset, and Run then starts no discovery thread.
  if (!options.discovery_address.empty()) {
    auto socket = net::UdpSocket::Bind(options.discovery_address);
    if (!socket.ok()) return Errorf("探索埠 %s 開不了：%w", options.discovery_address, socket.error());
    discovery = std::move(socket).value();
  }
  return std::unique_ptr<Hub>(new Hub(std::move(options), std::move(server).value(), std::move(discovery),
                                      std::move(registry), std::move(media), std::move(changes)));
}

Hub::Hub(Options options, std::unique_ptr<http::Server> server, std::optional<net::UdpSocket> discovery,
         std::unique_ptr<Registry> registry, std::unique_ptr<MediaPlane> media, std::shared_ptr<ChangeSignal> changes)
    : options_(std::move(options)),
      server_(std::move(server)),
      discovery_(std::move(discovery)),
      changes_(std::move(changes)),
      registry_(std::move(registry)),
      media_(std::move(media)),
      throttle_(options_.login_throttle),
      console_sessions_(options_.console_sessions) {
  name_ = BoundText(options_.name.empty() ? HostLabel() : options_.name, kMaxHubNameBytes);
  // Uses the port the server really listens on, so a configured port of 0 is advertised as the
  // number the system chose.
  advertised_ = Advertised(options_.advertise, server_->LocalEndpoint().port);
  own_names_ = OwnNames(AdvertisedHost(advertised_), options_.host_names);
  rules_.token = options_.token;
  rules_.heartbeat = options_.heartbeat;
  rules_.burst = options_.message_burst;
  rules_.per_second = options_.messages_per_second;
  rules_.takeover_wait = options_.takeover_wait;
  rules_.classroom_key = options_.classroom_key;
  // The table works on this hub's registry, sessions and media plane by reference or plain
  // pointer, so those have to outlive it.
  routes_ = std::make_unique<RouteTable>(*registry_, sessions_, media_.get(), AdvertisedHost(advertised_),
                                         [changes = changes_] { changes->Notify(); });
  // Done before Run serves anyone, so that a node that registers finds the saved routes in place.
  routes_->Restore();
  // Each session's handler is given these rules, and the two hooks are how a node's greeting and
  // leaving reach the route table.
  rules_.welcomed = [this](const std::string& id, const std::optional<control::Status>& status) {
    routes_->NodeGreeted(id, status);
  };
  rules_.left = [this](const std::string& id) { routes_->NodeLeft(id); };
  // Comes last, because the handlers work with the members set up above.
  Route();
}

// Run closes both before it returns; this covers a hub that was created but not run.
Hub::~Hub() {
  server_->Close();
  if (discovery_) discovery_->Close();
}

net::Endpoint Hub::DiscoveryEndpoint() const { return discovery_ ? discovery_->LocalEndpoint() : net::Endpoint{}; }

void Hub::Route() {
  server_->Screen([this](const http::ServerRequest& request) { return RefuseForeign(request); });
  for (const std::string& path : PagePaths()) {
    server_->Handle(path, {"GET"}, [](const http::ServerRequest& request) {
      // Looked up by path on each request, so one handler body serves the whole list of pages.
      const std::optional<Page> page = FindPage(request.path);
      if (!page) return http::ErrorReply(404);
      http::Reply reply;
      reply.headers.Set("Content-Type", std::string(page->content_type));
      reply.headers.Set("X-Content-Type-Options", "nosniff");
      reply.body = std::string(page->bytes);
      return NoStore(std::move(reply));
    });
  }
  server_->Handle("/api/info", {"GET"}, [this](const http::ServerRequest&) { return Info(); });
  server_->Handle("/api/state", {"GET"}, [this](const http::ServerRequest&) { return State(); });
  // Lets a page tell which nodes run on the computer it is shown on: those
  // whose control session comes from the page's address.
  server_->Handle("/api/whoami", {"GET"}, [this](const http::ServerRequest& request) {
    const std::string address = request.remote.ip.ToString();
    const Json roster = registry_->Snapshot();
    Json nodes = Json::array();
    for (const Json& node : roster["nodes"]) {
      const std::string id = node.value("id", "");
      const auto session = sessions_.Find(registry_->CurrentSession(id));
      // Compares the address without the port, since the page and the node come over different
      // connections. A node without a current session matches nothing.
      if (session && session->remote.ip.ToString() == address) nodes.push_back(id);
    }
    const Json answer = {{"address", address}, {"nodes", std::move(nodes)}};
    return NoStore(http::JsonReply(answer.dump(-1, ' ', false, Json::error_handler_t::replace)));
  });
  server_->HandlePrefix("/api/nodes/", {"GET", "DELETE"},
                        [this](const http::ServerRequest& request) { return NodeRequest(request); });
  server_->Handle("/ctl", {"GET"}, [this](const http::ServerRequest& request) { return ControlChannel(request); });
  server_->Handle("/api/routes", {"GET"}, [this](const http::ServerRequest&) { return JsonAnswer(routes_->List()); });
  server_->HandlePrefix("/api/routes/", {"GET", "PUT", "DELETE", "POST"},
                        [this](const http::ServerRequest& request) { return RouteRequest(request); });
  server_->Handle("/api/login", {"POST"}, [this](const http::ServerRequest& request) { return Login(request); });
  server_->Handle("/api/logout", {"POST"}, [this](const http::ServerRequest& request) { return Logout(request); });
  server_->Handle("/api/events", {"GET"}, [this](const http::ServerRequest&) { return Events(); });
  server_->HandlePrefix("/stream/", {"GET"}, [this](const http::ServerRequest& request) {
    const std::optional<std::string> route = StreamRouteId(request.path);
    // A hub without a media plane answers as if the path did not exist.
    if (!route || !media_) return http::ErrorReply(404);
    return BrowserStreamReply(*media_, *route, request);
  });
}

std::optional<http::Reply> Hub::RefuseForeign(const http::ServerRequest& request) const {
  const auto origin = request.headers.Get("Origin");
  const auto host = request.headers.Get("Host");
  // A browser always sends Origin on a WebSocket; the node's control
  // channel has none and may name the hub by any name that reaches it.
  const bool node_channel = request.path == "/ctl" && !origin;
  // HTTP/1.0 allows a request without Host; no browser sends one.
  if (host && !node_channel && !IsOwnHost(*host, CurrentOwnHosts())) {
    // Applies to reads as well, because a rebound name would otherwise let another site's page
    // read the roster.
    return PlainRefusal(403, "這個網址不是這台 Hub 的名稱或位址，拒絕服務。");
  }
  // Plain GET and HEAD pass with a foreign Origin since they change nothing here. A WebSocket
  // opening is a GET too, but browsers do not hold WebSockets to the same-origin policy, so it is
  // tested like a change.
  const bool changes = request.method != "GET" && request.method != "HEAD";
  const bool websocket = request.headers.HasToken("Upgrade", "websocket");
  if ((changes || websocket) && !IsSameOrigin(origin, host.value_or(""))) {
    return PlainRefusal(403, "這個要求來自其他網站的網頁，拒絕服務。");
  }
  return std::nullopt;
}

OwnHosts Hub::CurrentOwnHosts() const {
  constexpr auto kRelist = 5s;
  // Requests served at the same time share the cached list; the answer below is a copy that the
  // caller can use without the lock.
  std::lock_guard lock(own_mu_);
  const Clock::time_point now = Clock::now();
  if (!own_listed_ || now - *own_listed_ >= kRelist) {
    // Set before the listing and kept even if it fails, so a failure too is tried again only after
    // five seconds. Until then the names and the advertised address still count.
    own_listed_ = now;
    own_addresses_.clear();
    if (auto interfaces = net::ListInterfaces(); interfaces.ok()) {
      for (const net::Interface& interface : *interfaces) {
        for (const net::InterfaceAddress& address : interface.addresses) own_addresses_.push_back(address.ip);
      }
    }
    // The advertised address need not belong to an interface of this computer, for instance behind
    // a router that forwards the port, yet it is the one nodes and people are told.
    if (auto advertised = net::IpAddress::Parse(AdvertisedHost(advertised_))) own_addresses_.push_back(*advertised);
  }
  return OwnHosts{own_names_, own_addresses_};
}

std::optional<http::Reply> Hub::ThrottleTurn(const http::ServerRequest& request, std::string* slot) {
  // When nullopt is returned the caller holds the turn and has to finish it with Failed or
  // Succeeded on `slot`; until then other attempts on the same record are held back.
  const LoginThrottle::Turn turn = throttle_.Take(net::AddressKey(request.remote.ip));
  *slot = turn.slot;
  if (turn.wait <= Clock::duration::zero()) return std::nullopt;
  // Rounded up, so that a client that waits as told does not come back too early: 1.2 seconds is
  // told as 2.
  const int64_t seconds = std::chrono::ceil<std::chrono::seconds>(turn.wait).count();
  http::Reply reply = ErrorAnswer(429, Sprintf("密碼錯誤太多次，請 %d 秒後再試", seconds));
  reply.headers.Set("Retry-After", std::to_string(seconds));
  return reply;
}

void Hub::NotePasswordFailure(const http::ServerRequest& request, const std::string& slot) {
  // Ends the turn taken in ThrottleTurn and lengthens the next delay. The log gets the address and
  // the count, not the password.
  const uint64_t failures = throttle_.Failed(slot);
  log::Printf("主控台密碼錯誤：來自 %s，連續第 %d 次", request.remote.ip.ToString(), failures);
}

bool Hub::HasConsoleSession(const http::ServerRequest& request) const {
  const std::vector<std::string_view> tokens = CookieValues(request.headers.Values("Cookie"), kSessionCookie);
  // A browser may send several cookies of the same name; one valid token is enough.
  return std::any_of(tokens.begin(), tokens.end(),
                     [&](std::string_view token) { return console_sessions_.Valid(token); });
}

// Returns the refusal to send, or nullopt when the change may go ahead. Callers ask before they
// touch a route or a node.
std::optional<http::Reply> Hub::RefuseChange(const http::ServerRequest& request) {
  const bool local = options_.is_local ? options_.is_local(request.remote.ip) : IsThisComputer(request.remote.ip);
  if (local) return std::nullopt;
  if (options_.console_password.empty()) return ErrorAnswer(403, "只有 Hub 這台電腦可以變更廣播");
  // Tested before the throttle, so that a page already logged in is not held up by wrong guesses
  // from its address.
  if (HasConsoleSession(request)) return std::nullopt;
  const auto authorization = request.headers.Get("Authorization");
  const auto given = authorization ? std::optional<std::string_view>(*authorization) : std::nullopt;
  // Only compares. Nothing acts on the result until a turn has been granted, so during a delay a
  // right password gets the same 429 as a wrong one.
  ChangeAccess access = DecideChangeAccess(false, options_.console_password, given);
  std::string slot;
  // A request without a password takes no turn and leaves the record as it was.
  if (access != ChangeAccess::kNeedPassword) {
    // A script's password is slowed like the login page's.
    if (auto wait = ThrottleTurn(request, &slot)) return wait;
    if (access == ChangeAccess::kAllowed) {
      throttle_.Succeeded(slot);
      return std::nullopt;
    }
    NotePasswordFailure(request, slot);
  }
  switch (access) {
    case ChangeAccess::kAllowed: return std::nullopt;
    case ChangeAccess::kNeedPassword: {
      // The needPassword field sets this refusal apart from the 403 answers, which asking for a
      // password would not cure.
      http::Reply reply = JsonAnswer(Json{{"error", "從其他電腦變更廣播需要主控台密碼"}, {"needPassword", true}}, 401);
      reply.headers.Set("WWW-Authenticate", "Bearer");
      return reply;
    }
    case ChangeAccess::kWrongPassword: return ErrorAnswer(403, "主控台密碼不對");
    case ChangeAccess::kLocalOnly: break;
  }
  return ErrorAnswer(403, "只有 Hub 這台電腦可以變更廣播");
}

http::Reply Hub::Login(const http::ServerRequest& request) {
  if (options_.console_password.empty())
    return ErrorAnswer(403, "這台 Hub 沒有設定主控台密碼，只有 Hub 這台電腦可以變更廣播");
  auto body = ParseOrderedJson(request.body, {.max_bytes = kMaxLoginBodyBytes});
  // The order matters: the value exists only if parsing succeeded, and looking up a key needs an
  // object.
  if (!body.ok() || !body->is_object() || !body->contains("password") || !(*body)["password"].is_string()) {
    return ErrorAnswer(400, "登入要求的格式不對");
  }
  std::string slot;
  // Taken only once the body is known to be good, because the 400 above would otherwise leave the
  // turn open and block the next attempt.
  if (auto wait = ThrottleTurn(request, &slot)) return std::move(*wait);
  if (!SameSecret((*body)["password"].get_ref<const std::string&>(), options_.console_password)) {
    NotePasswordFailure(request, slot);
    return ErrorAnswer(403, "主控台密碼不對");
  }
  // Comes before the session is made, so that a failure in Create does not leave the turn open.
  throttle_.Succeeded(slot);
  auto token = console_sessions_.Create();
  if (!token.ok()) {
    log::Printf("主控台登入失敗：%v", token.error());
    return ErrorAnswer(500, "Hub 無法建立登入，請再試一次");
  }
  // The cookie lasts as long as the session it names: twelve hours become a Max-Age of 43200.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(console_sessions_.lifetime()).count();
  http::Reply reply = JsonAnswer(Json{{"loggedIn", true}});
  // HttpOnly hides the token from scripts, and SameSite=Strict keeps the browser from sending it
  // with requests that other sites start.
  reply.headers.Set("Set-Cookie",
                    Sprintf("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Strict", kSessionCookie, *token, seconds));
  return reply;
}

http::Reply Hub::Logout(const http::ServerRequest& request) {
  // Ends the session of each token sent, not only the first. Without a cookie the answer is the
  // same, so logging out twice does no harm.
  for (std::string_view token : CookieValues(request.headers.Values("Cookie"), kSessionCookie)) {
    console_sessions_.End(token);
  }
  http::Reply reply = JsonAnswer(Json{{"loggedIn", false}});
  // Max-Age=0 makes the browser drop the cookie. The name and Path have to match those set in
  // Login, or the browser would treat it as a different cookie.
  reply.headers.Set("Set-Cookie", Sprintf("%s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kSessionCookie));
  return reply;
}

http::Reply Hub::RouteRequest(const http::ServerRequest& request) {
  // "/api/routes/" + one escaped path segment
  const std::string_view rest = std::string_view(request.path).substr(std::string_view("/api/routes/").size());
  if (request.method == "POST") {
    // The ticket request is the only POST under this path, and it goes its own way because viewers
    // who may not change anything can ask for one too.
    return rest.ends_with("/ticket") ? ViewerTicket(request, rest) : http::ErrorReply(405);
  }
  // The slash is looked for before unescaping, so "a%2Fb" is the single id "a/b" while "a/b" is no
  // route.
  const auto id = rest.find('/') == std::string_view::npos ? http::PathUnescape(rest) : std::nullopt;
  if (!id || id->empty()) return ErrorAnswer(404, kErrUnknownRoute.message());
  if (request.method == "GET" || request.method == "HEAD") {
    auto route = routes_->Get(*id);
    if (!route.ok()) return ErrorAnswer(404, route.error().message());
    return JsonAnswer(*route);
  }
  // Reads have returned by now; what remains is DELETE and PUT, and both need permission before
  // the body is even parsed.
  if (auto refused = RefuseChange(request)) return std::move(*refused);
  if (request.method == "DELETE") {
    const Error err = routes_->Delete(*id);
    if (Is(err, kErrUnknownRoute)) return ErrorAnswer(404, err.message());
    if (err) return ErrorAnswer(400, err.message());
    return JsonAnswer(Json{{"id", *id}, {"deleted", true}});
  }
  auto route = ParseRouteBody(request.body, *id);
  if (!route.ok()) return ErrorAnswer(400, route.error().message());
  auto answer = routes_->Put(*route);
  // A media failure is the hub's own trouble and may pass, hence 503; other errors are put down to
  // the request.
  if (!answer.ok()) return ErrorAnswer(Is(answer.error(), kErrMediaFailed) ? 503 : 400, answer.error().message());
  return JsonAnswer(*answer);
}

// {"ticket": …} for the receiver page's link to route `<id>`, the answer
// to a POST of "<id>/ticket" (see RouteTable::ViewerTicket).
http::Reply Hub::ViewerTicket(const http::ServerRequest& request, std::string_view rest) {
  // `rest` ends in "/ticket" here, so cutting at the last slash turns "r1/ticket" into "r1". The
  // id is tested for a slash after unescaping, so "a%2Fb/ticket" is refused as well.
  const auto id = http::PathUnescape(rest.substr(0, rest.rfind('/')));
  if (!id || id->empty() || id->find('/') != std::string::npos) return ErrorAnswer(404, kErrUnknownRoute.message());
  // Kept instead of returned: the route table learns whether the caller may make changes and
  // decides for itself whether to give a ticket.
  auto refused = RefuseChange(request);
  auto ticket = routes_->ViewerTicket(*id, !refused, request.remote.ip);
  if (ticket.ok()) return JsonAnswer(Json{{"ticket", *ticket}});
  if (Is(ticket.error(), kErrUnknownRoute)) return ErrorAnswer(404, ticket.error().message());
  // If the lack of permission may have been the cause, the stored refusal is sent, as it can tell
  // the page that a password would help.
  return refused ? std::move(*refused) : ErrorAnswer(403, ticket.error().message());
}

http::Reply Hub::Events() {
  size_t clients = event_clients_.load();
  do {
    // A failed exchange loads the current count into `clients`, and the loop tests the limit
    // again. With one place left and two requests at once, one gets it and the other sees the full
    // count and is refused.
    if (clients >= options_.max_event_clients) return ErrorAnswer(503, "事件連線太多");
  } while (!event_clients_.compare_exchange_weak(clients, clients + 1));
  http::Reply reply;
  reply.takeover = [this](const Context& ctx, net::TcpStream stream, std::string) {
    ServeEvents(ctx, std::move(stream));
    event_clients_--;
  };
  return reply;
}

// A change hint ("data: {}") soon after each change of the roster or the
// routes, several changes close together told once, and a comment line
// when nothing happened for a while. What the page sends is not read.
void Hub::ServeEvents(const Context& ctx, net::TcpStream stream) {
  // A stream that is being written when the hub stops is closed, one that
  // is waiting is woken.
  CancelRegistration close_on_shutdown = stream.CloseOn(ctx);
  // Closing the stream does not reach a thread waiting in Await, which sleeps on the signal and
  // not on the socket.
  CancelRegistration wake_on_shutdown = ctx.OnCancel([this] { changes_->Wake(); });
  // WriteAll answers with an error, so the negation makes true mean that the text went out.
  auto write = [&](std::string_view text) {
    stream.SetWriteDeadline(Clock::now() + kEventWriteTimeout);
    return !stream.WriteAll(text);
  };
  // The takeover has the bare connection, so the response head is written by hand. It has no
  // length: the body ends when the connection closes. The retry line has the browser reconnect
  // after one second.
  if (!write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
             "Connection: close\r\n\r\nretry: 1000\n\n")) {
    return;
  }
  // Changes up to this point bring no event on this stream.
  uint64_t seen = changes_->Count();
  while (!ctx.Done()) {
    const uint64_t now = changes_->Await(seen, options_.event_keepalive, ctx);
    if (ctx.Done()) break;
    // The same count means that the keep-alive time ran out without a change. A line starting with
    // a colon is a comment, which EventSource ignores.
    if (now == seen) {
      if (!write(": keep-alive\n\n")) break;
      continue;
    }
    // Five changes within these 200 ms become one event, as the count is read again only
    // afterwards. WaitFor is true when the hub stops meanwhile.
    if (ctx.WaitFor(kEventGap)) break;
    // Read before the write, so that a change made while the event is being written still lies
    // beyond `seen` and brings another one.
    seen = changes_->Count();
    if (!write("data: {}\n\n")) break;
  }
  stream.Close();
}

http::Reply Hub::Info() const {
  const Json info = {{"version", kVersion},
                     {"hubName", name_},
                     {"hubAddr", advertised_},
                     {"hubOS", sys::OsName()},
                     {"hubArch", sys::ArchName()}};
  return NoStore(http::JsonReply(info.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

http::Reply Hub::NodeRequest(const http::ServerRequest& request) {
  if (request.method != "DELETE") return NodeOnline(request);
  // "/api/nodes/" + one escaped path segment
  const std::string_view rest = std::string_view(request.path).substr(std::string_view("/api/nodes/").size());
  const auto id = rest.find('/') == std::string_view::npos ? http::PathUnescape(rest) : std::nullopt;
  if (!id || id->empty()) return ErrorAnswer(404, kErrUnknownNode.message());
  if (auto refused = RefuseChange(request)) return std::move(*refused);
  // Goes through the route table and not straight to the registry, so that a node still used by a
  // route is kept and answered with 409.
  const Error err = routes_->RemoveNode(*id);
  if (Is(err, kErrUnknownNode)) return ErrorAnswer(404, err.message());
  if (Is(err, kErrNodeInRoute)) return ErrorAnswer(409, err.message());
  if (err) return ErrorAnswer(500, err.message());
  // The id comes from the request's path, so it passes through Printable before it reaches the
  // log.
  log::Printf("節點 %s 已從名冊移除（由 %s 要求）", Printable(*id), request.remote.ip.ToString());
  return JsonAnswer(Json{{"id", *id}, {"removed", true}});
}

http::Reply Hub::NodeOnline(const http::ServerRequest& request) const {
  // "/api/nodes/" + one escaped path segment + "/online"
  const std::string_view rest = std::string_view(request.path).substr(std::string_view("/api/nodes/").size());
  const size_t slash = rest.find('/');
  // The rest after the first slash has to be exactly "/online": "n1/online" is taken,
  // "n1/online/x" is not.
  if (slash == std::string_view::npos || rest.substr(slash) != "/online") return http::ErrorReply(404);
  const auto id = http::PathUnescape(rest.substr(0, slash));
  if (!id || id->empty()) return http::ErrorReply(404);
  // A node the hub has never seen is simply not on line.
  const bool online = registry_->Online(*id).value_or(false);
  return NoStore(http::JsonReply(Json{{"online", online}}.dump()));
}

http::Reply Hub::State() const {
  return NoStore(http::JsonReply(registry_->Snapshot().dump(-1, ' ', false, Json::error_handler_t::replace)));
}

http::Reply Hub::ControlChannel(const http::ServerRequest& request) {
  if (Error err = ws::CheckUpgradeRequest(request)) {
    http::Reply reply = http::ErrorReply(Is(err, ws::kErrWrongVersion) ? 426 : 400);
    // Tells a client that asked for another WebSocket version which one is spoken here.
    if (Is(err, ws::kErrWrongVersion)) reply.headers.Set("Sec-WebSocket-Version", "13");
    return reply;
  }
  http::Reply reply;
  // The request is copied because the session starts after this handler has returned.
  reply.takeover = [this, request](const Context& ctx, net::TcpStream stream, std::string buffered) {
    ServeSession(ctx, request, std::move(stream), std::move(buffered));
  };
  return reply;
}

void Hub::ServeSession(const Context& ctx, const http::Request& request, net::TcpStream stream, std::string buffered) {
  // Both ends are read now because the stream is moved into the transport below.
  const net::Endpoint remote = stream.RemoteEndpoint();
  const net::Endpoint local = stream.LocalEndpoint();
  auto signs = std::make_shared<LifeSigns>();
  auto accepted = ws::AcceptUpgrade(request, std::make_unique<WatchedTransport>(std::move(stream), signs), buffered,
                                    kMaxMessageBytes);
  if (!accepted.ok()) return;
  auto link = std::make_shared<Link>(std::move(accepted).value(), std::move(signs));
  // Closing the link is what makes the blocked ReadMessage below return when the hub stops.
  CancelRegistration close_on_shutdown = ctx.OnCancel([&link] { link->Close(); });
  link->conn().SetReadTimeout(options_.read_timeout);
  link->StartPinger(options_.heartbeat);

  // Pings and stray messages refresh the read timeout, so a connection
  // that never greets is bounded by a deadline of its own.
  std::atomic<bool> greeted{false};
  CancelSource greeting_time(ctx, options_.greeting_timeout);
  CancelRegistration close_ungreeted = greeting_time.context().OnCancel([&] {
    // The timer is not stopped by a greeting; it finds the flag set and leaves the connection
    // open.
    if (!greeted) link->Close();
  });

  SessionHandler handler(*registry_, sessions_, rules_, link, remote, local);
  Error ended;
  while (true) {
    auto message = link->conn().ReadMessage();
    if (!message.ok()) {
      ended = message.error();
      break;
    }
    // When the handler ends the session itself, `ended` stays empty, which tells End that no read
    // error was the cause.
    if (!handler.Handle(message->type == ws::kText, message->payload)) break;
    // The handler has a node id only after it has accepted a greeting, so other messages do not
    // lift the time limit.
    if (!greeted && !handler.NodeId().empty()) greeted = true;
  }
  // The callback uses `greeted` and `link`, both local to this function, so it is withdrawn before
  // they go.
  close_ungreeted.Reset();
  handler.End(ended);
  close_on_shutdown.Reset();
  // Comes after End, so the handler still has a working link while it signs the node off.
  link->Stop();
}

void Hub::AnswerDiscovery() {
  std::array<uint8_t, 2048> buffer;
  const uint16_t port = server_->LocalEndpoint().port;
  while (true) {
    auto got = discovery_->ReceiveFrom(buffer);
    if (!got.ok()) {
      // The only way out of the loop: Run closes the socket to end this thread.
      if (Is(got.error(), net::kErrClosed)) return;
      // A reset from an earlier reply's unreachable port and the like:
      // the socket itself is still good.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // A datagram longer than the 2048-byte buffer cannot be the request, so its remainder does not
    // matter.
    if (got->truncated) continue;
    const auto reply = DiscoveryReply({reinterpret_cast<const char*>(buffer.data()), got->size}, name_, port);
    if (!reply) continue;
    (void)discovery_->SendTo({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()}, got->from);
  }
}

Error Hub::Run(const Context& ctx) {
  // Ends with the caller's context or when the server stops by itself, so a failing server does
  // not leave Run waiting.
  CancelSource stop(ctx);
  Error serve_error;
  std::thread serving([&] {
    // Written by the serving thread and read only after its join, so it needs no lock.
    serve_error = server_->Serve();
    stop.Cancel();
  });
  std::thread answering;
  if (discovery_) answering = std::thread([this] { AnswerDiscovery(); });
  log::Printf("lumenvale-hub %s：HTTP %s，對節點公告 %s，名稱 %s", kVersion, server_->LocalEndpoint().ToString(),
              Printable(advertised_), Printable(name_));

  stop.context().Wait();
  // Closing makes Serve and ReceiveFrom return; the joins below would wait for ever if they came
  // first.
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
