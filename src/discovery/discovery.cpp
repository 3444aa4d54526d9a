/*
 * Runs a UDP search for hubs and works out which addresses and names belong to this computer. Find
 * turns the interface list into broadcast targets and hands them to FindAt, which sends the
 * request, parses each reply datagram and gathers candidates in a map by address and port. The
 * same interface list gives the local addresses that LocalAddress compares an endpoint with.
 * Functions ending in From work only on their arguments, while their counterparts query the system
 * first. Nothing is cached between calls.
 */
#include "discovery/discovery.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/sys.h"

namespace lv::discovery {
namespace {

// An IPv4 address written in its IPv6-mapped form (::ffff:a.b.c.d) as IPv4.
std::optional<net::IpAddress> AsIPv4(const net::IpAddress& ip) {
  if (!ip.v6) return ip;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin())) return std::nullopt;
  return net::IpAddress::V4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

std::vector<net::Interface> Interfaces() {
  Result<std::vector<net::Interface>> list = net::ListInterfaces();
  return list.ok() ? std::move(list).value() : std::vector<net::Interface>();
}

// A JSON member that must be a string when present (null leaves it empty).
bool TakeString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string Candidate::Key() const {
  const int64_t valid_port = port >= 1 && port <= 65535 ? port : 0;
  return net::JoinHostPort(addr, std::to_string(valid_port));
}

std::optional<Service> ParseReply(std::string_view datagram) {
  // A reply fits one receive buffer and has no reason to nest.
  Result<nlohmann::json> parsed = ParseJson(datagram, {.max_bytes = kReceiveBuffer, .max_depth = 8});
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  std::string tag;
  Service service;
  if (!TakeString(doc, "tag", tag) || !TakeString(doc, "name", service.name) ||
      !TakeString(doc, "version", service.version)) {
    return std::nullopt;
  }
  if (auto it = doc.find("port"); it != doc.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      const uint64_t value = it->get<uint64_t>();
      if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      service.port = static_cast<int64_t>(value);
    } else if (it->is_number_integer()) {
      service.port = it->get<int64_t>();
    } else {
      return std::nullopt;  // a fraction or another type is not a port
    }
  }
  if (tag != kReplyTag || service.port <= 0) return std::nullopt;
  return service;
}

Result<std::vector<Candidate>> FindAt(const Context& ctx, Clock::duration window, int port,
                                      std::span<const net::IpAddress> targets) {
  if (window <= Clock::duration::zero()) window = kWindow;
  if (port <= 0) port = kPort;
  if (port > 65535) return Errorf("discovery: port %d out of range", port);

  LV_ASSIGN_OR_RETURN(net::UdpSocket socket, net::UdpSocket::Bind("0.0.0.0:0"));
  // A send to a broadcast address needs the permission; without it only
  // that send fails, and send errors are ignored anyway.
  (void)socket.SetBroadcast(true);
  // The deadline is one fixed point in time, set before the requests go out, so a steady run of
  // replies cannot stretch the search.
  socket.SetReadDeadline(Clock::now() + window);
  // A cancelled search stops waiting at once instead of at the window's end.
  CancelRegistration closer = socket.CloseOn(ctx);

  const auto request = std::span(reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size());
  for (const net::IpAddress& target : targets) {
    (void)socket.SendTo(request, net::Endpoint{target, static_cast<uint16_t>(port)});
  }

  std::map<std::string, Candidate> found;
  std::map<std::string, size_t> per_sender;
  std::vector<uint8_t> buffer(kReceiveBuffer);
  while (!ctx.Done()) {
    Result<net::Datagram> got = socket.ReceiveFrom(buffer);
    if (!got.ok()) {
      // The end of the window and a cancelled context are both normal ends that return what was
      // heard so far. Any other receive error fails the search and drops the candidates already
      // collected.
      if (Is(got.error(), net::kErrTimeout) || ctx.Done()) break;
      return got.error();
    }
    if (got->truncated) continue;  // too long to be a reply
    std::optional<Service> service =
        ParseReply(std::string_view(reinterpret_cast<const char*>(buffer.data()), got->size));
    if (!service) continue;
    Candidate candidate{got->from.ip.ToString(), service->name, service->version, service->port};
    std::string key = candidate.Key();
    // A known endpoint is replaced before the limits are looked at, so a repeated reply updates
    // its entry even when the map or the sender's share is full, and uses up no further slot.
    if (auto it = found.find(key); it != found.end()) {
      it->second = std::move(candidate);
      continue;
    }
    size_t& from_sender = per_sender[candidate.addr];
    if (from_sender >= kMaxRepliesPerSender || found.size() >= kMaxCandidates) continue;
    ++from_sender;
    found.emplace(std::move(key), std::move(candidate));
  }

  std::vector<Candidate> out;
  out.reserve(found.size());
  for (auto& [key, candidate] : found) out.push_back(std::move(candidate));
  return out;
}

Result<std::vector<Candidate>> Find(const Context& ctx, Clock::duration window, int port) {
  const std::vector<net::IpAddress> targets = BroadcastIPv4();
  return FindAt(ctx, window, port, targets);
}

std::vector<net::IpAddress> BroadcastIPv4From(std::span<const net::Interface> interfaces) {
  std::vector<net::IpAddress> out = {net::IpAddress::V4(255, 255, 255, 255)};
  for (const net::Interface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const net::InterfaceAddress& address : iface.addresses) {
      if (address.ip.v6) continue;
      const net::IpAddress mask = address.Mask();
      net::IpAddress broadcast = address.ip;
      for (int i = 0; i < 4; ++i) broadcast.bytes[i] = static_cast<uint8_t>(address.ip.bytes[i] | ~mask.bytes[i]);
      if (std::ranges::find(out, broadcast) == out.end()) out.push_back(broadcast);
    }
  }
  return out;
}

std::vector<net::IpAddress> BroadcastIPv4() { return BroadcastIPv4From(Interfaces()); }

std::vector<net::IpAddress> LocalIPv4From(std::span<const net::Interface> interfaces) {
  std::vector<net::IpAddress> out;
  for (const net::Interface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const net::InterfaceAddress& address : iface.addresses) {
      if (std::optional<net::IpAddress> v4 = AsIPv4(address.ip)) out.push_back(*v4);
    }
  }
  return out;
}

std::vector<net::IpAddress> LocalIPv4() { return LocalIPv4From(Interfaces()); }

bool IsPrivateIPv4(const net::IpAddress& ip) {
  if (ip.v6) return false;
  const auto& b = ip.bytes;
  // Masking with 0xF0 keeps the upper four bits, so 172.16 to 172.31 match: 20 & 0xF0 is 16, while
  // 32 & 0xF0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

net::IpAddress BestIPv4From(std::span<const net::IpAddress> addresses) {
  for (const net::IpAddress& ip : addresses) {
    if (!ip.v6 && ip.bytes[0] == 192 && ip.bytes[1] == 168) return ip;
  }
  for (const net::IpAddress& ip : addresses) {
    if (IsPrivateIPv4(ip)) return ip;
  }
  if (!addresses.empty()) return addresses.front();
  return net::IpAddress::V4(127, 0, 0, 1);
}

net::IpAddress BestIPv4() {
  const std::vector<net::IpAddress> local = LocalIPv4();
  return BestIPv4From(local);
}

std::string ComputerNameFrom(std::string_view host_name) {
  std::string_view name = host_name;
  if (name.ends_with(".local")) name.remove_suffix(6);
  name = TrimSpace(name);
  return name.empty() ? std::string("Lumenvale Desktop") : std::string(name);
}

std::string LocalComputerName() {
  Result<std::string> host = sys::HostName();
  return ComputerNameFrom(host.ok() ? *host : std::string());
}

bool LocalAddress(std::string_view endpoint) {
  Result<std::pair<std::string, std::string>> split = net::SplitHostPort(endpoint);
  if (!split.ok()) return false;
  const std::string& host = split->first;
  if (EqualFoldAscii(host, "localhost")) return true;
  if (std::optional<net::IpAddress> ip = net::IpAddress::Parse(host)) {
    if (ip->IsLoopback()) return true;
    std::optional<net::IpAddress> v4 = AsIPv4(*ip);
    if (!v4) return false;
    const std::vector<net::IpAddress> local = LocalIPv4();
    return std::ranges::find(local, *v4) != local.end();
  }
  std::string_view name = host;
  if (name.ends_with(".local")) name.remove_suffix(6);
  return EqualFoldAscii(name, LocalComputerName());
}

std::string AdvertisedEndpoint(std::string_view advertised, std::string_view connection) {
  std::string_view text = TrimSpace(advertised);
  if (text.empty()) return {};
  if (Result<std::pair<std::string, std::string>> split = net::SplitHostPort(text); split.ok()) {
    return net::JoinHostPort(split->first, split->second);
  }
  Result<std::pair<std::string, std::string>> conn = net::SplitHostPort(TrimSpace(connection));
  // Without a usable port in the connection address, the trimmed text is returned as it is.
  if (!conn.ok() || conn->second.empty()) return std::string(text);
  std::string_view host = text;
  // JoinHostPort adds brackets itself around a host with a colon, so they are taken off first:
  // "[fe80::1]" with connection port 8080 becomes "[fe80::1]:8080" and is not bracketed twice.
  if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) host = host.substr(1, host.size() - 2);
  return net::JoinHostPort(host, conn->second);
}

}  // namespace lv::discovery
