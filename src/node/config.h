// The node's stored configuration (node.json) and its identity helpers.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net.h"
#include "platform/netif.h"

namespace lv::node {

// The node's version; "dev" until the program's entry sets it.
extern std::string version;
inline constexpr std::string_view kVersion = "0.6.7";

inline constexpr std::string_view kDefaultHub = "127.0.0.1:39100";
inline constexpr std::string_view kDefaultKind = "both";

struct Config {
  std::string hub;
  std::string token;  // control-plane secret: never logged
  std::string id;
  std::string name;
  std::string kind;
  // The public half of the classroom key ("lvk1:..."), which the hub must
  // prove it holds before the node obeys it; "" trusts any hub, as before.
  // Not a secret. Written to the file only when set.
  std::string hub_key{};
  friend bool operator==(const Config&, const Config&) = default;
};

// %ProgramData%\Lumenvale\node.json, or "lumenvale-node.json" in the
// current folder when ProgramData is not set.
std::string DefaultConfigPath();

// Reads `path` (a missing file counts as empty), fills in the defaults and
// writes the file back when it filled any. A "hubKey" that is not a public
// key makes the file broken: the node must not fall back to trusting any hub.
Result<Config> LoadConfig(std::string_view path);
// The node's own key file, beside the configuration file `config_path`.
std::string NodeKeyPath(std::string_view config_path);

// Two-space indentation, keys in field order, no trailing newline, readable
// by the owner only; missing folders are created.
Error SaveConfig(std::string_view path, const Config& config);
// The file form alone.
std::string EncodeConfig(const Config& config);

// "<host name with only [A-Za-z0-9-]>-<8 hex digits>".
std::string NewNodeID();
// The same from given facts: the host name (or why there is none), the
// random source, and the clock used when the random source fails.
std::string NewNodeIDFrom(const Result<std::string>& host, const std::function<Error(std::span<uint8_t>)>& random,
                          int64_t unix_nanos);

// The host name without a trailing ".local"; empty when it cannot be read.
std::string HostName();
std::string TrimLocalSuffix(std::string_view host);

// The MAC address of the interface that reaches `hub`, else of the first
// usable interface; empty when there is none.
std::string LocalMAC(std::string_view hub);
std::string LocalMACFrom(const std::optional<net::IpAddress>& local_ip, const std::vector<net::Interface>& interfaces);

// "host:port", or "[host]:port" for a host containing ":".
std::string HostPort(std::string_view host, int port);

// An FFmpeg executable beside the program, in its Resources folder, on the
// search path or in the usual install places; empty when none is found.
std::string FindFFmpeg();

}  // namespace lv::node
