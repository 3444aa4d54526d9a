/*
 * Takes one connection from its first message to its end, admitting a node to the hub's roster
 * only after its greeting has passed the checks. Handle meters each message, then sends it to
 * Greet until a session number is held and to Report afterwards. A greeting without a key goes
 * straight to Enter, while one with a key is parked until the next message proves the key. Enter
 * registers the node and puts its link in the shared SessionTable, and End undoes both. Handlers
 * on different threads meet in that table, whose mutex covers its lookups and edits but not calls
 * on a link.
 */
#include "hub/session.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "http/server.h"
#include "hub/hub.h"
#include "trust/keys.h"

namespace lv::hub {

namespace {

// What is wrong with a greeting, or "" when nothing is. Characters that
// do not show (controls, direction overrides, broken UTF-8) could make
// one computer pass for another in the console, so they are refused.
std::string CheckHello(const control::Msg& hello) {
  if (hello.id.empty()) return "hello 缺少 id";
  if (hello.id.size() > kMaxIdBytes || HasHiddenCharacter(hello.id)) return "id 太長或含有控制字元";
  // An empty name is accepted, unlike an empty id. Both limits count bytes, not characters.
  if (hello.name.size() > kMaxNameBytes || HasHiddenCharacter(hello.name)) return "name 太長或含有控制字元";
  return "";
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view expected) {
  // Every byte offered is compared, against the expected one or against
  // itself beyond its end, so that the time tells nothing of the secret.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); i++) {
    // With "abc" offered for "ab", diff starts at 1 and the third byte is compared with itself, so
    // the loop still runs three times and the answer is false.
    const char other = i < expected.size() ? expected[i] : given[i];
    diff |= static_cast<unsigned char>(given[i] ^ other);
  }
  return diff == 0;
}

void SessionTable::Add(uint64_t session, Entry entry) {
  std::lock_guard lock(mu_);
  sessions_[session] = std::move(entry);
}

void SessionTable::Remove(uint64_t session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
}

// Returns a copy, so the link stays usable by the caller even if its session is removed meanwhile.
std::optional<SessionTable::Entry> SessionTable::Find(uint64_t session) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionTable::Close(uint64_t session) {
  // The link is kept alive by the copy, so the close happens outside the
  // table's lock.
  if (auto entry = Find(session)) entry->link->Close();
}

std::optional<uint64_t> SessionTable::MayLog(const std::string& key) {
  constexpr auto kInterval = std::chrono::seconds(10);
  // Beyond this many addresses the memory is simply forgotten.
  constexpr size_t kMaxKeys = 4096;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  // Only a new key can trigger the clearing. Keys forgotten this way log again at once, and their
  // counts of omitted lines are lost.
  if (logged_.size() >= kMaxKeys && !logged_.contains(key)) logged_.clear();
  auto [it, fresh] = logged_.try_emplace(key, Logged{now, 0});
  if (fresh) return 0;
  // Refusals at 0, 3, 7 and 12 s return 0, nullopt, nullopt and 2. The line logged at 12 s starts
  // the next interval.
  if (now - it->second.at < kInterval) {
    it->second.left_out++;
    return std::nullopt;
  }
  const uint64_t left_out = it->second.left_out;
  it->second = Logged{now, 0};
  return left_out;
}

template <typename... Args>
void SessionHandler::LogRefusal(std::string_view kind, std::string_view format, const Args&... args) {
  // The key uses the IP without the port, so a peer that reconnects from a new port stays under
  // the same limit, whichever node id it offers.
  const auto left_out = table_.MayLog(std::string(kind) + " " + remote_.ip.ToString());
  if (!left_out) return;
  std::string line = Sprintf(format, args...);
  if (*left_out > 0) line += Sprintf("（之前還有 %d 則相同的紀錄未列出）", *left_out);
  log::Print(line);
}

// The bucket starts full, so a node may send its burst at once. The registry, table and rules are
// held by reference and must outlive the handler.
SessionHandler::SessionHandler(Registry& registry, SessionTable& table, const SessionRules& rules,
                               std::shared_ptr<SessionLink> link, net::Endpoint remote, net::Endpoint local)
    : registry_(registry),
      table_(table),
      rules_(rules),
      link_(std::move(link)),
      remote_(remote),
      remote_text_(remote.ToString()),
      local_(local),
      tokens_(rules.burst),
      refilled_(Clock::now()) {}

SessionHandler::~SessionHandler() { End(Error()); }

bool SessionHandler::Handle(bool text, std::string_view payload) {
  // The limit comes before any decoding, so a flood costs little more than
  // reading it.
  if (!Admit()) {
    // Messages over the rate are dropped without an answer. The count covers the whole session and
    // is not reset by admitted messages: with a limit of 100, the 101st drop ends the session.
    if (++dropped_ <= rules_.max_dropped) return true;
    LogRefusal("flood", "節點 %s（來自 %s）訊息太頻繁，已結束連線",
               node_id_.empty() ? std::string("?") : Printable(node_id_), Printable(remote_text_));
    link_->Refuse("訊息太頻繁，連線結束");
    return false;
  }
  // A message that is not text or does not decode has used up a token but does not end the
  // session, as long as the error answer can be sent.
  if (!text) return Answer("只接受 JSON 文字訊息");
  auto msg = control::Decode(payload);
  if (!msg.ok()) return Answer(Sprintf("訊息格式錯誤：%v", msg.error()));
  // The number stays 0 until Enter has registered the node, so a proof also passes through Greet.
  if (number_ == 0) return Greet(*msg);
  return Report(*msg);
}

bool SessionHandler::Admit() {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  // Fractions of a token carry over. At 5 per second an empty bucket holds 0.5 after 0.1 s, which
  // refuses a message; 0.2 s later it holds 1.5, which admits one and leaves 0.5.
  tokens_ = std::min(rules_.burst, tokens_ + seconds * rules_.per_second);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool SessionHandler::Answer(std::string why) {
  control::Msg error;
  error.type = std::string(control::kError);
  error.message = std::move(why);
  return !link_->Send(error);
}

bool SessionHandler::Greet(const control::Msg& hello) {
  // Must come before the type check, which would refuse a proof for not being a hello.
  if (pending_) return Prove(hello);
  if (hello.type != control::kHello) {
    link_->Refuse("第一則訊息必須是 hello");
    return false;
  }
  if (std::string why = CheckHello(hello); !why.empty()) {
    LogRefusal("hello", "拒絕 %s 的 hello：%s", Printable(remote_text_), why);
    link_->Refuse(why);
    return false;
  }
  // The token is checked only when the hub has one.
  if (!rules_.token.empty() && !SameSecret(hello.token, rules_.token)) {
    LogRefusal("token", "拒絕節點 %s（來自 %s）：token 不符", Printable(hello.id), Printable(remote_text_));
    link_->Refuse("token 不符，拒絕註冊");
    return false;
  }
  if (!KeyFits(hello)) return false;
  if (!hello.public_key.empty()) return AskProof(hello);
  return Enter(hello, true);
}

// An id with no pinned key may greet with or without one. Once a key is pinned, the greeting must
// carry exactly the same text. The node's challenge is parsed here too, which AskProof relies on
// when it takes the value unchecked.
bool SessionHandler::KeyFits(const control::Msg& hello) {
  const std::string pinned = registry_.PinnedKey(hello.id);
  std::string why;
  if (hello.public_key.empty()) {
    if (!pinned.empty()) why = "這個 id 已綁定節點金鑰，hello 必須附上金鑰";
  } else if (auto key = trust::ParsePublicKey(hello.public_key); !key.ok()) {
    why = Sprintf("publicKey 無效：%v", key.error());
  } else if (!pinned.empty() && pinned != hello.public_key) {
    why = "這個 id 已綁定另一把節點金鑰";
  } else if (!hello.challenge.empty() && !trust::ParseChallenge(hello.challenge).ok()) {
    why = "challenge 格式錯誤";
  }
  if (why.empty()) return true;
  LogRefusal("key", "拒絕節點 %s（來自 %s）：%s", Printable(hello.id), Printable(remote_text_), why);
  link_->Refuse(why + "，拒絕註冊");
  return false;
}

bool SessionHandler::AskProof(const control::Msg& hello) {
  auto key = trust::ParsePublicKey(hello.public_key);
  auto challenge = trust::NewChallenge();
  // A second random value names the session. The node's proof is verified over it as well as over
  // the challenge.
  auto session = trust::NewChallenge();
  if (!key.ok() || !challenge.ok() || !session.ok()) {
    log::Printf("無法為節點 %s 產生挑戰：%v", Printable(hello.id),
                !key.ok()         ? key.error()
                : !challenge.ok() ? challenge.error()
                                  : session.error());
    link_->Refuse("Hub 無法產生挑戰");
    return false;
  }
  control::Msg welcome;
  welcome.type = std::string(control::kWelcome);
  welcome.hub_version = std::string(kVersion);
  welcome.heartbeat_sec = rules_.heartbeat.count();
  welcome.challenge = trust::EncodeChallenge(*challenge);
  welcome.session = trust::EncodeChallenge(*session);
  // The hub proves itself only if the node sent a challenge and a classroom key is configured. The
  // signature covers that challenge, the node's id and the address it dialed.
  if (!hello.challenge.empty() && rules_.classroom_key) {
    // Checked by KeyFits.
    const trust::Challenge theirs = trust::ParseChallenge(hello.challenge).value();
    auto proof = trust::SignHubProof(*rules_.classroom_key, {theirs, hello.id, local_});
    if (!proof.ok()) {
      log::Printf("無法為節點 %s 簽署 Hub 證明：%v", Printable(hello.id), proof.error());
      link_->Refuse("Hub 無法證明身分");
      return false;
    }
    welcome.proof = trust::EncodeSignature(*proof);
  }
  // The whole greeting is kept, because registration after the proof uses its fields and the proof
  // message is read only for its signature.
  pending_.emplace(Pending{hello, *key, *challenge, welcome.session});
  return !link_->Send(welcome);
}

bool SessionHandler::Prove(const control::Msg& msg) {
  const Pending pending = std::move(*pending_);
  // Moving out of an optional leaves it engaged, so the reset is what makes a challenge good for
  // one attempt, whatever message arrives.
  pending_.reset();
  if (msg.type != control::kProof) {
    link_->Refuse("welcome 之後必須送出 proof");
    return false;
  }
  Error err;
  if (auto signature = trust::ParseSignature(msg.proof); !signature.ok()) {
    err = signature.error();
  } else {
    err =
        trust::VerifyNodeProof(pending.key, {pending.challenge, pending.hello.id, pending.session, local_}, *signature);
  }
  if (err) {
    LogRefusal("proof", "拒絕節點 %s（來自 %s）：%v", Printable(pending.hello.id), Printable(remote_text_), err);
    link_->Refuse("節點無法證明持有綁定的金鑰，拒絕註冊");
    return false;
  }
  return Enter(pending.hello, false);
}

bool SessionHandler::Enter(const control::Msg& hello, bool welcome_now) {
  // Comes after the token, key and proof checks because it may block for takeover_wait while the
  // current holder is pinged. A greeting that failed those checks never causes that wait.
  if (!MayTakeOver(hello.id)) return false;

  auto registration = registry_.Register(hello, net::AddressKey(remote_.ip));
  if (!registration.ok()) {
    LogRefusal("register", "拒絕節點 %s（來自 %s）：%v", Printable(hello.id), Printable(remote_text_),
               registration.error());
    if (Is(registration.error(), kErrRosterFull)) {
      link_->Refuse(Sprintf("節點數已達上限（%d），拒絕註冊", registry_.MaxNodes()));
    } else if (Is(registration.error(), kErrTooManyNewNodes)) {
      link_->Refuse("這個位址新增的節點太多或太快，拒絕註冊");
    } else {
      link_->Refuse(registration.error().message());
    }
    return false;
  }
  // From here End has something to undo, so a welcome that fails to send below can simply return
  // false.
  number_ = registration->session;
  node_id_ = hello.id;
  table_.Add(number_, SessionTable::Entry{link_, remote_});
  if (registration->replaced_session != 0) {
    // A node that reconnects before its old connection has died keeps
    // only the new one.
    const auto old = table_.Find(registration->replaced_session);
    log::Printf("節點 %s 的連線由 %s 換成 %s", Printable(node_id_),
                old ? Printable(old->remote.ToString()) : std::string("?"), Printable(remote_text_));
    table_.Close(registration->replaced_session);
  }
  log::Printf("節點 %s（%s）上線，來自 %s，版本 %s", Printable(node_id_), Printable(hello.name),
              Printable(remote_text_), Printable(hello.version));
  if (welcome_now) {
    control::Msg welcome;
    welcome.type = std::string(control::kWelcome);
    welcome.hub_version = std::string(kVersion);
    welcome.heartbeat_sec = rules_.heartbeat.count();
    if (link_->Send(welcome)) return false;
  }
  // Runs after the welcome has been sent on either path, so messages the callback sends to this
  // node follow it.
  if (rules_.welcomed) rules_.welcomed(node_id_, hello.status);
  return true;
}

bool SessionHandler::MayTakeOver(const std::string& id) {
  const uint64_t current = registry_.CurrentSession(id);
  if (current == 0) return true;
  // The registry and the table are asked separately, so the current session may be missing here.
  // It then has no link to ping, and the greeting may proceed.
  const auto entry = table_.Find(current);
  // The same computer reconnecting: its old connection is dead or dying.
  if (!entry || entry->remote.ip == remote_.ip) return true;
  // A node whose network went away reconnects from wherever it is now;
  // its old session no longer answers, and only then is it replaced.
  if (!entry->link->Answers(rules_.takeover_wait)) return true;
  LogRefusal("takeover", "拒絕節點 %s（來自 %s）：它已從 %s 上線，且仍有回應", Printable(id), Printable(remote_text_),
             Printable(entry->remote.ToString()));
  link_->Refuse("這個 id 的節點已從其他位址上線，拒絕接手");
  return false;
}

bool SessionHandler::Report(const control::Msg& msg) {
  if (msg.type == control::kStatus) {
    registry_.UpdateStatus(node_id_, number_, msg);
    return true;
  }
  if (msg.type == control::kHello) {
    // A repeated hello under the same id is accepted for its status alone. The status is copied
    // into a fresh message, so a changed name or key in it does not reach the registry.
    if (msg.id != node_id_) return Answer("同一條連線不能換節點 id");
    if (msg.status) {
      control::Msg status;
      status.status = msg.status;
      registry_.UpdateStatus(node_id_, number_, status);
    }
    return true;
  }
  return Answer(Sprintf("不認得的訊息類型 %q", BoundText(msg.type, kMaxFieldBytes)));
}

void SessionHandler::End(const Error& why) {
  // Makes a second call harmless, as when the destructor follows an explicit End.
  if (ended_) return;
  ended_ = true;
  // A connection that never registered has no entry to remove and no departure to report.
  if (number_ == 0) return;
  // Removal goes by session number, so a replaced session that ends late leaves its successor's
  // entry in place.
  table_.Remove(number_);
  registry_.EndSession(node_id_, number_);
  if (rules_.left) rules_.left(node_id_);
  log::Printf("節點 %s 離線（%s）", Printable(node_id_), Printable(why ? why.message() : std::string("連線結束")));
}

}  // namespace lv::hub
