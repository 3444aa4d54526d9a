// The reference hub's control plane: the HTTP API and console page, the
// node control channel on "/ctl", and the answer to LAN discovery.
//
// Nodes register with "hello" (checked against the control-plane token
// when one is set), report "status" messages, and count as on line while
// their session lasts. Routes (broadcasts) are kept by a RouteTable and
// changed through the API by this computer, or by others that have logged
// in to the console with its password (or send it with each request); the
// media itself goes through a MediaPlane. Every request must name the hub
// by one of its own names, and a browser's change must come from the
// hub's own pages (access.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "hub/access.h"
#include "hub/media.h"
#include "hub/registry.h"
#include "hub/routes.h"
#include "hub/session.h"
#include "platform/net.h"
#include "platform/signing.h"

namespace lv::hub {

inline constexpr std::string_view kVersion = "0.6.7";
inline constexpr std::string_view kDiscoverRequest = "LUMENVALE_DISCOVER/1\n";
inline constexpr std::string_view kDiscoverTag = "lumenvale/1";

struct Options {
  std::string http_address = ":39100";
  // "" answers no discovery requests.
  std::string discovery_address = ":39101";
  // "" keeps the roster in memory only.
  std::string state_path;
  // The address nodes are told to use ("hubAddr"); a host without a port
  // gets the HTTP port, and "" picks this machine's LAN address.
  std::string advertise;
  // "" accepts every node.
  std::string token;
  // "" is the host name.
  std::string name;
  // A ping goes to every node this often, so that nodes (which give up
  // after 45 s of silence) and the hub notice a dead connection.
  std::chrono::seconds heartbeat{15};
  // A node that sends nothing for this long is dropped.
  Clock::duration read_timeout = std::chrono::seconds(60);
  // A control connection that has not greeted by then is closed, whatever
  // else it sends.
  Clock::duration greeting_timeout = std::chrono::seconds(10);
  // Well below the whole, so that one computer holding its share still
  // leaves room for the console and every node.
  size_t max_connections = 1024;
  size_t max_connections_per_address = 32;
  // A connection that has not sent a whole request head by then is closed.
  Clock::duration head_timeout = std::chrono::seconds(5);
  // New nodes beyond this many are refused.
  size_t max_nodes = 1000;
  // Roster changes are written to the state file this long after the first
  // of a burst.
  Clock::duration save_delay = std::chrono::milliseconds(500);
  // Messages one session may send: a burst, then a steady rate.
  double message_burst = 20;
  double messages_per_second = 5;
  // How long a node on line from another address gets to answer a ping
  // before a greeting with its id takes its place.
  Clock::duration takeover_wait = std::chrono::seconds(2);
  // "" lets only this computer change routes; with a password, other
  // computers may too once logged in (POST /api/login), or when they send
  // it as a Bearer token.
  std::string console_password;
  // Names the hub is reached by besides its own (localhost, the computer's
  // name, its addresses, the advertised host), for a Host check.
  std::vector<std::string> host_names;
  LoginThrottle::Options login_throttle;
  ConsoleSessions::Options console_sessions;
  // New nodes one computer may add: see Registry::Options.
  size_t max_new_nodes_per_address = 100;
  double new_node_burst = 20;
  Clock::duration new_node_interval = std::chrono::seconds(30);
  // The ports the media plane gives routes.
  PortRange media_ports;
  // Whether a request comes from this computer; null asks the system
  // (loopback or one of the machine's addresses).
  std::function<bool(const net::IpAddress&)> is_local;
  // Event streams beyond this many are refused; each gets a comment line
  // this often so that dead ones are noticed.
  size_t max_event_clients = 64;
  Clock::duration event_keepalive = std::chrono::seconds(15);
  // The classroom key, with which this hub proves itself to the nodes that
  // trust its public half; null proves nothing (such nodes refuse it).
  std::shared_ptr<const signing::PrivateKey> classroom_key;
};

// Whether `remote` is this computer: a loopback address or one of `own`
// (IPv4 addresses mapped into IPv6 count as the IPv4 address).
bool IsOwnAddress(const net::IpAddress& remote, const std::vector<net::IpAddress>& own);

enum class ChangeAccess { kAllowed, kNeedPassword, kWrongPassword, kLocalOnly };
// Whether a request may change routes: always from this computer; from
// elsewhere only with a password configured and sent as "Authorization:
// Bearer <password>" (`authorization` is that header's value, if any).
ChangeAccess DecideChangeAccess(bool local, std::string_view password, std::optional<std::string_view> authorization);

// A counter of changes that threads can wait on.
class ChangeSignal {
 public:
  void Notify();
  uint64_t Count() const;
  // Waits until the count is beyond `seen`, `wait` has passed or `ctx`
  // is done (and Wake called); answers the count.
  uint64_t Await(uint64_t seen, Clock::duration wait, const Context& ctx);
  // Wakes every waiter to look at its context again.
  void Wake();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// The longest hub name kept; every discovery reply stays within
// kMaxDiscoveryReply bytes, whatever the name.
inline constexpr size_t kMaxHubNameBytes = 128;
inline constexpr size_t kMaxDiscoveryReply = 512;

// The discovery answer to `request`, or nullopt for anything that is not
// exactly the request datagram. A long name is cut to fit.
std::optional<std::string> DiscoveryReply(std::string_view request, std::string_view name, uint16_t http_port);

class Hub {
 public:
  // `media` may be null: routes are then kept and answered without ports,
  // and no node is assigned anything (see RouteTable).
  static Result<std::unique_ptr<Hub>> Create(Options options, std::unique_ptr<MediaPlane> media = nullptr);
  ~Hub();

  // Serves until `ctx` is done, then closes every session and saves the
  // roster. A failure of the HTTP listener ends it early with that error.
  Error Run(const Context& ctx);

  net::Endpoint HttpEndpoint() const { return server_->LocalEndpoint(); }
  // Port 0 when discovery is off.
  net::Endpoint DiscoveryEndpoint() const;
  const std::string& name() const { return name_; }
  const std::string& advertised() const { return advertised_; }
  const Registry& registry() const { return *registry_; }

 private:
  class Link;

  Hub(Options options, std::unique_ptr<http::Server> server, std::optional<net::UdpSocket> discovery,
      std::unique_ptr<Registry> registry, std::unique_ptr<MediaPlane> media, std::shared_ptr<ChangeSignal> changes);
  void Route();
  // The checks every request passes before its route: Host and Origin.
  std::optional<http::Reply> RefuseForeign(const http::ServerRequest& request) const;
  OwnHosts CurrentOwnHosts() const;
  http::Reply RouteRequest(const http::ServerRequest& request);
  http::Reply ViewerTicket(const http::ServerRequest& request, std::string_view rest);
  // nullopt when the request may change routes, else the refusal.
  std::optional<http::Reply> RefuseChange(const http::ServerRequest& request);
  // Takes a turn of the password throttle for the request's computer;
  // the refusal when it must wait.
  std::optional<http::Reply> ThrottleTurn(const http::ServerRequest& request, std::string* slot);
  void NotePasswordFailure(const http::ServerRequest& request, const std::string& slot);
  bool HasConsoleSession(const http::ServerRequest& request) const;
  http::Reply Login(const http::ServerRequest& request);
  http::Reply Logout(const http::ServerRequest& request);
  http::Reply NodeRequest(const http::ServerRequest& request);
  http::Reply Events();
  void ServeEvents(const Context& ctx, net::TcpStream stream);
  http::Reply Info() const;
  http::Reply NodeOnline(const http::ServerRequest& request) const;
  http::Reply State() const;
  http::Reply ControlChannel(const http::ServerRequest& request);
  // Reads the messages of one control connection until it ends and hands
  // them to a SessionHandler.
  void ServeSession(const Context& ctx, const http::Request& request, net::TcpStream stream, std::string buffered);
  void AnswerDiscovery();

  Options options_;
  std::string name_;
  std::string advertised_;
  std::unique_ptr<http::Server> server_;
  std::optional<net::UdpSocket> discovery_;
  // Roster and route changes, for the event streams; the registry's
  // change hook holds it too.
  std::shared_ptr<ChangeSignal> changes_;
  std::unique_ptr<Registry> registry_;
  SessionRules rules_;
  SessionTable sessions_;
  std::unique_ptr<MediaPlane> media_;
  std::unique_ptr<RouteTable> routes_;
  std::atomic<size_t> event_clients_{0};
  LoginThrottle throttle_;
  ConsoleSessions console_sessions_;
  // The computer's names, fixed at the start; its addresses are listed
  // again now and then, since they may change while the hub runs.
  std::vector<std::string> own_names_;
  mutable std::mutex own_mu_;
  mutable std::optional<Clock::time_point> own_listed_;
  mutable std::vector<net::IpAddress> own_addresses_;
};

}  // namespace lv::hub
