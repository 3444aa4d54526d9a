#include "hub/registry.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/local_time.h"
#include "base/log.h"
#include "platform/fs.h"

namespace lv::hub {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kStateFormat = 1;

std::string Now() { return FormatRfc3339(LocalNow()); }

std::string StringField(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The nested records in the form the nodes sent them, through the
// control codec so that the console sees exactly the wire format.
Json EncodeReports(const NodeRecord& node) {
  control::Msg report;
  report.Type = std::string(control::kStatus);
  report.Status = node.status;
  report.Inputs = node.inputs;
  report.Displays = node.displays;
  Json encoded = Json::parse(control::Encode(report), nullptr, false);
  if (encoded.is_discarded()) return Json::object();
  encoded.erase("type");
  return encoded;
}

}  // namespace

Result<std::unique_ptr<Registry>> Registry::Load(std::string state_path) {
  std::unique_ptr<Registry> registry(new Registry(state_path));
  if (state_path.empty()) return registry;
  auto text = fs::ReadFile(state_path);
  if (!text.ok()) {
    if (Is(text.error(), fs::ErrNotExist)) return registry;
    return Errorf("讀不了狀態檔：%w", text.error());
  }
  Json state = Json::parse(*text, nullptr, false);
  if (state.is_discarded() || !state.is_object() || !state.contains("nodes") || !state["nodes"].is_array()) {
    const std::string aside = state_path + ".corrupt";
    if (Error err = fs::Rename(state_path, aside)) return Errorf("狀態檔 %s 壞了，也移不開：%w", state_path, err);
    log::Printf("狀態檔 %s 壞了，已改名為 %s，名冊從空的開始", state_path, aside);
    return registry;
  }
  for (const Json& entry : state["nodes"]) {
    if (!entry.is_object()) continue;
    NodeRecord node;
    node.id = StringField(entry, "id");
    if (node.id.empty()) continue;
    node.name = StringField(entry, "name");
    node.kind = StringField(entry, "kind");
    node.host = StringField(entry, "host");
    node.mac = StringField(entry, "mac");
    node.platform = StringField(entry, "platform");
    node.version = StringField(entry, "version");
    node.last_seen = StringField(entry, "lastSeen");
    registry->nodes_[node.id] = std::move(node);
  }
  return registry;
}

Registry::Registration Registry::Register(const control::Msg& hello) {
  Registration registration;
  {
    std::lock_guard lock(mu_);
    NodeRecord& node = nodes_[hello.ID];
    registration.replaced_session = node.session;
    registration.session = next_session_++;
    node.id = hello.ID;
    node.name = hello.Name;
    node.kind = hello.Kind;
    node.host = hello.Host;
    node.mac = hello.MAC;
    node.platform = hello.Platform;
    node.version = hello.Version;
    node.last_seen = Now();
    node.session = registration.session;
    node.status = hello.Status;
    node.inputs.reset();
    node.displays.reset();
  }
  if (Error err = Save()) log::Printf("寫不了狀態檔：%v", err);
  return registration;
}

void Registry::UpdateStatus(const std::string& id, uint64_t session, const control::Msg& status) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.session != session) return;
  NodeRecord& node = it->second;
  if (status.Status) node.status = status.Status;
  if (status.Inputs) node.inputs = status.Inputs;
  if (status.Displays) node.displays = status.Displays;
}

void Registry::EndSession(const std::string& id, uint64_t session) {
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.session != session) return;
    it->second.session = 0;
    it->second.last_seen = Now();
  }
  if (Error err = Save()) log::Printf("寫不了狀態檔：%v", err);
}

std::optional<bool> Registry::Online(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.session != 0;
}

Json Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  Json nodes = Json::array();
  for (const auto& [id, node] : nodes_) {
    Json entry = {{"id", node.id},         {"name", node.name},       {"online", node.session != 0},
                  {"kind", node.kind},     {"host", node.host},       {"mac", node.mac},
                  {"platform", node.platform}, {"version", node.version}, {"lastSeen", node.last_seen}};
    const Json reports = EncodeReports(node);
    for (const auto& [key, value] : reports.items()) entry[key] = value;
    nodes.push_back(std::move(entry));
  }
  return Json{{"nodes", std::move(nodes)}};
}

size_t Registry::size() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

std::string Registry::SerializeLocked() const {
  Json nodes = Json::array();
  for (const auto& [id, node] : nodes_) {
    nodes.push_back({{"id", node.id},
                     {"name", node.name},
                     {"kind", node.kind},
                     {"host", node.host},
                     {"mac", node.mac},
                     {"platform", node.platform},
                     {"version", node.version},
                     {"lastSeen", node.last_seen}});
  }
  Json state = {{"format", kStateFormat}, {"nodes", std::move(nodes)}};
  return state.dump(2, ' ', false, Json::error_handler_t::replace);
}

Error Registry::Save() const {
  if (state_path_.empty()) return Error();
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = SerializeLocked();
  }
  return fs::WriteFileAtomic(state_path_, text);
}

}  // namespace lv::hub
