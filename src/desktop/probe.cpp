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

// A member that must be a string when present and not null.
bool TakeString(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<hubInfo> DecodeInfo(std::string_view body) {
  Result<nlohmann::json> doc = ParseJson(body, {.max_depth = kMaxJsonDepth, .whole = false});
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  hubInfo info;
  if (!TakeString(*doc, "version", info.Version) || !TakeString(*doc, "hubName", info.HubName) ||
      !TakeString(*doc, "hubAddr", info.HubAddr) || !TakeString(*doc, "hubOS", info.HubOS) ||
      !TakeString(*doc, "hubArch", info.HubArch)) {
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

std::string BaseOf(std::string_view baseURL) { return std::string(TrimRightAll(baseURL, '/')); }

}  // namespace

std::optional<hubInfo> probeHubWithContext(const Context& ctx, std::string_view hostPort) {
  CancelSource limit(ctx, kProbeLimit);
  Result<http::Response> response =
      http::Get(limit.context(), "http://" + std::string(hostPort) + "/api/info", kInfoBodyLimit);
  if (!response.ok() || response->status != 200) return std::nullopt;
  std::optional<hubInfo> info = DecodeInfo(response->body);
  if (!info || info->Version.empty()) return std::nullopt;
  return info;
}

std::optional<hubInfo> probeHub(std::string_view hostPort) {
  return probeHubWithContext(Context::Background(), hostPort);
}

bool hubHealthyWithContext(const Context& ctx, std::string_view baseURL) {
  CancelSource limit(ctx, kHealthLimit);
  Result<http::Response> response = http::Get(limit.context(), BaseOf(baseURL) + "/api/info", kInfoBodyLimit);
  return response.ok() && response->status == 200;
}

bool hubHealthy(std::string_view baseURL) { return hubHealthyWithContext(Context::Background(), baseURL); }

bool hubHealthyForStartup(const Context& ctx, const desktopStartupGate* gate, std::string_view baseURL) {
  return gate != nullptr ? hubHealthyWithContext(ctx, baseURL) : hubHealthy(baseURL);
}

bool nodeIsOnlineWithContext(const Context& ctx, std::string_view baseURL, std::string_view nodeID) {
  CancelSource limit(ctx, kNodeOnlineLimit);
  const std::string base = BaseOf(baseURL);
  Result<http::Response> response =
      http::Get(limit.context(), base + "/api/nodes/" + http::PathEscape(nodeID) + "/online", kInfoBodyLimit);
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
    if (id == nodeID && online) found = true;
  }
  return found;
}

bool nodeIsOnlineForStartup(const Context& ctx, const desktopStartupGate* gate, std::string_view baseURL,
                            std::string_view nodeID) {
  return nodeIsOnlineWithContext(gate != nullptr ? ctx : Context::Background(), baseURL, nodeID);
}

bool versionCompatible(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::optional<std::string> key_a = ReleaseKey(a);
  std::optional<std::string> key_b = ReleaseKey(b);
  return key_a && key_b && *key_a == *key_b;
}

}  // namespace lv::desktop
