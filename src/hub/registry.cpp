#include "hub/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/fs.h"

namespace lv::hub {

const Error kErrRosterFull = NewError("節點數已達上限");
const Error kErrKeyMismatch = NewError("這個 id 已綁定另一把節點金鑰");
const Error kErrTooManyNewNodes = NewError("這個位址新增的節點太多或太快");
const Error kErrUnknownNode = NewError("名冊裡沒有這個節點");

namespace {

using Json = nlohmann::ordered_json;

constexpr int kStateFormat = 1;
constexpr size_t kMaxTimeBytes = 64;

std::string Now() { return FormatRfc3339(LocalNow()); }

std::string StringField(const Json& object, const char* key, size_t max_bytes) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? BoundText(it->get_ref<const std::string&>(), max_bytes)
                                               : std::string();
}

void Bound(std::string& text, size_t max_bytes) {
  if (text.size() > max_bytes) text = BoundText(text, max_bytes);
}

void BoundStatus(control::Status& status) {
  Bound(status.source_route_id, kMaxFieldBytes);
  Bound(status.receiver_route_id, kMaxFieldBytes);
  Bound(status.note, kMaxNoteBytes);
  Bound(status.at, kMaxTimeBytes);
}

void BoundInputs(std::vector<control::Input>& inputs) {
  if (inputs.size() > kMaxReportEntries) inputs.resize(kMaxReportEntries);
  for (control::Input& input : inputs) {
    Bound(input.id, kMaxFieldBytes);
    Bound(input.kind, kMaxFieldBytes);
    Bound(input.name, kMaxNameBytes);
    Bound(input.note, kMaxNoteBytes);
  }
}

void BoundDisplays(std::vector<control::Display>& displays) {
  if (displays.size() > kMaxReportEntries) displays.resize(kMaxReportEntries);
  for (control::Display& display : displays) {
    Bound(display.id, kMaxFieldBytes);
    Bound(display.name, kMaxNameBytes);
  }
}

// The nested records in the form the nodes sent them, through the
// control codec so that the console sees exactly the wire format.
Json EncodeReports(const NodeRecord& node) {
  control::Msg report;
  report.type = std::string(control::kStatus);
  report.status = node.status;
  report.inputs = node.inputs;
  report.displays = node.displays;
  Json encoded = Json::parse(control::Encode(report), nullptr, false);
  if (encoded.is_discarded()) return Json::object();
  encoded.erase("type");
  return encoded;
}

struct State {
  std::map<std::string, NodeRecord> nodes;
  Json routes = Json::array();
};

// The roster and routes a state file holds, or an error when the file is
// not one. Routes are checked by their reader; a file written before
// there were routes has none.
Result<State> ParseState(const std::string& text, size_t max_nodes) {
  State result;
  std::map<std::string, NodeRecord>& nodes = result.nodes;
  try {
    Result<Json> parsed = ParseOrderedJson(text, {.max_bytes = text.size()});
    if (!parsed.ok()) return parsed.error();
    const Json& state = *parsed;
    if (!state.is_object()) return NewError("不是 JSON 物件");
    auto list = state.find("nodes");
    if (list == state.end() || !list->is_array()) return NewError("沒有 nodes 清單");
    for (const Json& entry : *list) {
      if (nodes.size() >= max_nodes) break;
      if (!entry.is_object()) continue;
      NodeRecord node;
      node.id = StringField(entry, "id", kMaxIdBytes + 1);
      // An identity that no greeting could carry is not kept.
      if (node.id.empty() || node.id.size() > kMaxIdBytes || HasHiddenCharacter(node.id)) continue;
      node.name = StringField(entry, "name", kMaxNameBytes);
      node.kind = StringField(entry, "kind", kMaxFieldBytes);
      node.host = StringField(entry, "host", kMaxFieldBytes);
      node.mac = StringField(entry, "mac", kMaxFieldBytes);
      node.platform = StringField(entry, "platform", kMaxFieldBytes);
      node.version = StringField(entry, "version", kMaxFieldBytes);
      node.last_seen = StringField(entry, "lastSeen", kMaxTimeBytes);
      // Cut, a key could match none; the node then has to be removed and
      // register again, as one whose key file was lost.
      node.public_key = StringField(entry, "publicKey", kMaxPublicKeyBytes);
      nodes[node.id] = std::move(node);
    }
    auto routes = state.find("routes");
    if (routes != state.end() && routes->is_array()) result.routes = *routes;
  } catch (const std::exception& e) {
    // The reader is written not to throw; a file is still never a reason
    // for the hub not to start.
    return Errorf("JSON：%s", e.what());
  }
  return result;
}

}  // namespace

std::string BoundText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return std::string(text.substr(0, cut));
}

Result<std::unique_ptr<Registry>> Registry::Load(Options options) {
  std::unique_ptr<Registry> registry(new Registry(std::move(options)));
  const std::string& state_path = registry->options_.state_path;
  if (state_path.empty()) return registry;

  auto info = fs::Stat(state_path);
  if (!info.ok() && !Is(info.error(), fs::kErrNotExist)) return Errorf("讀不了狀態檔：%w", info.error());
  if (info.ok()) {
    Result<State> state = NewError("檔案太大");
    if (info->size <= kMaxStateFileBytes) {
      auto text = fs::ReadFile(state_path);
      if (!text.ok()) return Errorf("讀不了狀態檔：%w", text.error());
      state = ParseState(*text, registry->options_.max_nodes);
    }
    if (state.ok()) {
      registry->nodes_ = std::move(state->nodes);
      registry->routes_ = std::move(state->routes);
    } else {
      const std::string aside = state_path + ".corrupt";
      if (Error err = fs::Rename(state_path, aside)) return Errorf("狀態檔 %s 壞了，也移不開：%w", state_path, err);
      log::Printf("狀態檔 %s 壞了，已改名為 %s，名冊從空的開始", state_path, aside);
    }
  }
  registry->writer_ = std::thread([r = registry.get()] { r->WriteLater(); });
  return registry;
}

Registry::~Registry() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  if (Error err = Flush()) log::Printf("寫不了狀態檔：%v", err);
}

void Registry::ChangedLocked() {
  unsaved_ = true;
  changed_.notify_all();
  Notify();
}

void Registry::Notify() const {
  if (options_.changed) options_.changed();
}

// Writes a change at once, and what follows within the delay together
// after it, so that a burst of greetings (a classroom switched on at once)
// costs a few writes instead of one each, and a lone change is on disk
// even if the hub is killed a moment later.
void Registry::WriteLater() {
  std::string last_error;
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || unsaved_; });
    if (stopping_) return;
    if (last_write_ && changed_.wait_until(lock, *last_write_ + options_.save_delay, [this] { return stopping_; })) {
      return;
    }
    last_write_ = Clock::now();
    lock.unlock();
    const Error err = Flush();
    // A lasting failure (a full disk) is logged once, not at every retry.
    if (err && err.message() != last_error) log::Printf("寫不了狀態檔：%v", err);
    last_error = err ? err.message() : std::string();
    lock.lock();
  }
}

bool Registry::TakeNewLocked(const std::string& from) {
  // Records of computers that could add again at full speed tell nothing
  // more than a missing one, apart from their count: past this many they
  // are let go, so that the table stays bounded.
  const size_t max_records = 4 * std::max<size_t>(options_.max_nodes, 1);
  const Clock::time_point now = Clock::now();
  auto refill = [&](NewNodes& record) {
    const double intervals = std::chrono::duration<double>(now - record.refilled) /
                             std::chrono::duration<double>(options_.new_interval);
    record.tokens = std::min(options_.new_burst, record.tokens + intervals);
    record.refilled = now;
  };
  if (!new_nodes_.contains(from) && new_nodes_.size() >= max_records) {
    for (auto it = new_nodes_.begin(); it != new_nodes_.end();) {
      refill(it->second);
      it = it->second.tokens >= options_.new_burst ? new_nodes_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = new_nodes_.try_emplace(from, NewNodes{0, options_.new_burst, now});
  NewNodes& record = it->second;
  if (!fresh) refill(record);
  if (record.count >= options_.max_new_per_address || record.tokens < 1) {
    if (fresh) new_nodes_.erase(it);
    return false;
  }
  record.tokens -= 1;
  record.count++;
  return true;
}

Result<Registry::Registration> Registry::Register(const control::Msg& hello, const std::string& from) {
  Registration registration;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(hello.id);
  if (it == nodes_.end()) {
    if (nodes_.size() >= options_.max_nodes) return kErrRosterFull;
    if (!from.empty() && !TakeNewLocked(from)) return kErrTooManyNewNodes;
    it = nodes_.emplace(hello.id, NodeRecord{}).first;
  }
  NodeRecord& node = it->second;
  // Checked here, under the lock, as well as by the session before the
  // proof, so that two greetings racing for a new id pin one key only.
  if (node.public_key != hello.public_key && !node.public_key.empty()) return kErrKeyMismatch;
  node.public_key = hello.public_key;
  registration.replaced_session = node.session;
  registration.session = next_session_++;
  node.id = BoundText(hello.id, kMaxIdBytes);
  node.name = BoundText(hello.name, kMaxNameBytes);
  node.kind = BoundText(hello.kind, kMaxFieldBytes);
  node.host = BoundText(hello.host, kMaxFieldBytes);
  node.mac = BoundText(hello.mac, kMaxFieldBytes);
  node.platform = BoundText(hello.platform, kMaxFieldBytes);
  node.version = BoundText(hello.version, kMaxFieldBytes);
  node.last_seen = Now();
  node.session = registration.session;
  node.status = hello.status;
  if (node.status) BoundStatus(*node.status);
  node.inputs.reset();
  node.displays.reset();
  ChangedLocked();
  return registration;
}

Result<uint64_t> Registry::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return kErrUnknownNode;
  const uint64_t session = it->second.session;
  nodes_.erase(it);
  ChangedLocked();
  return session;
}

void Registry::UpdateStatus(const std::string& id, uint64_t session, const control::Msg& status) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.session != session) return;
  NodeRecord& node = it->second;
  if (status.status) {
    node.status = status.status;
    BoundStatus(*node.status);
  }
  if (status.inputs) {
    node.inputs = status.inputs;
    BoundInputs(*node.inputs);
  }
  if (status.displays) {
    node.displays = status.displays;
    BoundDisplays(*node.displays);
  }
  Notify();
}

void Registry::EndSession(const std::string& id, uint64_t session) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.session != session) return;
  it->second.session = 0;
  it->second.last_seen = Now();
  ChangedLocked();
}

uint64_t Registry::CurrentSession(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? 0 : it->second.session;
}

std::optional<bool> Registry::Online(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.session != 0;
}

std::string Registry::PinnedKey(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? std::string() : it->second.public_key;
}

Json Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  Json nodes = Json::array();
  for (const auto& [id, node] : nodes_) {
    Json entry = {{"id", node.id},
                  {"name", node.name},
                  {"online", node.session != 0},
                  {"kind", node.kind},
                  {"host", node.host},
                  {"mac", node.mac},
                  {"platform", node.platform},
                  {"version", node.version},
                  {"lastSeen", node.last_seen}};
    const Json reports = EncodeReports(node);
    for (const auto& [key, value] : reports.items()) entry[key] = value;
    nodes.push_back(std::move(entry));
  }
  return Json{{"nodes", std::move(nodes)}};
}

Json Registry::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

void Registry::SetRoutes(Json routes) {
  std::lock_guard lock(mu_);
  if (routes == routes_) return;
  routes_ = std::move(routes);
  ChangedLocked();
}

size_t Registry::size() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

uint64_t Registry::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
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
    if (!node.public_key.empty()) nodes.back()["publicKey"] = node.public_key;
  }
  Json state = {{"format", kStateFormat}, {"nodes", std::move(nodes)}, {"routes", routes_}};
  return state.dump(2, ' ', false, Json::error_handler_t::replace);
}

Error Registry::Flush() {
  if (options_.state_path.empty()) return Error();
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!unsaved_) return Error();
    text = SerializeLocked();
    unsaved_ = false;
  }
  Error err = fs::WriteFileAtomic(options_.state_path, text);
  std::lock_guard lock(mu_);
  if (err) {
    // Tried again with the next change, or at the latest when the hub
    // stops.
    unsaved_ = true;
  } else {
    writes_++;
  }
  return err;
}

}  // namespace lv::hub
