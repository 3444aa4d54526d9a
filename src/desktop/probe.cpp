#include "desktop/probe.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "desktop/json_input.h"
#include "http/client.h"

namespace lv::desktop {
namespace {

// The node list of /api/state can hold a whole classroom; anything larger
// than this is not a hub's answer.
constexpr size_t kStateBodyLimit = 1 << 20;

// A hub's texts about itself end up in desktop.log, the status file and
// the tray; any computer on the LAN can answer as a hub, so each is made
// one printable line of at most this many bytes.
constexpr size_t kHubTextLimit = 128;

// A member that must be a string when present and not null, made safe to
// show.
bool TakeString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = Printable(it->get_ref<const std::string&>(), kHubTextLimit);
  return true;
}

std::optional<HubInfo> DecodeInfo(std::string_view body) {
  Result<nlohmann::json> doc = ParseJson(body, {.max_depth = kMaxJsonDepth, .whole = false});
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  HubInfo info;
  if (!TakeString(*doc, "version", info.version) || !TakeString(*doc, "hubName", info.hub_name) ||
      !TakeString(*doc, "hubAddr", info.hub_addr) || !TakeString(*doc, "hubOS", info.hub_os) ||
      !TakeString(*doc, "hubArch", info.hub_arch)) {
    return std::nullopt;
  }
  return info;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> ReleaseKey(std::string_view version) {
  // At most three parts: everything after the second "." is the third.
  const size_t first = version.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view major = version.substr(0, first);
  std::string_view minor = version.substr(first + 1, second - first - 1);
  if (!AllDigits(major) || !AllDigits(minor)) return std::nullopt;
  return std::string(major) + "." + std::string(minor);
}

std::string BaseOf(std::string_view base_url) { return std::string(TrimRightAll(base_url, '/')); }

}  // namespace

std::optional<HubInfo> ProbeHubWithContext(const Context& ctx, std::string_view host_port) {
  CancelSource limit(ctx, kProbeLimit);
  Result<http::Response> response =
      http::Get(limit.context(), "http://" + std::string(host_port) + "/api/info", kInfoBodyLimit);
  if (!response.ok() || response->status != 200) return std::nullopt;
  std::optional<HubInfo> info = DecodeInfo(response->body);
  if (!info || info->version.empty()) return std::nullopt;
  return info;
}

std::optional<HubInfo> ProbeHub(std::string_view host_port) {
  return ProbeHubWithContext(Context::Background(), host_port);
}

bool HubHealthyWithContext(const Context& ctx, std::string_view base_url) {
  CancelSource limit(ctx, kHealthLimit);
  Result<http::Response> response = http::Get(limit.context(), BaseOf(base_url) + "/api/info", kInfoBodyLimit);
  return response.ok() && response->status == 200;
}

bool HubHealthy(std::string_view base_url) { return HubHealthyWithContext(Context::Background(), base_url); }

bool HubHealthyForStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view base_url) {
  return gate != nullptr ? HubHealthyWithContext(ctx, base_url) : HubHealthy(base_url);
}

bool NodeIsOnlineWithContext(const Context& ctx, std::string_view base_url, std::string_view node_id) {
  CancelSource limit(ctx, kNodeOnlineLimit);
  const std::string base = BaseOf(base_url);
  Result<http::Response> response =
      http::Get(limit.context(), base + "/api/nodes/" + http::PathEscape(node_id) + "/online", kInfoBodyLimit);
  if (!response.ok()) return false;
  if (response->status == 200) {
    Result<nlohmann::json> doc = ParseJson(response->body, {.max_depth = kMaxJsonDepth, .whole = false});
    if (!doc.ok() || !doc->is_object()) return false;
    auto it = doc->find("online");
    return it != doc->end() && it->is_boolean() && it->get<bool>();
  }
  Result<http::Response> state = http::Get(limit.context(), base + "/api/state", kStateBodyLimit);
  if (!state.ok() || state->status != 200 || state->truncated) return false;
  Result<nlohmann::json> doc = ParseJson(state->body, {.max_depth = kMaxJsonDepth, .whole = false});
  if (!doc.ok() || !doc->is_object()) return false;
  auto nodes = doc->find("nodes");
  if (nodes == doc->end() || nodes->is_null()) return false;
  if (!nodes->is_array()) return false;
  // The whole answer must have the expected shape, not just the entry
  // looked for: a hub that answers something else is not trusted.
  bool found = false;
  for (const nlohmann::json& entry : *nodes) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return false;
    std::string id, name;
    if (!TakeString(entry, "id", id) || !TakeString(entry, "name", name)) return false;
    bool online = false;
    if (auto it = entry.find("online"); it != entry.end() && !it->is_null()) {
      if (!it->is_boolean()) return false;
      online = it->get<bool>();
    }
    if (id == node_id && online) found = true;
  }
  return found;
}

bool NodeIsOnlineForStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view base_url,
                            std::string_view node_id) {
  return NodeIsOnlineWithContext(gate != nullptr ? ctx : Context::Background(), base_url, node_id);
}

bool VersionCompatible(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::optional<std::string> key_a = ReleaseKey(a);
  std::optional<std::string> key_b = ReleaseKey(b);
  return key_a && key_b && *key_a == *key_b;
}

}  // namespace lv::desktop
