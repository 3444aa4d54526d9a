// What one node's control session does to the hub, apart from the
// connection: the greeting and its checks (identity, token, roster limit,
// takeover of a node on line elsewhere), statuses, the answers, and the
// limit on how much one peer may send.
//
// The connection side reads messages and hands each to a SessionHandler;
// everything going back travels through a SessionLink, so the handling
// runs the same over a socket and in the fuzzer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/msg.h"
#include "hub/registry.h"
#include "platform/net.h"
#include "platform/signing.h"
#include "trust/proof.h"

namespace lv::hub {

// The connection under a session, as its handling sees it.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // One message to the node; a failure means the connection is gone.
  virtual Error Send(const control::Msg& msg) = 0;
  // Queues a message for the node behind those already queued and returns
  // at once, so that a node that reads slowly holds up no one else. A node
  // that lets too many pile up is disconnected. Any thread.
  virtual void Post(const control::Msg& msg) = 0;
  // Sends the error and closes the connection in order.
  virtual void Refuse(const std::string& why) = 0;
  // Ends the connection; its reader then ends the session. Any thread.
  virtual void Close() = 0;
  // Whether the node shows it is there (answers a ping) within `wait`.
  // Any thread.
  virtual bool Answers(Clock::duration wait) = 0;
};

// The sessions that have greeted, by session number, and where they come
// from. Safe from any thread.
class SessionTable {
 public:
  struct Entry {
    std::shared_ptr<SessionLink> link;
    net::Endpoint remote;
  };
  void Add(uint64_t session, Entry entry);
  void Remove(uint64_t session);
  std::optional<Entry> Find(uint64_t session) const;
  // Closes the session, if it is still open.
  void Close(uint64_t session);

  // Whether a refusal for `key` (what was refused, and from which address)
  // is logged now: one line per key and interval, so that a peer repeating
  // itself cannot fill the log. Returns how many lines for the key were
  // left out since the last one, or nullopt to leave this one out.
  std::optional<uint64_t> MayLog(const std::string& key);

 private:
  struct Logged {
    Clock::time_point at;
    uint64_t left_out = 0;
  };

  mutable std::mutex mu_;
  std::map<uint64_t, Entry> sessions_;
  std::map<std::string, Logged> logged_;
};

struct SessionRules {
  // "" accepts every node.
  std::string token;
  std::chrono::seconds heartbeat{15};
  // Messages a session may send: a burst of this many, refilled at this
  // rate. A node sends a status every 2 s.
  double burst = 20;
  double per_second = 5;
  // A session that keeps sending beyond the rate is ended after this many
  // dropped messages.
  uint64_t max_dropped = 100;
  // How long a node on line from another address gets to answer a ping
  // before a greeting with its id takes its place.
  Clock::duration takeover_wait = std::chrono::seconds(2);
  // Called on the session's thread once a node has been welcomed (with the
  // status of its greeting), and when a welcomed node's session ends.
  std::function<void(const std::string& id, const std::optional<control::Status>& status)> welcomed;
  std::function<void(const std::string& id)> left;
  // The classroom key that proves this hub to the nodes that ask (see
  // "Trust" in ARCHITECTURE.md); null answers their challenge with no
  // proof, which such a node refuses.
  std::shared_ptr<const signing::PrivateKey> classroom_key;
};

// Whether two secrets are equal, in a time that depends only on the
// length of the one offered (`given`), not on where they differ.
bool SameSecret(std::string_view given, std::string_view expected);

// Handles the messages of one session, in order, on the session's thread.
class SessionHandler {
 public:
  // `local` is this hub's end of the connection, the address the node
  // dialed, which the proofs of a node with a key are made over.
  SessionHandler(Registry& registry, SessionTable& table, const SessionRules& rules, std::shared_ptr<SessionLink> link,
                 net::Endpoint remote, net::Endpoint local = {});
  // Ends the session if End has not.
  ~SessionHandler();

  // One message as read from the connection; false when the session is
  // over (the link has then been refused or has failed).
  bool Handle(bool text, std::string_view payload);
  // Takes the node off line, if this session registered it; `why` is
  // logged.
  void End(const Error& why);

  // The node's id once greeted, "" before.
  const std::string& NodeId() const { return node_id_; }

 private:
  bool Admit();
  bool Greet(const control::Msg& hello);
  // A greeting that may register, once every check and proof is done;
  // `welcome` is false when the welcome went out with the challenge.
  bool Enter(const control::Msg& hello, bool welcome);
  // Whether the greeting's key (or its lack) fits the key pinned to its
  // id; refuses it when not.
  bool KeyFits(const control::Msg& hello);
  // Answers a greeting with a key: the welcome with this hub's proof, the
  // session and a challenge, the registration waiting for the node's proof.
  bool AskProof(const control::Msg& hello);
  // The message after such a welcome, which must be the node's proof.
  bool Prove(const control::Msg& msg);
  // Whether a greeting for `id` may take the place of the node's current
  // session; refuses it when not.
  bool MayTakeOver(const std::string& id);
  bool Report(const control::Msg& msg);
  // An error answer; false when it could not be sent.
  bool Answer(std::string why);
  // Logs a refusal of this peer, unless the same was logged a moment ago.
  template <typename... Args>
  void LogRefusal(std::string_view kind, std::string_view format, const Args&... args);

  Registry& registry_;
  SessionTable& table_;
  const SessionRules& rules_;
  std::shared_ptr<SessionLink> link_;
  const net::Endpoint remote_;
  const std::string remote_text_;
  const net::Endpoint local_;

  // A greeting with a key, waiting for the node's proof; nothing of it is
  // registered before.
  struct Pending {
    control::Msg hello;
    signing::PublicKey key;
    trust::Challenge challenge{};
    std::string session;
  };
  std::optional<Pending> pending_;

  std::string node_id_;
  uint64_t number_ = 0;  // the registered session, 0 before the greeting
  bool ended_ = false;

  double tokens_;
  Clock::time_point refilled_;
  uint64_t dropped_ = 0;
};

}  // namespace lv::hub
