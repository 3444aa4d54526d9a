// The hub's roster of nodes: who has registered, what each last reported,
// and who is on line now. The roster survives a restart through the state
// file; statuses and sessions do not. The state file also keeps the hub's
// routes, which the registry holds as their JSON for RouteTable, so that
// roster and routes are always written together in one file.
//
// Everything a node sends is kept within fixed bounds: each text field is
// cut to a length, the lists of a status to a count, and the roster to a
// number of nodes, so that neither memory, /api/state nor the state file
// grows with what one peer sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "control/msg.h"

namespace lv::hub {

// Longest text field kept from a node (platform, version, host, ...).
inline constexpr size_t kMaxFieldBytes = 128;
inline constexpr size_t kMaxIdBytes = 128;
inline constexpr size_t kMaxNameBytes = 256;
// Longest free text kept from a status (a note).
inline constexpr size_t kMaxNoteBytes = 512;
// Most entries kept of a status's inputs and displays.
inline constexpr size_t kMaxReportEntries = 64;
// A state file beyond this size is not one this hub wrote. The largest it
// writes is well below: a full roster (1000 nodes, about 1 kB each) and the
// most routes (64 of 1000 receivers, under 0.5 kB each) make about 35 MB.
inline constexpr uint64_t kMaxStateFileBytes = 64 << 20;

// Refused registration of a new node while the roster is full.
extern const Error kErrRosterFull;
// Refused registration of a node whose id has a pinned key other than the
// greeting's (or no key in the greeting).
extern const Error kErrKeyMismatch;
// A node's public key in its text form ("lvk1:...", 91 characters).
inline constexpr size_t kMaxPublicKeyBytes = 128;
// Refused registration of a new node from a computer that has added too
// many, or too many too quickly.
extern const Error kErrTooManyNewNodes;
// A node the roster does not have.
extern const Error kErrUnknownNode;

// `text` cut to at most `max_bytes` at a character boundary.
std::string BoundText(std::string_view text, size_t max_bytes);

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
  // The node's public key as its first greeting with a key gave it; ""
  // for a node that has never had one. Every later greeting must carry
  // the same (and prove it holds it); forgotten with the record.
  std::string public_key;

  // While the node's session lasts.
  uint64_t session = 0;  // 0: off line
  std::optional<control::Status> status;
  std::optional<std::vector<control::Input>> inputs;
  std::optional<std::vector<control::Display>> displays;
};

class Registry {
 public:
  struct Options {
    // "" keeps the roster in memory only.
    std::string state_path;
    // Nodes beyond this many are refused; known nodes always come back.
    size_t max_nodes = 1000;
    // New nodes one computer (net::AddressKey) may add while the hub
    // runs, and how quickly: a burst, then one per interval. Well below
    // max_nodes, so that one computer making up ids cannot fill the roster
    // for every other.
    size_t max_new_per_address = 100;
    double new_burst = 20;
    Clock::duration new_interval = std::chrono::seconds(30);
    // A change is written at once, and then at most once in this time, so
    // that a burst of changes is written together.
    Clock::duration save_delay = std::chrono::milliseconds(500);
    // Called after every change of the roster or of a node's status, with
    // the registry's lock held: it must not call back into the registry.
    std::function<void()> changed;
  };

  // Reads the roster from the state file. A missing file is an empty
  // roster; a file that cannot be parsed, or is far too large, is moved
  // aside to `state_path` + ".corrupt" and the roster starts empty, so
  // that a damaged file never keeps the hub from starting and is never
  // lost. Entries beyond the bounds are cut or left out.
  static Result<std::unique_ptr<Registry>> Load(Options options);
  // Writes what is still unsaved.
  ~Registry();

  struct Registration {
    uint64_t session = 0;
    uint64_t replaced_session = 0;  // the node's earlier session still open, or 0
  };
  // Registers the node of a "hello" with a new session, which replaces any
  // earlier session of the same node. A new node while the roster is full
  // gets kErrRosterFull; one from a computer (`from`, its address key) that
  // is over its share of new nodes gets kErrTooManyNewNodes ("" counts
  // against no computer). The first greeting with a public key pins it to
  // the id; a greeting whose key is not the pinned one gets
  // kErrKeyMismatch. The caller has checked that the node holds the key.
  Result<Registration> Register(const control::Msg& hello, const std::string& from = "");
  // The key pinned to `id`, "" when none is (or the id is unknown).
  std::string PinnedKey(const std::string& id) const;
  // Takes the node off the roster and answers its session (0 when off
  // line), which the caller closes; kErrUnknownNode when there is none.
  Result<uint64_t> Remove(const std::string& id);
  // Keeps a "status" of the node's current session; others are ignored.
  void UpdateStatus(const std::string& id, uint64_t session, const control::Msg& status);
  // Ends the session if it is still the node's current one.
  void EndSession(const std::string& id, uint64_t session);
  // The node's current session, 0 when it is off line or unknown.
  uint64_t CurrentSession(const std::string& id) const;

  // nullopt for a node never registered.
  std::optional<bool> Online(const std::string& id) const;
  // {"nodes":[{"id","name","online",...}]}, by id.
  nlohmann::ordered_json Snapshot() const;
  size_t size() const;
  size_t MaxNodes() const { return options_.max_nodes; }

  // The routes as the state file holds them: a JSON array, entries
  // unchecked. A file without routes holds an empty one.
  nlohmann::ordered_json Routes() const;
  // Replaces the routes to be kept; written like a change of the roster.
  void SetRoutes(nlohmann::ordered_json routes);

  // Writes the roster whole (atomically) now if anything durable changed
  // since the last write. Changes are also written by themselves, at once
  // or, within a burst, a short time later; the first error is returned
  // and logged by the caller.
  Error Flush();
  // How many times the state file has been written.
  uint64_t Writes() const;

 private:
  explicit Registry(Options options) : options_(std::move(options)) {}
  std::string SerializeLocked() const;
  // Notes a change of what the state file holds. Called with mu_ held.
  void ChangedLocked();
  // Tells the owner that the roster, a status or the routes changed.
  void Notify() const;
  void WriteLater();
  // Whether `from` may add one more node now; counts it when it may.
  bool TakeNewLocked(const std::string& from);

  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, NodeRecord> nodes_;
  // New nodes added while the hub runs, per computer.
  struct NewNodes {
    size_t count = 0;
    double tokens = 0;
    Clock::time_point refilled;
  };
  std::map<std::string, NewNodes> new_nodes_;
  nlohmann::ordered_json routes_ = nlohmann::ordered_json::array();
  uint64_t next_session_ = 1;
  bool unsaved_ = false;  // a durable change not yet written
  bool stopping_ = false;
  uint64_t writes_ = 0;
  std::optional<Clock::time_point> last_write_;
  std::condition_variable changed_;

  // Serialises writes of the file, so that an older roster never
  // overwrites a newer one. Lock order: save_mu_, then mu_.
  std::mutex save_mu_;
  std::thread writer_;
};

}  // namespace lv::hub
