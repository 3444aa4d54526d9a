// The hub's roster of nodes: who has registered, what each last reported,
// and who is on line now. The roster survives a restart through the state
// file; statuses and sessions do not.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "control/msg.h"

namespace lv::hub {

struct NodeRecord {
  // Kept in the state file.
  std::string id;
  std::string name;
  std::string kind;
  std::string host;
  std::string mac;
  std::string platform;
  std::string version;
  std::string last_seen;  // RFC 3339, local time

  // While the node's session lasts.
  uint64_t session = 0;  // 0: off line
  std::optional<control::Status> status;
  std::optional<std::vector<control::Input>> inputs;
  std::optional<std::vector<control::Display>> displays;
};

class Registry {
 public:
  // Reads the roster from `state_path` ("" keeps it in memory only). A
  // missing file is an empty roster; a file that cannot be parsed is
  // moved aside to `state_path` + ".corrupt" and the roster starts empty,
  // so that a damaged file never keeps the hub from starting and is never
  // lost.
  static Result<std::unique_ptr<Registry>> Load(std::string state_path);

  struct Registration {
    uint64_t session = 0;
    uint64_t replaced_session = 0;  // the node's earlier session still open, or 0
  };
  // Registers the node of a "hello" with a new session, which replaces any
  // earlier session of the same node. Saves the roster.
  Registration Register(const control::Msg& hello);
  // Keeps a "status" of the node's current session; others are ignored.
  void UpdateStatus(const std::string& id, uint64_t session, const control::Msg& status);
  // Ends the session if it is still the node's current one. Saves the
  // roster.
  void EndSession(const std::string& id, uint64_t session);

  // nullopt for a node never registered.
  std::optional<bool> Online(const std::string& id) const;
  // {"nodes":[{"id","name","online",...}]}, by id.
  nlohmann::ordered_json Snapshot() const;
  size_t size() const;

  // Writes the roster whole (atomically); the first error is returned and
  // logged by the caller.
  Error Save() const;

 private:
  explicit Registry(std::string state_path) : state_path_(std::move(state_path)) {}
  std::string SerializeLocked() const;

  const std::string state_path_;
  mutable std::mutex mu_;
  std::map<std::string, NodeRecord> nodes_;
  uint64_t next_session_ = 1;
  // Serialises writes of the file, so that an older roster never
  // overwrites a newer one.
  mutable std::mutex save_mu_;
};

}  // namespace lv::hub
