// Finding hubs on the LAN, and telling this computer's own addresses and
// name apart from others.
//
// A search broadcasts "LUMENVALE_DISCOVER/1\n" to UDP port 39101 on every
// local IPv4 network and collects the hubs' JSON replies for a short
// window. Each call opens its own socket, so searches may overlap.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/net.h"
#include "platform/netif.h"

namespace lv::discovery {

inline constexpr int kPort = 39101;
inline constexpr std::chrono::milliseconds kWindow{1500};
inline constexpr std::string_view kRequest = "LUMENVALE_DISCOVER/1\n";
inline constexpr std::string_view kReplyTag = "lumenvale/1";
inline constexpr size_t kReceiveBuffer = 4096;
// A hub answers once from its address; one computer may run a few. Replies
// beyond these bounds are dropped, so that one host (or a flood of forged
// senders) cannot make a search keep or probe more.
inline constexpr size_t kMaxRepliesPerSender = 4;
inline constexpr size_t kMaxCandidates = 64;

// What a hub says about itself in its reply.
struct Service {
  std::string name;
  std::string version;
  int64_t port = 0;
};

struct Candidate {
  std::string addr;  // the address the reply came from
  std::string name;
  std::string version;
  int64_t port = 0;

  // "Addr:port" (Addr bracketed when it holds ":"; a port outside 1-65535
  // written as 0): one candidate per key.
  std::string Key() const;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The reply in one datagram, when it is a JSON object with the tag
// "lumenvale/1" and a port above 0.
std::optional<Service> ParseReply(std::string_view datagram);

// Broadcasts to BroadcastIPv4() and collects replies until `window` ends
// (1.5 s when 0 or less) or `ctx` is done; `port` 0 or less means 39101.
// Sorted by key; the last reply per endpoint wins. At most
// kMaxRepliesPerSender endpoints per sender address and kMaxCandidates in
// all are kept, the first ones heard.
Result<std::vector<Candidate>> Find(const Context& ctx, Clock::duration window, int port);

// Find with the destinations given: the same exchange sent only to
// `targets` (tests point it at loopback).
Result<std::vector<Candidate>> FindAt(const Context& ctx, Clock::duration window, int port,
                                      std::span<const net::IpAddress> targets);

// 255.255.255.255 and the directed broadcast address of every IPv4 network
// on an interface that is up and not loopback, without repeats.
std::vector<net::IpAddress> BroadcastIPv4();
std::vector<net::IpAddress> BroadcastIPv4From(std::span<const net::Interface> interfaces);

// The IPv4 addresses of the active, non-loopback interfaces, in interface
// order; empty when the interfaces cannot be listed.
std::vector<net::IpAddress> LocalIPv4();
std::vector<net::IpAddress> LocalIPv4From(std::span<const net::Interface> interfaces);

// The address to offer as this computer's hub address: a 192.168 address
// first, then any private one, then any, then 127.0.0.1.
net::IpAddress BestIPv4();
net::IpAddress BestIPv4From(std::span<const net::IpAddress> addresses);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool IsPrivateIPv4(const net::IpAddress& ip);

// Whether "host:port" is this computer: localhost, a loopback or local
// interface address, or this computer's name (".local" allowed).
bool LocalAddress(std::string_view endpoint);

// The computer's name less a trailing ".local"; "Lumenvale Desktop" when
// that leaves nothing.
std::string LocalComputerName();
std::string ComputerNameFrom(std::string_view host_name);

// The hub's advertised address as host:port for display, taking the port
// from the connection address when the advertised one has none.
std::string AdvertisedEndpoint(std::string_view advertised, std::string_view connection);

}  // namespace lv::discovery
