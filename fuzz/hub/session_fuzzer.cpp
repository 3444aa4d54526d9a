// The hub's handling of control sessions, without sockets: each input line
// is one message from one of two peers on different addresses, handed to
// the hub's session handling as the connection would hand it.
//
// A line starts with a letter that says who sends what: 'A'/'B' a text
// message from the first or second peer, 'a'/'b' a binary one, 'S' the
// first peer stops answering pings, 'E'/'F' the first or second session
// ends (a new one starts with the next message). The rest of the line is
// the payload. The hub has a classroom key, so that greetings with a key
// (and proofs, which no input can forge) go the whole way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/log.h"
#include "control/msg.h"
#include "hub/registry.h"
#include "hub/session.h"
#include "platform/signing.h"
#include "trust/keys.h"

namespace {

using lv::hub::SessionHandler;

// The connection: answers are checked to be well-formed and then dropped.
class FakeLink final : public lv::hub::SessionLink {
 public:
  lv::Error Send(const lv::control::Msg& msg) override {
    if (closed) return lv::NewError("closed");
    const std::string text = lv::control::Encode(msg);
    if (!lv::control::Decode(text).ok()) std::abort();
    return lv::Error();
  }
  void Post(const lv::control::Msg& msg) override { (void)Send(msg); }
  void Refuse(const std::string& why) override {
    lv::control::Msg error;
    error.type = "error";
    error.message = why;
    (void)Send(error);
    closed = true;
  }
  void Close() override { closed = true; }
  bool Answers(lv::Clock::duration) override { return answers && !closed; }

  bool closed = false;
  bool answers = true;
};

struct Peer {
  lv::net::Endpoint remote;
  std::shared_ptr<FakeLink> link;
  std::unique_ptr<SessionHandler> handler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kQuiet = [] {
    lv::log::Configure(lv::log::Style{}, [](std::string_view) {});
    return true;
  }();
  (void)kQuiet;
  static const auto kClassroomKey =
      std::make_shared<const lv::signing::PrivateKey>(lv::signing::PrivateKey::Generate().value());
  const lv::net::Endpoint hub = {lv::net::IpAddress::V4(10, 0, 0, 10), 39100};
  lv::hub::Registry::Options registry_options;
  registry_options.max_nodes = 4;
  auto registry = lv::hub::Registry::Load(registry_options);
  if (!registry.ok()) std::abort();
  lv::hub::SessionTable table;
  lv::hub::SessionRules rules;
  rules.token = "secret";
  rules.burst = 1e9;
  rules.takeover_wait = {};
  rules.classroom_key = kClassroomKey;

  Peer peers[2];
  peers[0].remote = {lv::net::IpAddress::V4(10, 0, 0, 1), 50000};
  peers[1].remote = {lv::net::IpAddress::V4(10, 0, 0, 2), 50001};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const char op = line[0];
    const std::string_view payload = line.substr(1);
    Peer& peer = peers[(op == 'B' || op == 'b' || op == 'F') ? 1 : 0];
    if (op == 'S') {
      if (peer.link) peer.link->answers = false;
      continue;
    }
    if (op == 'E' || op == 'F') {
      peer.handler.reset();
      peer.link.reset();
      continue;
    }
    if (!peer.handler || peer.link->closed) {
      peer.handler.reset();
      peer.link = std::make_shared<FakeLink>();
      peer.handler = std::make_unique<SessionHandler>(**registry, table, rules, peer.link, peer.remote, hub);
    }
    if (!peer.handler->Handle(op == 'A' || op == 'B', payload)) peer.handler.reset();
  }

  // Whatever was sent, the roster stays within its bounds and prints.
  if ((*registry)->size() > registry_options.max_nodes) std::abort();
  const nlohmann::ordered_json state = (*registry)->Snapshot();
  (void)state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  for (const auto& node : state["nodes"]) {
    for (const char* key : {"platform", "version", "host", "mac", "kind"}) {
      if (node[key].get<std::string>().size() > lv::hub::kMaxFieldBytes) std::abort();
    }
  }
  // Only a key that was read as one is ever pinned.
  for (const auto& node : state["nodes"]) {
    const std::string key = (*registry)->PinnedKey(node["id"].get<std::string>());
    if (!key.empty() && !lv::trust::ParsePublicKey(key).ok()) std::abort();
  }
  for (Peer& peer : peers) peer.handler.reset();
  return 0;
}
