// The reference hub end to end on loopback: HTTP API, console page, the
// control channel with its token check, discovery and the state file.
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "http/client.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "ws/conn.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs a real hub on loopback and drives it from outside as its clients would: HTTP for the API
// and console page, WebSocket for the control channel, UDP for discovery. A test first adjusts
// options_, then calls Start, which creates the hub and runs it on its own thread, and Stop
// cancels that run and joins the thread. The temporary directory and options_ outlive Stop, so a
// second Start in the same test finds the state file the first hub left. Effects that reach the
// hub without an answer, such as a status or a closed connection, are polled for with a bound
// instead of being assumed at once.
class HubTest : public ::testing::Test {
 protected:
  // Prepares only the options. The hub is not started here, because tests such as the token and
  // limit ones must change options_ before Hub::Create sees them.
  void SetUp() override {
    auto dir = fs::MakeTempDir("lv-hub-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port is
    // read back from the hub afterwards.
    options_.http_address = "127.0.0.1:0";
    options_.discovery_address = "127.0.0.1:0";
    options_.state_path = dir_ + "/state.json";
    // Differs from the address listened on, so a test can tell the advertised address from the
    // bound one.
    options_.advertise = "10.20.30.40";
  }
  void TearDown() override {
    // The hub stops first because stopping can still write the state file, which lies in the
    // directory removed next. A test that already called Stop is fine, as the second call returns
    // at once.
    Stop();
    (void)fs::RemoveAll(dir_);
  }

  // Tests ask for the hub's endpoints as soon as this returns, without waiting for Run, so Create
  // must already have settled the ports.
  void Start() {
    auto hub = Hub::Create(options_);
    ASSERT_TRUE(hub.ok()) << hub.error().message();
    hub_ = std::move(hub).value();
    running_ = std::make_unique<CancelSource>();
    // An Error converts to true when something failed, so this expects Run to treat cancellation
    // as a normal end.
    runner_ = std::thread([this] { EXPECT_FALSE(hub_->Run(running_->context())); });
  }
  // The order matters: cancel so Run returns, join so no thread uses the hub any more, and only
  // then destroy it. The empty hub_ afterwards marks the fixture as stopped.
  void Stop() {
    if (!hub_) return;
    running_->Cancel();
    runner_.join();
    hub_.reset();
  }

  // Valid only between Start and Stop. The port can differ after a restart, so the address is
  // built anew on each call rather than stored.
  std::string Base() const { return "127.0.0.1:" + std::to_string(hub_->HttpEndpoint().port); }

  // Bounds the request to 5 seconds. A failure is recorded and an empty response returned, so the
  // caller's own checks run on and fail instead of reading a missing value.
  http::Response Get(const std::string& path) {
    CancelSource limit(Context::Background(), 5s);
    auto response = http::Get(limit.context(), "http://" + Base() + path, 32768);
    EXPECT_TRUE(response.ok()) << path << ": " << response.error().message();
    return response.ok() ? *response : http::Response{};
  }
  Json GetJson(const std::string& path, int want_status = 200) {
    http::Response response = Get(path);
    EXPECT_EQ(response.status, want_status) << path;
    EXPECT_EQ(response.headers.Get("Content-Type").value_or(""), "application/json") << path;
    // With these arguments the parser returns a discarded value on bad JSON instead of throwing.
    return Json::parse(response.body, nullptr, false);
  }
  // The node's "online" as the hub answers it (false for an unknown node).
  Json Online(const std::string& id) {
    // Escaping keeps an id inside its one path segment; a raw slash would make another path, and
    // /api/nodes/a/b/online is a 404.
    http::Response response = Get("/api/nodes/" + http::PathEscape(id) + "/online");
    EXPECT_EQ(response.status, 200) << id;
    return Json::parse(response.body, nullptr, false)["online"];
  }
  // Whether the roster has the node at all.
  bool Known(const std::string& id) {
    // Online answers false both for a node that is off line and for one never registered, so only
    // the roster listing tells the two apart.
    const Json state = GetJson("/api/state");
    for (const Json& node : state["nodes"]) {
      if (node["id"] == id) return true;
    }
    return false;
  }
  // Waits (bounded) for the node's online state to become `want`.
  bool AwaitOnline(const std::string& id, bool want) {
    // Up to 100 tries 50 ms apart, about 5 seconds plus the time of the requests.
    for (int i = 0; i < 100; i++) {
      if (Online(id) == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Allows 5 seconds to connect and 10 for a read, so a hub that falls silent fails the test
  // instead of hanging it. Returns null after recording a failure, which callers must check before
  // using the connection.
  std::unique_ptr<ws::Conn> Dial() {
    auto conn = ws::Conn::Dial("ws://" + Base() + "/ctl", {}, 5s);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return nullptr;
    (*conn)->SetReadTimeout(10s);
    return std::move(conn).value();
  }

  // Builds a complete, acceptable greeting, so a test that spoils one field knows which one caused
  // the refusal. Name and host follow the id: "pc-07" gives "教室 pc-07" and "lab-pc-07".
  static control::Msg Hello(const std::string& id, const std::string& token = "") {
    control::Msg hello;
    hello.type = "hello";
    hello.id = id;
    hello.name = "教室 " + id;
    hello.kind = "both";
    hello.ingest = "push";
    hello.platform = "windows/amd64";
    hello.version = "0.6.7";
    hello.token = token;
    hello.host = "lab-" + id;
    hello.status = control::Status{};
    hello.status->assignment_state_known = true;
    return hello;
  }

  // Greets and returns the hub's answer.
  control::Msg Greet(ws::Conn& conn, const control::Msg& hello) {
    // Writes return an Error, so false means success here and in the tests below. The answer is
    // simply the next message on the connection, so earlier answers must have been read before
    // greeting.
    EXPECT_FALSE(conn.WriteJSON(hello));
    control::Msg answer;
    Error err = conn.ReadJSON(&answer);
    EXPECT_FALSE(err) << err.message();
    return answer;
  }

  std::string dir_;
  // Read by Start, so a change takes effect with the next hub, not the running one.
  Options options_;
  std::unique_ptr<Hub> hub_;
  // Made anew by each Start, since Stop leaves the previous one cancelled.
  std::unique_ptr<CancelSource> running_;
  std::thread runner_;
};

TEST_F(HubTest, DescribesItself) {
  Start();
  http::Response response = Get("/api/info");
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.truncated);
  const Json info = Json::parse(response.body, nullptr, false);
  ASSERT_TRUE(info.is_object()) << response.body;
  EXPECT_EQ(info["version"], "0.6.7");
  EXPECT_EQ(info["hubName"], hub_->name());
  EXPECT_FALSE(hub_->name().empty());
  EXPECT_EQ(info["hubAddr"], "10.20.30.40:" + std::to_string(hub_->HttpEndpoint().port));
  // No name was set in options_, so the hub has to find a non-empty one itself.
  EXPECT_EQ(info["hubOS"], std::string(sys::OsName()));
  EXPECT_EQ(info["hubArch"], std::string(sys::ArchName()));

  const http::Response page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.headers.Get("Content-Type").value_or("").starts_with("text/html"));
  EXPECT_NE(page.body.find("<title>Lumenvale"), std::string::npos);

  // An empty roster is still an array, not a missing key or null.
  EXPECT_EQ(GetJson("/api/state"), Json::parse(R"({"nodes":[]})"));
}

TEST_F(HubTest, AnswersUnknownPathsAndMethodsCleanly) {
  Start();
  for (const char* path :
       {"/api/nope", "/api/nodes/ghost/offline", "/api/nodes//online", "/api/nodes/a/b/online", "/index.html"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  // A plain GET of the control channel, or another protocol version.
  EXPECT_EQ(Get("/ctl").status, 400);
  // A plain TCP stream is needed to send a handshake with version 8 by hand.
  auto raw = net::TcpStream::Dial(Context::Background(), Base(), 5s);
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE(raw->WriteAll(std::string_view(
      "GET /ctl HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\nConnection: close\r\n\r\n")));
  raw->SetReadDeadline(Clock::now() + 5s);
  uint8_t chunk[1024];
  auto got = raw->Read(chunk);
  ASSERT_TRUE(got.ok());
  const std::string answer(reinterpret_cast<char*>(chunk), *got);
  // Status 426 has to name the version the server does speak, which for WebSocket is 13.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 426")) << answer;
  EXPECT_NE(answer.find("Sec-WebSocket-Version: 13"), std::string::npos) << answer;
}

TEST_F(HubTest, RegistersNodesAndKeepsTheirStatus) {
  options_.token = "class-secret";
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  const control::Msg welcome = Greet(*conn, Hello("pc-07", "class-secret"));
  EXPECT_EQ(welcome.type, "welcome");
  EXPECT_EQ(welcome.hub_version, "0.6.7");
  // The interval in use when options_.heartbeat is left alone.
  EXPECT_EQ(welcome.heartbeat_sec, 15);
  EXPECT_EQ(Online("pc-07"), true);

  control::Msg status;
  status.type = "status";
  status.status = control::Status{};
  status.status->note = "正在送畫面";
  status.status->streaming = true;
  // The greeting carried no inputs, so their appearance in the roster shows that this later
  // message has been handled.
  status.inputs = std::vector<control::Input>{{"screen:1", "screen", "螢幕 1", 1920, 1080, true, false, ""}};
  ASSERT_FALSE(conn->WriteJSON(status));
  Json node;
  // A status gets no answer on the channel, so the test polls the API for up to about 5 seconds.
  // Index 0 is enough because only one node has registered.
  for (int i = 0; i < 100; i++) {
    node = GetJson("/api/state")["nodes"][0];
    if (node.contains("inputs")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(node["id"], "pc-07");
  EXPECT_EQ(node["name"], "教室 pc-07");
  EXPECT_EQ(node["online"], true);
  EXPECT_EQ(node["host"], "lab-pc-07");
  EXPECT_EQ(node["status"]["note"], "正在送畫面");
  EXPECT_EQ(node["status"]["streaming"], true);
  EXPECT_EQ(node["inputs"][0]["id"], "screen:1");
  EXPECT_EQ(node["inputs"][0]["w"], 1920);

  // On line exactly while the session lasts.
  conn->Close();
  EXPECT_TRUE(AwaitOnline("pc-07", false));
}

TEST_F(HubTest, RefusesAGreetingWithAnotherToken) {
  options_.token = "class-secret";
  Start();
  // Covers a different token, a missing one and the right one with a trailing space, so the
  // comparison may not trim.
  for (const std::string& token : {std::string("wrong"), std::string(), std::string("class-secret ")}) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    const control::Msg answer = Greet(*conn, Hello("intruder", token));
    EXPECT_EQ(answer.type, "error") << token;
    EXPECT_EQ(answer.message, "token 不符，拒絕註冊");
    // The error answer must arrive before the connection ends; a hub that closed first would leave
    // the node without a reason.
    EXPECT_EQ(conn->ReadMessage().error(), kErrEndOfStream) << "the hub closes the session";
    EXPECT_FALSE(Known("intruder")) << "no registration";
    EXPECT_EQ(Online("intruder"), false);
  }
  EXPECT_EQ(GetJson("/api/state")["nodes"].size(), 0u);
}

TEST_F(HubTest, WithoutATokenEveryNodeMayRegister) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // options_.token is empty here, so a token the node sends anyway is no ground for refusal.
  EXPECT_EQ(Greet(*conn, Hello("pc-01", "anything")).type, "welcome");
  EXPECT_EQ(Online("pc-01"), true);
}

TEST_F(HubTest, AnswersMalformedMessagesWithAnErrorAndStaysUp) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  control::Msg answer;
  // Before the greeting: garbage and wrong types get an error answer.
  ASSERT_FALSE(conn->WriteFrame(ws::kText, "{not json"));
  ASSERT_FALSE(conn->ReadJSON(&answer));
  EXPECT_EQ(answer.type, "error");
  EXPECT_TRUE(answer.message.starts_with("訊息格式錯誤：")) << answer.message;
  // Valid JSON with a number where the id should be text. It counts as malformed, so the session
  // goes on, unlike the well-formed but unsuitable first messages further down.
  ASSERT_FALSE(conn->WriteFrame(ws::kText, R"({"type":"hello","id":7})"));
  ASSERT_FALSE(conn->ReadJSON(&answer));
  EXPECT_EQ(answer.type, "error");
  ASSERT_FALSE(conn->WriteFrame(ws::kBinary, "\x01\x02"));
  ASSERT_FALSE(conn->ReadJSON(&answer));
  EXPECT_EQ(answer.message, "只接受 JSON 文字訊息");
  // The session still works.
  EXPECT_EQ(Greet(*conn, Hello("pc-02")).type, "welcome");
  // After the greeting an unknown type is answered with its name quoted, and the node stays
  // registered and on line.
  ASSERT_FALSE(conn->WriteFrame(ws::kText, R"({"type":"dance"})"));
  ASSERT_FALSE(conn->ReadJSON(&answer));
  EXPECT_EQ(answer.message, "不認得的訊息類型 \"dance\"");
  EXPECT_EQ(Online("pc-02"), true);

  // A first message that is not a greeting, or a greeting without an
  // identity, ends the session.
  for (const char* first : {R"({"type":"status"})", R"({"type":"hello"})"}) {
    auto other = Dial();
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->WriteFrame(ws::kText, first));
    ASSERT_FALSE(other->ReadJSON(&answer));
    EXPECT_EQ(answer.type, "error") << first;
    EXPECT_EQ(other->ReadMessage().error(), kErrEndOfStream) << first;
  }
  EXPECT_EQ(Get("/api/info").status, 200);
}

TEST_F(HubTest, PingsEveryHeartbeat) {
  options_.heartbeat = 1s;
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  EXPECT_EQ(Greet(*conn, Hello("pc-03")).heartbeat_sec, 1);
  int pings = 0;
  // ReadFrame is used because it hands over control frames too. Waiting for a second ping shows
  // that they repeat, and the read timeout set in Dial ends the loop if they do not.
  while (pings < 2) {
    auto frame = conn->ReadFrame();
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    if (frame->opcode == ws::kPing) pings++;
  }
}

TEST_F(HubTest, ANewSessionOfTheSameNodeReplacesTheOld) {
  Start();
  auto first = Dial();
  ASSERT_TRUE(first);
  EXPECT_EQ(Greet(*first, Hello("pc-04")).type, "welcome");
  auto second = Dial();
  ASSERT_TRUE(second);
  EXPECT_EQ(Greet(*second, Hello("pc-04")).type, "welcome");
  // The old connection is closed by the hub...
  EXPECT_FALSE(first->ReadMessage().ok());
  // ...and its end does not take the node off line.
  std::this_thread::sleep_for(200ms);
  // The pause before this gives the hub time to finish with the first session. Checking at once
  // could pass before that late cleanup had a chance to mark the node off line.
  EXPECT_EQ(Online("pc-04"), true);
  // Only the end of the newer session, which now stands for the node, may take it off line.
  second->Close();
  EXPECT_TRUE(AwaitOnline("pc-04", false));
}

TEST_F(HubTest, AnswersDiscoveryToTheSenderOnly) {
  Start();
  auto socket = net::UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  const net::Endpoint hub = hub_->DiscoveryEndpoint();
  auto send = [&](std::string_view text) {
    ASSERT_FALSE(socket->SendTo({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, hub));
  };
  uint8_t buffer[4096];

  // Garbage, a near miss and an oversized datagram get no answer.
  send("hello?");
  // Lacks the final newline, which is part of the request; the next one differs only in letter
  // case.
  send("LUMENVALE_DISCOVER/1");
  send("lumenvale_discover/1\n");
  send(std::string(3000, 'x'));
  // Silence can only be shown by waiting. One wait covers all four datagrams, since a reply to any
  // of them would be received here.
  socket->SetReadDeadline(Clock::now() + 500ms);
  auto nothing = socket->ReceiveFrom(buffer);
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(Is(nothing.error(), net::kErrTimeout)) << nothing.error().message();

  send(kDiscoverRequest);
  socket->SetReadDeadline(Clock::now() + 5s);
  auto reply = socket->ReceiveFrom(buffer);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  // The reply has to come from the very address that was asked.
  EXPECT_EQ(reply->from, hub);
  const Json record = Json::parse(std::string(reinterpret_cast<char*>(buffer), reply->size), nullptr, false);
  EXPECT_EQ(record["tag"], "lumenvale/1");
  EXPECT_EQ(record["name"], hub_->name());
  EXPECT_EQ(record["version"], "0.6.7");
  // The port announced is that of the HTTP server, not the UDP port the request went to.
  EXPECT_EQ(record["port"], hub_->HttpEndpoint().port);
}

TEST_F(HubTest, DiscoveryRepliesStaySmallWhateverTheName) {
  // Ten kilobytes, far above the limit; the hub shortens its name instead of refusing to start,
  // and reports the same shortened name everywhere.
  options_.name = std::string(10 * 1024, 'n');
  Start();
  EXPECT_LE(hub_->name().size(), kMaxHubNameBytes);
  EXPECT_EQ(GetJson("/api/info")["hubName"], hub_->name());
  auto socket = net::UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  ASSERT_FALSE(socket->SendTo({reinterpret_cast<const uint8_t*>(kDiscoverRequest.data()), kDiscoverRequest.size()},
                              hub_->DiscoveryEndpoint()));
  // Larger than the greatest reply allowed, so an oversized one would show its size rather than be
  // cut to fit the buffer.
  uint8_t buffer[16 * 1024];
  socket->SetReadDeadline(Clock::now() + 5s);
  auto reply = socket->ReceiveFrom(buffer);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_LE(reply->size, kMaxDiscoveryReply);
  const Json record = Json::parse(std::string(reinterpret_cast<char*>(buffer), reply->size), nullptr, false);
  EXPECT_EQ(record["name"], hub_->name());
  EXPECT_EQ(record["port"], hub_->HttpEndpoint().port);
}

TEST(DiscoveryReplyTest, AnswersOnlyTheExactRequest) {
  EXPECT_EQ(DiscoveryReply("LUMENVALE_DISCOVER/1\n", "lab \"hub\"", 39100).value_or(""),
            R"({"tag":"lumenvale/1","name":"lab \"hub\"","version":"0.6.7","port":39100})");
  // The match is exact: an empty text, a missing newline, a doubled newline and another version
  // number all go unanswered.
  for (std::string_view other : {"", "LUMENVALE_DISCOVER/1", "LUMENVALE_DISCOVER/1\n\n", "LUMENVALE_DISCOVER/2\n"}) {
    EXPECT_FALSE(DiscoveryReply(other, "hub", 39100).has_value()) << other;
  }
  // Names whose escapes or replacements grow in JSON are cut further.
  for (const std::string& name :
       {std::string(10000, 'x'), std::string(10000, '\x01'), std::string(10000, '\xff'), std::string(300, '"')}) {
    const std::string reply = DiscoveryReply(kDiscoverRequest, name, 65535).value_or("");
    EXPECT_LE(reply.size(), kMaxDiscoveryReply) << reply;
    // The cut must not fall inside an escape sequence, or the reply would no longer parse.
    EXPECT_TRUE(Json::parse(reply, nullptr, false).is_object()) << reply;
  }
}

TEST_F(HubTest, RefusesNamesAndIdsWithHiddenCharacters) {
  Start();
  struct Case {
    std::string id, name, answer;
  };
  // Each case breaks one rule and keeps the other field acceptable, so the answer shows which
  // check fired. The last two are one byte over their limits.
  const Case cases[] = {
      {"pc-10", "教室\u202Epc-01", "name 太長或含有控制字元"},  // right-to-left override
      {"pc-11", "pc\u200B-01", "name 太長或含有控制字元"},      // zero-width space
      {"pc-12", "lab\x1b[2Jpc", "name 太長或含有控制字元"},
      {"pc-\u202E14", "教室", "id 太長或含有控制字元"},
      {"pc-\n15", "教室", "id 太長或含有控制字元"},
      {std::string(kMaxIdBytes + 1, 'i'), "教室", "id 太長或含有控制字元"},
      {"pc-16", std::string(kMaxNameBytes + 1, 'n'), "name 太長或含有控制字元"},
  };
  for (const Case& c : cases) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    control::Msg hello = Hello(c.id);
    hello.name = c.name;
    const control::Msg answer = Greet(*conn, hello);
    EXPECT_EQ(answer.type, "error") << c.name;
    EXPECT_EQ(answer.message, c.answer) << c.name;
  }
  EXPECT_EQ(GetJson("/api/state")["nodes"].size(), 0u);
}

TEST_F(HubTest, KeepsEveryFieldAndTheRosterWithinBounds) {
  options_.max_nodes = 2;
  Start();
  auto big = Dial();
  ASSERT_TRUE(big);
  control::Msg hello = Hello("pc-20");
  // Unlike an id or a name, which is refused when too long, these descriptive fields are cut and
  // the greeting is still welcomed.
  for (std::string* field : {&hello.platform, &hello.version, &hello.host, &hello.mac, &hello.kind}) {
    *field = std::string(8000, 'x');
  }
  hello.status->note = std::string(8000, 'n');
  EXPECT_EQ(Greet(*big, hello).type, "welcome");
  control::Msg status;
  status.type = "status";
  control::Input input;
  input.id = "screen:1";
  input.kind = "screen";
  input.name = std::string(200, 's');
  // All 200 entries share one id, and the count checked below is exactly the limit, so the list is
  // cut and duplicates are not merged.
  status.inputs = std::vector<control::Input>(200, input);
  ASSERT_FALSE(big->WriteJSON(status));
  Json node;
  for (int i = 0; i < 100 && !node.contains("inputs"); i++) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    node = GetJson("/api/state")["nodes"][0];
  }
  for (const char* key : {"platform", "version", "host", "mac", "kind"}) {
    EXPECT_LE(node[key].get<std::string>().size(), kMaxFieldBytes) << key;
  }
  EXPECT_LE(node["status"]["note"].get<std::string>().size(), kMaxNoteBytes);
  EXPECT_EQ(node["inputs"].size(), kMaxReportEntries);

  // A new node beyond the limit is refused; a known one always comes back.
  auto second = Dial();
  ASSERT_TRUE(second);
  // Takes the second and last place; pc-20 holds the first.
  EXPECT_EQ(Greet(*second, Hello("pc-21")).type, "welcome");
  auto third = Dial();
  ASSERT_TRUE(third);
  const control::Msg refused = Greet(*third, Hello("pc-22"));
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.message, "節點數已達上限（2），拒絕註冊");
  EXPECT_FALSE(Known("pc-22"));
  second->Close();
  // A node that is off line keeps its place in the roster, so the return that follows needs no
  // free one.
  EXPECT_TRUE(AwaitOnline("pc-21", false));
  auto again = Dial();
  ASSERT_TRUE(again);
  EXPECT_EQ(Greet(*again, Hello("pc-21")).type, "welcome");

  // Stopping writes whatever is still pending, so the file read next is complete.
  Stop();
  const auto saved = fs::ReadFile(options_.state_path);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // Uncut, the five greeting fields of pc-20 alone would take 40000 bytes.
  EXPECT_LT(saved->size(), 4096u) << "two nodes, every field bounded";
}

TEST_F(HubTest, AComputerMakingUpIdsGetsOnlyItsShare) {
  options_.new_node_burst = 2;
  Start();
  std::vector<std::unique_ptr<ws::Conn>> conns;
  // All three connections come from the same loopback address and so draw on one allowance of two
  // new nodes.
  for (int i = 0; i < 3; i++) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
  }
  EXPECT_EQ(Greet(*conns[0], Hello("fake-1")).type, "welcome");
  EXPECT_EQ(Greet(*conns[1], Hello("fake-2")).type, "welcome");
  const control::Msg refused = Greet(*conns[2], Hello("fake-3"));
  EXPECT_EQ(refused.type, "error");
  EXPECT_EQ(refused.message, "這個位址新增的節點太多或太快，拒絕註冊");
  EXPECT_FALSE(Known("fake-3"));
  // A node the roster has still comes back from there.
  conns[0]->Close();
  EXPECT_TRUE(AwaitOnline("fake-1", false));
  auto again = Dial();
  ASSERT_TRUE(again);
  // The allowance is spent by now, yet this greeting is welcomed because only new ids count
  // against it.
  EXPECT_EQ(Greet(*again, Hello("fake-1")).type, "welcome");
}

TEST_F(HubTest, WritesTheStateFileOncePerBurstAndWhateverIsLeftAtTheEnd) {
  // Long enough that twenty greetings fall into a few windows even on a
  // slow, loaded machine under a sanitizer.
  options_.save_delay = 2s;
  Start();
  constexpr int kNodes = 20;
  std::vector<std::unique_ptr<ws::Conn>> conns;
  for (int i = 0; i < kNodes; i++) {
    conns.push_back(Dial());
    ASSERT_TRUE(conns.back());
    EXPECT_EQ(Greet(*conns.back(), Hello("pc-" + std::to_string(100 + i))).type, "welcome");
  }
  // Statuses are not kept in the file and write nothing.
  control::Msg status;
  status.type = "status";
  status.status = control::Status{};
  for (auto& conn : conns) ASSERT_FALSE(conn->WriteJSON(status));
  bool saved_all = false;
  // Up to 750 looks 20 ms apart, about 15 seconds, which leaves room for several save windows.
  for (int i = 0; i < 750 && !saved_all; i++) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    // The file may not exist yet, which reads as empty text and means another try.
    const std::string text = fs::ReadFile(options_.state_path).value_or("");
    saved_all = text.find("pc-100") != std::string::npos && text.find("pc-119") != std::string::npos;
  }
  EXPECT_TRUE(saved_all);
  // Fewer than 10 writes for 20 greetings; one write per greeting would give at least 20.
  EXPECT_LT(hub_->registry().Writes(), uint64_t{kNodes / 2}) << "a burst of greetings is written together";
  Stop();

  // However long the delay, nothing is lost when the hub stops: the first
  // change is written at once, the one after it when the hub stops.
  options_.save_delay = std::chrono::hours(1);
  Start();
  auto early = Dial();
  ASSERT_TRUE(early);
  EXPECT_EQ(Greet(*early, Hello("pc-early")).type, "welcome");
  auto late = Dial();
  ASSERT_TRUE(late);
  EXPECT_EQ(Greet(*late, Hello("pc-late")).type, "welcome");
  Stop();
  // With an hour between saves, the second node can have reached the file only through the stop.
  EXPECT_NE(fs::ReadFile(options_.state_path).value_or("").find("pc-late"), std::string::npos);
}

TEST_F(HubTest, ReadsAHostileStateFileWithoutHarm) {
  std::string many = R"({"format":1,"nodes":[)";
  // Fifty nodes with 5000 bytes each in one field, so both the node limit and the field limit are
  // exceeded.
  for (int i = 0; i < 50; i++)
    many += Sprintf(R"(%s{"id":"pc-%d","platform":"%s"})", i ? "," : "", i, std::string(5000, 'p'));
  many += "]}";
  // set_aside says whether the file must end up under the .corrupt name, and nodes how many
  // entries the hub must load from it.
  struct Case {
    std::string name, text;
    bool set_aside;
    size_t nodes;
  };
  // The line runs between a file that cannot be read as a whole and one with some bad entries.
  // 1e400 does not fit a double and condemns the file, while 18446744073709551616 only exceeds
  // 64-bit integers and node "a" is kept. In the wrong-types case only "ok" remains, despite its
  // unusable name.
  const std::vector<Case> cases = {
      {"numbers beyond a double", R"({"format":1e400,"nodes":[{"id":"a","lastSeen":-1e309}]})", true, 0},
      {"integers beyond 64 bits", R"({"format":18446744073709551616,"nodes":[{"id":"a","x":-9223372036854775809}]})",
       false, 1},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), true, 0},
      {"wrong types", R"({"format":1,"nodes":[7,null,{"id":7},{"id":""},{"id":"ok","name":["x"]}]})", false, 1},
      {"hidden characters in ids", "{\"nodes\":[{\"id\":\"a\\u202eb\"},{\"id\":\"a\\nb\"},{\"id\":\"good\"}]}", false,
       1},
      {"too many nodes, fields too long", many, false, 5},
      {"too large", std::string(kMaxStateFileBytes + 1, ' '), true, 0},
  };
  options_.max_nodes = 5;
  // The .corrupt file is removed before each case, since a leftover from the previous one would
  // look like a fresh one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::Remove(options_.state_path + ".corrupt");
    ASSERT_FALSE(fs::WriteFile(options_.state_path, c.text));
    Start();
    const Json nodes = GetJson("/api/state")["nodes"];
    EXPECT_EQ(nodes.size(), c.nodes);
    // Reads the key on every node, so the hub has to list a platform even where the file gave
    // none.
    for (const Json& node : nodes) EXPECT_LE(node["platform"].get<std::string>().size(), kMaxFieldBytes);
    EXPECT_EQ(fs::Stat(options_.state_path + ".corrupt").ok(), c.set_aside);
    // Has to come before the next case writes its file, because a stopping hub may still save its
    // own roster there.
    Stop();
  }
}

TEST_F(HubTest, EndsASessionThatFloodsAndServesTheOthers) {
  options_.message_burst = 10;
  options_.messages_per_second = 5;
  Start();
  auto quiet = Dial();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(Greet(*quiet, Hello("pc-30")).type, "welcome");
  auto noisy = Dial();
  ASSERT_TRUE(noisy);
  EXPECT_EQ(Greet(*noisy, Hello("pc-31")).type, "welcome");

  // Unknown types would each earn an answer; beyond the rate they earn
  // nothing, and the flood ends the session.
  std::atomic<bool> stop_sending{false};
  // Sends from a second thread while the test reads. With one thread doing both, unread answers
  // could fill the buffers and block each side on the other.
  std::thread sender([&] {
    for (int i = 0; i < 5000 && !stop_sending; i++) {
      if (noisy->WriteFrame(ws::kText, R"({"type":"dance"})")) break;
    }
  });
  int answers = 0;
  std::string last;
  // Reads until the hub ends the connection, keeping the last message, which should give the
  // reason.
  while (true) {
    control::Msg answer;
    if (noisy->ReadJSON(&answer)) break;
    answers++;
    last = answer.message;
  }
  stop_sending = true;
  // The thread uses the connection and local variables, so it must be finished before the test
  // returns.
  sender.join();
  EXPECT_EQ(last, "訊息太頻繁，連線結束");
  // The burst of 10 plus 5 a second and the closing message stay well under 30, against as many as
  // 5000 messages sent.
  EXPECT_LE(answers, 30) << "answers bounded by the rate, not by the flood";
  EXPECT_TRUE(AwaitOnline("pc-31", false));
  EXPECT_EQ(Online("pc-30"), true);
  control::Msg status;
  status.type = "status";
  status.status = control::Status{};
  EXPECT_FALSE(quiet->WriteJSON(status));
  EXPECT_EQ(Get("/api/info").status, 200);
}

TEST_F(HubTest, ClosesAControlConnectionThatNeverGreets) {
  options_.greeting_timeout = 300ms;
  Start();
  auto silent = Dial();
  ASSERT_TRUE(silent);
  // Pings and messages that are not a greeting keep the line busy but do
  // not keep it open.
  auto busy = Dial();
  ASSERT_TRUE(busy);
  std::atomic<bool> closed{false};
  // Pings every 20 ms for up to 10 seconds, far longer than the 300 ms allowed for a greeting.
  std::thread chatter([&] {
    for (int i = 0; i < 500 && !closed; i++) {
      if (busy->WriteFrame(ws::kPing, std::string_view("?"))) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (ws::Conn* conn : {silent.get(), busy.get()}) {
    while (true) {
      auto message = conn->ReadMessage();
      if (!message.ok()) {
        // A timeout here would come from the 10-second limit set in Dial and mean that the hub had
        // left the connection open.
        EXPECT_FALSE(Is(message.error(), net::kErrTimeout)) << "the hub, not the test's deadline, ends it";
        break;
      }
    }
  }
  closed = true;
  chatter.join();
  // A node that greets in time stays.
  auto node = Dial();
  ASSERT_TRUE(node);
  EXPECT_EQ(Greet(*node, Hello("pc-40")).type, "welcome");
  // One second is well past the greeting time of 300 ms, so here a timeout is the wanted result:
  // the hub sent nothing and did not close.
  node->SetReadTimeout(1s);
  auto nothing = node->ReadMessage();
  ASSERT_FALSE(nothing.ok());
  EXPECT_TRUE(Is(nothing.error(), net::kErrTimeout))
      << "still open past the greeting time: " << nothing.error().message();
  EXPECT_EQ(Online("pc-40"), true);
}

TEST_F(HubTest, TheRosterSurvivesARestart) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  EXPECT_EQ(Greet(*conn, Hello("pc-05")).type, "welcome");
  // Stops with the node still connected, so the on-line state at that moment must not be carried
  // into the next run.
  Stop();

  const auto saved = fs::ReadFile(options_.state_path);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_NE(saved->find("pc-05"), std::string::npos);

  Start();
  EXPECT_EQ(Online("pc-05"), false) << "known, and off line until it connects again";
  const Json node = GetJson("/api/state")["nodes"][0];
  EXPECT_EQ(node["id"], "pc-05");
  EXPECT_EQ(node["name"], "教室 pc-05");
  EXPECT_EQ(node["host"], "lab-pc-05");
  // The node has not connected to this hub, so the time can only come from the file.
  EXPECT_FALSE(node["lastSeen"].get<std::string>().empty());
}

TEST_F(HubTest, ADamagedStateFileIsKeptAsideAndTheHubStarts) {
  // Breaks off in the middle of a value, as a half-written file would.
  ASSERT_FALSE(fs::WriteFile(options_.state_path, "{\"nodes\": [tru"));
  Start();
  EXPECT_EQ(GetJson("/api/state"), Json::parse(R"({"nodes":[]})"));
  const auto kept = fs::ReadFile(options_.state_path + ".corrupt");
  ASSERT_TRUE(kept.ok());
  // The damaged text is kept byte for byte, so it can still be examined or repaired.
  EXPECT_EQ(*kept, "{\"nodes\": [tru");
}

}  // namespace
}  // namespace lv::hub
