// The proofs between the hub and its nodes on loopback: a node with a key
// is pinned to it, no one else may greet with its id (on line or not), a
// node without one works as before, and a node that trusts the classroom
// key joins its hub at once and refuses any other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "hub/hub.h"
#include "node/agent.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "support/support.h"
#include "trust/keys.h"
#include "trust/proof.h"
#include "ws/conn.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;

signing::PrivateKey NewKey() { return signing::PrivateKey::Generate().value(); }

class HubTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.http_address = "127.0.0.1:0";
    options_.discovery_address = "";
    options_.state_path = path::Join({dir_.path(), "state.json"});
    options_.advertise = "127.0.0.1";
    options_.takeover_wait = 300ms;
    options_.classroom_key = std::make_shared<const signing::PrivateKey>(NewKey());
  }
  void TearDown() override { Stop(); }

  void Start() {
    auto hub = Hub::Create(options_);
    ASSERT_TRUE(hub.ok()) << hub.error().message();
    hub_ = std::move(hub).value();
    running_ = std::make_unique<CancelSource>();
    runner_ = std::thread([this] { EXPECT_FALSE(hub_->Run(running_->context())); });
  }
  void Stop() {
    if (!hub_) return;
    running_->Cancel();
    runner_.join();
    hub_.reset();
  }
  std::string Base() const { return "127.0.0.1:" + std::to_string(hub_->HttpEndpoint().port); }

  bool Online(const std::string& id) { return hub_->registry().Online(id).value_or(false); }
  bool AwaitOnline(const std::string& id, bool want) {
    for (int i = 0; i < 200; i++) {
      if (Online(id) == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::unique_ptr<ws::Conn> Dial() {
    auto conn = ws::Conn::Dial("ws://" + Base() + "/ctl", {}, 5s);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return nullptr;
    (*conn)->SetReadTimeout(10s);
    return std::move(conn).value();
  }

  static control::Msg Hello(const std::string& id) {
    return {.type = "hello", .id = id, .name = "教室 " + id, .kind = "both", .ingest = "push", .version = "0.6.7"};
  }

  // A greeting with `key` (nullopt: none) that answers the hub's challenge
  // with `prove` (the real node signs with its key over what the hub
  // named). Returns the hub's last answer: a welcome when the greeting went
  // through, else the error.
  struct Greeting {
    std::unique_ptr<ws::Conn> conn;
    control::Msg welcome;
    control::Msg answer;
  };
  using Prover = std::function<std::string(const control::Msg& welcome, const std::string& id, net::Endpoint hub)>;
  Greeting Greet(const std::string& id, const std::optional<signing::PrivateKey>& key, const Prover& prove) {
    Greeting g;
    g.conn = Dial();
    if (!g.conn) return g;
    control::Msg hello = Hello(id);
    const trust::Challenge challenge = trust::NewChallenge().value();
    if (key) {
      hello.public_key = trust::EncodePublicKey(key->public_key());
      hello.challenge = trust::EncodeChallenge(challenge);
    }
    EXPECT_FALSE(g.conn->WriteJSON(hello));
    EXPECT_FALSE(g.conn->ReadJSON(&g.answer));
    if (!key || g.answer.type != "welcome") return g;
    g.welcome = g.answer;
    // The hub proves itself to every node that asks.
    const Error hub_proven =
        trust::VerifyHubProof(options_.classroom_key->public_key(), {challenge, id, g.conn->RemoteEndpoint()},
                              trust::ParseSignature(g.welcome.proof).value_or(signing::Signature{}));
    EXPECT_FALSE(hub_proven) << hub_proven.message();
    EXPECT_FALSE(
        g.conn->WriteJSON(control::Msg{.type = "proof", .proof = prove(g.welcome, id, g.conn->RemoteEndpoint())}));
    // Nothing answers an accepted proof; a refused one gets an error.
    g.conn->SetReadTimeout(300ms);
    control::Msg after;
    if (!g.conn->ReadJSON(&after)) g.answer = after;
    g.conn->SetReadTimeout(10s);
    return g;
  }
  static Prover SignWith(const signing::PrivateKey& key) {
    return [&key](const control::Msg& welcome, const std::string& id, net::Endpoint hub) {
      const trust::Challenge challenge = trust::ParseChallenge(welcome.challenge).value();
      return trust::EncodeSignature(trust::SignNodeProof(key, {challenge, id, welcome.session, hub}).value());
    };
  }

  ::lv::testing::TempDir dir_;
  Options options_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<CancelSource> running_;
  std::thread runner_;
};

TEST_F(HubTrustTest, AKeyIsPinnedByTheFirstGreetingAndSurvivesARestart) {
  const signing::PrivateKey node = NewKey();
  Start();
  {
    Greeting g = Greet("pc-01", node, SignWith(node));
    EXPECT_EQ(g.answer.type, "welcome") << g.answer.message;
    EXPECT_TRUE(AwaitOnline("pc-01", true));
    // Each session has its own challenge and session.
    Greeting again = Greet("pc-01", node, SignWith(node));
    EXPECT_NE(again.welcome.challenge, g.welcome.challenge);
    EXPECT_NE(again.welcome.session, g.welcome.session);
    EXPECT_TRUE(AwaitOnline("pc-01", true));
  }
  EXPECT_TRUE(AwaitOnline("pc-01", false));
  Stop();
  ASSIGN_OR_FAIL(std::string state, fs::ReadFile(options_.state_path));
  EXPECT_NE(state.find(trust::EncodePublicKey(node.public_key())), std::string::npos);

  Start();
  const signing::PrivateKey other = NewKey();
  Greeting impostor = Greet("pc-01", other, SignWith(other));
  EXPECT_EQ(impostor.answer.type, "error");
  Greeting real = Greet("pc-01", node, SignWith(node));
  EXPECT_EQ(real.answer.type, "welcome") << real.answer.message;
  EXPECT_TRUE(AwaitOnline("pc-01", true));
}

// Whoever greets with a pinned id must prove the pinned key: without a key,
// with another one, with the right public key but no proof of it, or with
// a proof made for another session. While the real node is off line the
// impostor does not get its place, and while it is on line the impostor
// does not displace it; the real node comes back either way.
TEST_F(HubTrustTest, AnImpostorOfAPinnedIdIsRefusedOnLineAndOffLine) {
  const signing::PrivateKey node = NewKey();
  const signing::PrivateKey other = NewKey();
  std::string captured;  // a proof the real node made for an earlier session
  Start();
  {
    Greeting first = Greet("pc-02", node, [&](const control::Msg& welcome, const std::string& id, net::Endpoint hub) {
      captured = SignWith(node)(welcome, id, hub);
      return captured;
    });
    ASSERT_EQ(first.answer.type, "welcome") << first.answer.message;
  }
  ASSERT_TRUE(AwaitOnline("pc-02", false));

  struct Case {
    const char* name;
    std::function<Greeting()> greet;
  };
  const Case cases[] = {
      {"no key", [&] { return Greet("pc-02", std::nullopt, nullptr); }},
      {"another key", [&] { return Greet("pc-02", other, SignWith(other)); }},
      {"the public key without the private",
       [&] {
         return Greet("pc-02", node, [&](const control::Msg&, const std::string&, net::Endpoint) {
           return trust::EncodeSignature(signing::Signature{});
         });
       }},
      {"a proof of an earlier session",
       [&] {
         return Greet("pc-02", node, [&](const control::Msg&, const std::string&, net::Endpoint) { return captured; });
       }},
      {"the hub's challenge signed by another key", [&] { return Greet("pc-02", node, SignWith(other)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Off line: refused, and the id stays off line.
    Greeting off = c.greet();
    EXPECT_EQ(off.answer.type, "error");
    EXPECT_FALSE(Online("pc-02"));

    // On line: refused at once, and the real node keeps its session.
    Greeting real = Greet("pc-02", node, SignWith(node));
    ASSERT_EQ(real.answer.type, "welcome") << real.answer.message;
    ASSERT_TRUE(AwaitOnline("pc-02", true));
    Greeting on = c.greet();
    EXPECT_EQ(on.answer.type, "error");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Online("pc-02"));
    EXPECT_FALSE(real.conn->WriteJSON(control::Msg{.type = "status", .status = control::Status{}}));
    EXPECT_TRUE(Online("pc-02"));
    real.conn->Close();
    ASSERT_TRUE(AwaitOnline("pc-02", false));
  }
}

// Nothing of a greeting with a key counts before its proof: the node is
// not in the roster, not on line, and no other message takes the proof's
// place.
TEST_F(HubTrustTest, NothingIsRegisteredBeforeTheNodesProof) {
  const signing::PrivateKey node = NewKey();
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  control::Msg hello = Hello("pc-03");
  hello.public_key = trust::EncodePublicKey(node.public_key());
  hello.challenge = trust::EncodeChallenge(trust::NewChallenge().value());
  ASSERT_FALSE(conn->WriteJSON(hello));
  control::Msg welcome;
  ASSERT_FALSE(conn->ReadJSON(&welcome));
  EXPECT_EQ(welcome.type, "welcome");
  EXPECT_FALSE(welcome.proof.empty());
  EXPECT_FALSE(hub_->registry().Online("pc-03").has_value()) << "not even known";
  ASSERT_FALSE(conn->WriteJSON(control::Msg{.type = "status", .status = control::Status{}}));
  control::Msg refused;
  ASSERT_FALSE(conn->ReadJSON(&refused));
  EXPECT_EQ(refused.type, "error");
  EXPECT_FALSE(hub_->registry().Online("pc-03").has_value());
  // The key was not pinned by the greeting that did not prove it.
  EXPECT_EQ(hub_->registry().PinnedKey("pc-03"), "");
}

TEST_F(HubTrustTest, ANodeWithoutAKeyWorksAsBefore) {
  Start();
  Greeting g = Greet("pc-04", std::nullopt, nullptr);
  EXPECT_EQ(g.answer.type, "welcome");
  EXPECT_TRUE(g.answer.proof.empty());
  EXPECT_TRUE(AwaitOnline("pc-04", true));
  g.conn->Close();
  ASSERT_TRUE(AwaitOnline("pc-04", false));
  EXPECT_EQ(Greet("pc-04", std::nullopt, nullptr).answer.type, "welcome");
}

// --- the node program's agent against a real hub -----------------------

class NoCapture final : public node::Capture {
 public:
  Result<std::vector<std::string>> EncoderArgs(const Context&, const node::Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> InputArgs(const node::Input&, const node::Input*, const node::Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<node::Input>> List(const Context&) override { return std::vector<node::Input>{}; }
  std::vector<std::string> Notes() override { return {}; }
};

class LogLines {
 public:
  LogLines() {
    log::Configure(log::NodeStyle(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::Configure(log::NodeStyle()); }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(HubTrustTest, ANodeThatTrustsTheClassroomKeyJoinsItsHubAndRefusesAnother) {
  const std::string classroom = trust::EncodePublicKey(options_.classroom_key->public_key());
  struct Case {
    const char* name;
    std::shared_ptr<const signing::PrivateKey> hub_key;
    bool joins;
  };
  const Case cases[] = {
      {"the classroom's hub", options_.classroom_key, true},
      {"a hub with another key", std::make_shared<const signing::PrivateKey>(NewKey()), false},
      {"a hub without a key", nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    options_.classroom_key = c.hub_key;
    Start();
    node::AgentEnvironment env;
    env.timings.first_reconnect_delay = 20ms;
    env.timings.max_reconnect_delay = 40ms;
    env.timings.status_interval = 50ms;
    env.host_name = [] { return std::string("h"); };
    env.local_mac = [](std::string_view) { return std::string(); };
    env.key_file = path::Join({dir_.path(), "node-" + std::to_string(n) + ".key"});
    std::atomic<int> dials = 0;
    env.dial = [&dials](const Context& ctx, std::string_view url, Clock::duration limit) {
      ++dials;
      return node::DialWebSocket(ctx, url, limit);
    };
    const std::string id = "pc-agent-" + std::to_string(n++);
    NoCapture cap;
    auto agent = node::Agent::NewAgent(&cap, "", {Base(), "", id, "教室", "both", classroom}, env);
    CancelSource run;
    std::thread runner([&] { agent->Run(run.context()); });
    if (c.joins) {
      EXPECT_TRUE(AwaitOnline(id, true));
      EXPECT_EQ(hub_->registry().PinnedKey(id),
                trust::EncodePublicKey(trust::LoadKeyFile(env.key_file).value().public_key()));
    } else {
      // Several refused sessions.
      for (int i = 0; i < 500 && dials < 4; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GE(dials, 4);
      EXPECT_FALSE(agent->HubRefusal().empty());
      EXPECT_EQ(logs.Count("不接受 Hub 的指令"), 1u);
      EXPECT_FALSE(hub_->registry().Online(id).has_value()) << "the node never proved itself to it";
    }
    run.Cancel();
    runner.join();
    Stop();
  }
}

}  // namespace
}  // namespace lv::hub
