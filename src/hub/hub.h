// The reference hub's control plane: the HTTP API and console page, the
// node control channel on "/ctl", and the answer to LAN discovery.
//
// Nodes register with "hello" (checked against the control-plane token
// when one is set), report "status" messages, and count as on line while
// their session lasts. Media routing is not part of this hub.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "hub/registry.h"
#include "platform/net.h"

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
  size_t max_connections = 1024;
};

// The discovery answer to `request`, or nullopt for anything that is not
// exactly the request datagram.
std::optional<std::string> DiscoveryReply(std::string_view request, std::string_view name, uint16_t http_port);

class Hub {
 public:
  static Result<std::unique_ptr<Hub>> Create(Options options);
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
  class Session;

  Hub(Options options, std::unique_ptr<http::Server> server, std::optional<net::UdpSocket> discovery,
      std::unique_ptr<Registry> registry);
  void Route();
  http::Reply Info() const;
  http::Reply NodeOnline(const http::ServerRequest& request) const;
  http::Reply State() const;
  http::Reply ControlChannel(const http::ServerRequest& request);
  void ServeSession(const Context& ctx, const http::Request& request, net::TcpStream stream, std::string buffered);
  void AnswerDiscovery();
  // Closes the session registered as `session`, if it is still open.
  void CloseSession(uint64_t session);

  Options options_;
  std::string name_;
  std::string advertised_;
  std::unique_ptr<http::Server> server_;
  std::optional<net::UdpSocket> discovery_;
  std::unique_ptr<Registry> registry_;

  std::mutex sessions_mu_;
  std::map<uint64_t, Session*> sessions_;  // registered sessions, by session number
};

}  // namespace lv::hub
