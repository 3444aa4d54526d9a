// The hub's routes end to end on loopback: the API and its refusals, who
// may change routes, the state file across restarts, the assignments a
// node sees on "/ctl", the event stream, with a fake media plane.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/format.h"
#include "http/parse.h"
#include "hub/hub.h"
#include "platform/fs.h"
#include "support/support.h"
#include "ws/conn.h"

namespace lv::hub {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// What the fake media plane was asked, shared across hub restarts.
struct MediaLedger {
  // Guards all the fields below: the hub calls the media plane from its own threads while a test
  // looks at the ledger.
  std::mutex mu;
  // Each newly opened route takes two ports, ingest and then stream: 41000 and 41001 for the
  // first, 41002 and 41003 for the next.
  uint16_t next_port = 41000;
  // Makes each Open fail, as when the computer has no port left.
  bool fail_open = false;
  // Routes that are open now, with their ports. The test owns the ledger, not the hub, so entries
  // stay over a restart unless the test clears them.
  std::map<std::string, RoutePorts> open;
  // The address a source may push from. An entry with "" means that the route is open but its
  // source is off line; no entry means that the route is closed or was never allowed one.
  std::map<std::string, std::string> allowed;
  std::map<std::string, std::string> source_tickets;
  std::map<std::string, std::vector<std::string>> receiver_tickets;
  std::vector<RoutePorts> preferred;  // as asked by each Open
  std::vector<std::string> closed;
  // Filled in by the tests and handed to the hub by Stats; a route without an entry reports the
  // defaults.
  std::map<std::string, MediaStats> stats;

  // Keeps "no entry" (nullopt) apart from "nobody may push now" (an empty string).
  std::optional<std::string> Allowed(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = allowed.find(route);
    return it == allowed.end() ? std::nullopt : std::optional(it->second);
  }
  std::string SourceTicket(const std::string& route) {
    std::lock_guard lock(mu);
    // The brackets give "" for a route without a ticket, so a test can compare without a check of
    // its own.
    return source_tickets[route];
  }
  std::vector<std::string> ReceiverTickets(const std::string& route) {
    std::lock_guard lock(mu);
    return receiver_tickets[route];
  }
  bool IsOpen(const std::string& route) {
    std::lock_guard lock(mu);
    return open.contains(route);
  }
};

// Opens no sockets: it writes what the hub asks into the ledger and answers from there, so tests
// can see ports, allowed addresses and tickets directly. A new one is made at each Start, all on
// the same ledger.
class FakeMedia final : public MediaPlane {
 public:
  explicit FakeMedia(std::shared_ptr<MediaLedger> ledger) : ledger_(std::move(ledger)) {}
  Result<RoutePorts> Open(const std::string& route, RoutePorts preferred) override {
    std::lock_guard lock(ledger_->mu);
    // Noted before anything can fail, so refused openings are on record too.
    ledger_->preferred.push_back(preferred);
    if (ledger_->fail_open) return NewError("no free port");
    // Opening an open route again changes nothing and gives back the ports it has.
    if (auto it = ledger_->open.find(route); it != ledger_->open.end()) return it->second;
    RoutePorts ports = preferred;
    // An ingest port of 0 means that the hub has no wish, so the next pair is dealt out. Any other
    // pair is granted as asked, which is how a route gets its old ports back.
    if (ports.ingest == 0) {
      ports = {ledger_->next_port, static_cast<uint16_t>(ledger_->next_port + 1)};
      ledger_->next_port += 2;
    }
    ledger_->open[route] = ports;
    return ports;
  }
  void AllowSource(const std::string& route, const std::string& address, const std::string& ticket) override {
    std::lock_guard lock(ledger_->mu);
    ledger_->allowed[route] = address;
    ledger_->source_tickets[route] = ticket;
  }
  // The whole list is replaced at each call, so a ticket the hub leaves out is no longer valid.
  void SetReceiverTickets(const std::string& route, std::vector<std::string> tickets) override {
    std::lock_guard lock(ledger_->mu);
    ledger_->receiver_tickets[route] = std::move(tickets);
  }
  // Forgets the address and the tickets along with the ports, so nothing of a closed route can be
  // mistaken for a live grant.
  void Close(const std::string& route) override {
    std::lock_guard lock(ledger_->mu);
    ledger_->open.erase(route);
    ledger_->allowed.erase(route);
    ledger_->source_tickets.erase(route);
    ledger_->receiver_tickets.erase(route);
    ledger_->closed.push_back(route);
  }
  MediaStats Stats(const std::string& route) override {
    std::lock_guard lock(ledger_->mu);
    auto it = ledger_->stats.find(route);
    return it == ledger_->stats.end() ? MediaStats{} : it->second;
  }
  // No stream is served in these tests, so each subscription is refused as if the route did not
  // exist.
  Result<std::unique_ptr<MediaSubscription>> Subscribe(const std::string&, const std::string&,
                                                       const net::IpAddress&) override {
    return kErrNoMediaRoute;
  }

 private:
  std::shared_ptr<MediaLedger> ledger_;
};

struct Answer {
  // Stays 0 when no answer could be read, which no expected status equals.
  int status = 0;
  http::Response response;
  // The body as JSON, or a discarded value when it is not JSON. Check is_object() before indexing
  // where the body may be something else.
  Json json;
};

// Start and Stop may be called several times in one test. The options, the state file in dir_ and
// the ledger outlive each hub, which is how a restart is tested. Changes to options_ count from
// the next Start on.
class HubRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 takes a free port, so Base() has to ask the running hub which one it got.
    options_.http_address = "127.0.0.1:0";
    options_.discovery_address = "";
    options_.state_path = dir_.Join("state.json");
    // The host part is what nodes are told to connect to: it returns as "addr":"hub.lan" in their
    // assignments. The ports there are those of the media plane, not 39100.
    options_.advertise = "hub.lan:39100";
  }
  void TearDown() override { Stop(); }

  // The ASSERT leaves only this function. When Create fails, hub_ stays empty and Stop has nothing
  // to do.
  void Start(bool with_media = true) {
    auto hub = Hub::Create(options_, with_media ? std::make_unique<FakeMedia>(ledger_) : nullptr);
    ASSERT_TRUE(hub.ok()) << hub.error().message();
    hub_ = std::move(hub).value();
    running_ = std::make_unique<CancelSource>();
    // Run blocks until its context is cancelled and must then end without an error, which is
    // checked on this thread.
    runner_ = std::thread([this] { EXPECT_FALSE(hub_->Run(running_->context())); });
  }
  void Stop() {
    // Tests that stop the hub themselves are stopped once more by TearDown; the second call
    // returns here.
    if (!hub_) return;
    // The order matters: cancelling lets Run return, joining waits for it, and only then may the
    // hub that it runs in be destroyed.
    running_->Cancel();
    runner_.join();
    hub_.reset();
  }

  std::string Base() const { return "127.0.0.1:" + std::to_string(hub_->HttpEndpoint().port); }

  // One request on its own connection, the whole answer read.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& extra_headers = "") {
    Answer answer;
    auto stream = net::TcpStream::Dial(Context::Background(), Base(), 5s);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) return answer;
    stream->SetReadDeadline(Clock::now() + 10s);
    stream->SetWriteDeadline(Clock::now() + 10s);
    // Sends host_ in place of the real address when a test sets it, while still dialling the real
    // one. That is what a browser does after a name was rebound to the hub. Each of the extra
    // headers has to end with its own CRLF.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + (host_.empty() ? Base() : host_) +
                                "\r\nConnection: close\r\n" + extra_headers +
                                Sprintf("Content-Length: %d\r\n\r\n", body.size()) + body;
    EXPECT_FALSE(stream->WriteAll(request));
    std::string received;
    uint8_t chunk[16384];
    // "Connection: close" makes the end of the connection the end of the answer, so no length has
    // to be worked out. The read deadline bounds the loop if the hub never closes.
    while (true) {
      auto got = stream->Read(chunk);
      if (!got.ok() || *got == 0) break;
      received.append(reinterpret_cast<char*>(chunk), *got);
    }
    // Gives the length of the head, or 0 when the head is not complete; what follows it is the
    // body.
    auto head = http::ParseResponseHead(received, {}, &answer.response);
    EXPECT_TRUE(head.ok() && *head > 0) << received;
    if (!head.ok() || *head == 0) return answer;
    answer.status = answer.response.status;
    answer.response.body = received.substr(*head);
    // The last argument turns exceptions off, because some answers, like the refusal of a foreign
    // Host, are plain text.
    answer.json = Json::parse(answer.response.body, nullptr, false);
    return answer;
  }
  Answer Put(const std::string& id, const Json& route, const std::string& extra_headers = "") {
    // The id is escaped for the path, so "r 1" is sent as "r%201" and the hub has to turn it back.
    return Call("PUT", "/api/routes/" + http::PathEscape(id), route.dump(), extra_headers);
  }
  Json Routes() { return Call("GET", "/api/routes").json["routes"]; }

  std::unique_ptr<ws::Conn> Dial() {
    auto conn = ws::Conn::Dial("ws://" + Base() + "/ctl", {}, 5s);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return nullptr;
    (*conn)->SetReadTimeout(10s);
    return std::move(conn).value();
  }
  // A node that greets and is welcomed; `reported` is the status of its
  // greeting.
  std::unique_ptr<ws::Conn> Node(const std::string& id, control::Status reported = {}) {
    // Does the greeting to its end: a hello goes out and the welcome is read, so the first message
    // a test reads afterwards is an assignment or an answer. The node stays on line for as long as
    // the returned connection lives.
    auto conn = Dial();
    if (!conn) return nullptr;
    // Tells the hub that the status is complete: what it does not list, the node does not hold.
    // The hub can then work out what to stop and what to send again.
    reported.assignment_state_known = true;
    control::Msg hello{.type = "hello", .id = id, .name = id, .kind = "both", .ingest = "push", .status = reported};
    EXPECT_FALSE(conn->WriteJSON(hello));
    control::Msg welcome;
    EXPECT_FALSE(conn->ReadJSON(&welcome));
    EXPECT_EQ(welcome.type, "welcome") << welcome.message;
    return conn;
  }
  // The next message the hub sends the node, as sent.
  static std::string NextRaw(ws::Conn& conn) {
    auto message = conn.ReadMessage();
    // An error comes back as text in brackets, so a comparison fails and shows the reason.
    if (!message.ok()) return "(" + message.error().message() + ")";
    return message->payload;
  }
  // The same with a ticket written "T", for the checks of everything else.
  static std::string Next(ws::Conn& conn) { return std::regex_replace(NextRaw(conn), kTicketValue, R"("ticket":"T")"); }
  static std::string TicketIn(const std::string& message) {
    std::smatch match;
    // Without a ticket the result is "", which the tests check for before they compare tickets
    // with each other.
    return std::regex_search(message, match, kTicketValue) ? match[1].str() : "";
  }
  // A ticket is 48 lower-case hex digits. Anything else is not replaced by "T", so a malformed
  // ticket fails the comparisons as well.
  static inline const std::regex kTicketValue{R"re("ticket":"([0-9a-f]{48})")re"};
  // With a count of 0 nothing is read and nothing waits. A message that should not have come is
  // therefore noticed by the next read on that connection.
  static std::vector<std::string> Next(ws::Conn& conn, size_t count) {
    std::vector<std::string> got;
    for (size_t i = 0; i < count; i++) got.push_back(Next(conn));
    return got;
  }

  static Json RouteBody(const std::string& source, std::vector<std::string> receivers, bool on = true) {
    // Made an array explicitly, so a route without receivers sends [] and not null.
    Json list = Json::array();
    for (const std::string& node : receivers) list.push_back({{"node", node}});
    return {{"name", "課堂"}, {"source", source}, {"receivers", list}, {"on", on}};
  }

  // Waits (bounded) for `done`.
  static bool Eventually(const std::function<bool()>& done) {
    // 200 tries at 25 ms are about 5 s, plus the time `done` itself takes. Slower conditions need
    // a longer bound.
    for (int i = 0; i < 200; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // The Host that Call sends; "" sends the address it dials.
  std::string host_;
  testing::TempDir dir_;
  Options options_;
  // Made once per test and shared with each FakeMedia, so it still tells what happened after a hub
  // is gone.
  std::shared_ptr<MediaLedger> ledger_ = std::make_shared<MediaLedger>();
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<CancelSource> running_;
  std::thread runner_;
};

TEST_F(HubRoutesTest, RoutesRoundTripThroughTheApi) {
  Start();
  // A route may only name nodes the hub knows, so these have to greet before the Put below.
  auto a = Node("pc-a"), b = Node("pc-b"), c = Node("pc-c");
  EXPECT_EQ(Routes(), Json::array());

  Json body = RouteBody("pc-a", {"pc-b", "pc-c"});
  body["video"] = "screen:1";
  body["settings"] = {{"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate", 4000000}};
  body["receivers"][1]["mode"] = "audio";
  const Answer put = Put("r 1", body);
  // The first route gets the ledger's first pair. Nobody streams, so neither the source nor a
  // receiver counts as connected.
  ASSERT_EQ(put.status, 200) << put.response.body;
  EXPECT_EQ(put.response.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(put.json["id"], "r 1");
  EXPECT_EQ(put.json["ingestPort"], 41000);
  EXPECT_EQ(put.json["streamPort"], 41001);
  EXPECT_EQ(put.json["sourceConnected"], false);
  EXPECT_EQ(put.json["receivers"][1], Json::parse(R"({"node":"pc-c","display":"","mode":"audio","connected":false})"));

  const Json routes = Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0], put.json);
  EXPECT_EQ(Call("GET", "/api/routes/r%201").json, put.json);
  EXPECT_TRUE(ledger_->IsOpen("r 1"));

  // Replacing keeps the ports; switching off closes them.
  body["on"] = false;
  // A route that is off has no ports to show, hence 0, but the hub has to remember the pair. If it
  // asked for new ones when switched on again, the ledger would deal out 41002 and not 41000.
  const Answer off = Put("r 1", body);
  ASSERT_EQ(off.status, 200) << off.response.body;
  EXPECT_EQ(off.json["ingestPort"], 0);
  EXPECT_FALSE(ledger_->IsOpen("r 1"));
  body["on"] = true;
  EXPECT_EQ(Put("r 1", body).json["ingestPort"], 41000) << "the same ports again";

  const Answer deleted = Call("DELETE", "/api/routes/r%201");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_FALSE(ledger_->IsOpen("r 1"));
  EXPECT_EQ(Routes(), Json::array());
  EXPECT_EQ(Call("GET", "/api/routes/r%201").status, 404);
}

TEST_F(HubRoutesTest, AnswersStatsAndConnectedReceiversCountWise) {
  Start();
  auto a = Node("pc-a"), b = Node("pc-b"), c = Node("pc-c");
  ASSERT_EQ(Put("r1", RouteBody("pc-a", {"pc-b", "pc-c", "pc-gone"}, true)).status, 400) << "unknown node";
  // The node greets once and leaves, which makes it known but off line. The same route that was
  // refused a moment ago is then accepted.
  auto gone = Node("pc-gone");
  gone->Close();
  ASSERT_TRUE(Eventually([&] { return !Call("GET", "/api/nodes/pc-gone/online").json["online"].get<bool>(); }));
  ASSERT_EQ(Put("r1", RouteBody("pc-a", {"pc-b", "pc-c", "pc-gone"})).status, 200);
  {
    std::lock_guard lock(ledger_->mu);
    // Two nodes on this computer, one stream connection from it.
    ledger_->stats["r1"] =
        MediaStats{.source_connected = true, .bitrate = 2500000, .receiver_addresses = {"::ffff:127.0.0.1"}};
  }
  const Json route = Routes()[0];
  EXPECT_EQ(route["sourceConnected"], true);
  EXPECT_EQ(route["bitrate"], 2500000);
  EXPECT_EQ(route["receivers"][0]["connected"], true);
  EXPECT_EQ(route["receivers"][1]["connected"], false);
  EXPECT_EQ(route["receivers"][2]["connected"], false) << "off line";
}

TEST_F(HubRoutesTest, RefusesBadChangesWithAMessage) {
  Start();
  auto a = Node("pc-a"), b = Node("pc-b");
  // Takes pc-a as a source and pc-b as a receiver, which the two conflict cases below run into.
  ASSERT_EQ(Put("busy", RouteBody("pc-a", {"pc-b"})).status, 200);
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"malformed JSON", "PUT", "/api/routes/r1", "{\"on\":", 400, "內容不是正確的 JSON"},
      {"not an object", "PUT", "/api/routes/r1", "\"r1\"", 400, "廣播必須是 JSON 物件"},
      {"unknown source", "PUT", "/api/routes/r1", RouteBody("pc-x", {}).dump(), 400, "不認得的來源節點 pc-x"},
      {"unknown receiver", "PUT", "/api/routes/r1", RouteBody("pc-b", {"pc-y"}).dump(), 400, "不認得的接收節點 pc-y"},
      {"bad value", "PUT", "/api/routes/r1", R"({"settings":{"fps":500}})", 400, "每秒格數必須在 0–120 之間"},
      {"other id in the body", "PUT", "/api/routes/r1", R"({"id":"r2"})", 400, "內容的 id"},
      {"source of two routes", "PUT", "/api/routes/r1", RouteBody("pc-a", {}).dump(), 400,
       "節點 pc-a 已是廣播 課堂 的來源"},
      {"receiver of two routes", "PUT", "/api/routes/r1", RouteBody("pc-b", {"pc-b"}).dump(), 400,
       "節點 pc-b 已在接收廣播 課堂"},
      {"id too long", "PUT", "/api/routes/" + std::string(kMaxRouteIdBytes + 1, 'r'), "{}", 400, "廣播 id 太長"},
      {"bad escape in the id", "PUT", "/api/routes/%zz", "{}", 404, "沒有這個廣播"},
      {"no id", "PUT", "/api/routes/", "{}", 404, "沒有這個廣播"},
      {"nested path", "PUT", "/api/routes/a/b", "{}", 404, "沒有這個廣播"},
      {"delete unknown", "DELETE", "/api/routes/nope", "", 404, "沒有這個廣播"},
      {"get unknown", "GET", "/api/routes/nope", "", 404, "沒有這個廣播"},
  };
  for (const Case& c : cases) {
    // All cases run on one hub, so an accepted change would also show in the count of routes after
    // the loop.
    const Answer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.response.body;
    // Stops the test before the index below is used on something that is not an object.
    ASSERT_TRUE(answer.json.is_object()) << c.name << ": " << answer.response.body;
    EXPECT_TRUE(answer.json["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << answer.json;
  }
  // The path exists but not for this method, so the answer is 405 and not 404.
  EXPECT_EQ(Call("POST", "/api/routes/r1", "{}").status, 405);
  EXPECT_EQ(Call("PUT", "/api/routes", "{}").status, 405);
  // None of them changed anything.
  ASSERT_EQ(Routes().size(), 1u);
  EXPECT_EQ(Routes()[0]["id"], "busy");

  // A route that is off may share its nodes; the media plane's failure is
  // the hub's, not the request's.
  EXPECT_EQ(Put("idle", RouteBody("pc-a", {"pc-b"}, false)).status, 200);
  {
    std::lock_guard lock(ledger_->mu);
    ledger_->fail_open = true;
  }
  // pc-b is free to be a source, so the request itself is in order and only the opening of the
  // ports fails. The route must not be kept then: "busy" and "idle" are the two that remain.
  const Answer failed = Put("idle2", RouteBody("pc-b", {}));
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.json["error"].get<std::string>().starts_with("廣播的媒體埠開不了")) << failed.json;
  EXPECT_EQ(Routes().size(), 2u);
}

TEST_F(HubRoutesTest, KeepsAtMostTheLimitOfRoutes) {
  Start();
  // An empty object is a complete route that is off and names no node, so 64 of them cause no
  // conflict.
  for (size_t i = 0; i < kMaxRoutes; i++) {
    ASSERT_EQ(Put("r" + std::to_string(i), Json::object()).status, 200) << i;
  }
  const Answer refused = Put("one-more", Json::object());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["error"], "廣播數已達上限（64）");
  // Replacing a route adds none, so it still works when the table is full.
  EXPECT_EQ(Put("r0", {{"name", "still changeable"}}).status, 200);
  EXPECT_EQ(Routes().size(), kMaxRoutes);
}

TEST_F(HubRoutesTest, ChangesOnlyFromThisComputerOrWithThePassword) {
  struct Case {
    std::string name, password, authorization;
    int status;
    std::string error;
    bool need_password;
  };
  const std::vector<Case> cases = {
      {"no password configured", "", "", 403, "只有 Hub 這台電腦可以變更廣播", false},
      {"no password configured, one sent", "", "Authorization: Bearer x\r\n", 403, "只有 Hub 這台電腦可以變更廣播",
       false},
      {"password needed", "s3cret", "", 401, "從其他電腦變更廣播需要主控台密碼", true},
      {"another scheme", "s3cret", "Authorization: Basic czNjcmV0\r\n", 401, "從其他電腦變更廣播需要主控台密碼", true},
      {"wrong password", "s3cret", "Authorization: Bearer s3cret!\r\n", 403, "主控台密碼不對", false},
      {"right password", "s3cret", "Authorization: Bearer s3cret\r\n", 200, "", false},
  };
  // Every request counts as coming from another computer; each wrong
  // password is answered at once (the slowing has its own test).
  options_.is_local = [](const net::IpAddress&) { return false; };
  options_.login_throttle.first_delay = 0s;
  // 401 means that no usable password came, and the page should ask for one: a scheme other than
  // Bearer counts as none sent. 403 means that asking is no use, or that the password was wrong.
  // needPassword comes with the first kind alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.console_password = c.password;
    Start();
    auto a = Node("pc-a");
    for (const auto& [method, body] :
         {std::pair{"PUT", RouteBody("pc-a", {}).dump()}, std::pair{"DELETE", std::string()}}) {
      // PUT goes before DELETE, since with the right password the DELETE needs the route that the
      // PUT made.
      const Answer answer = Call(method, "/api/routes/r1", body, c.authorization);
      EXPECT_EQ(answer.status, c.status) << method << ": " << answer.response.body;
      if (c.status == 200) continue;
      EXPECT_EQ(answer.json["error"], c.error) << method;
      EXPECT_EQ(answer.json.contains("needPassword"), c.need_password) << method;
      if (c.need_password) {
        EXPECT_EQ(answer.json["needPassword"], true);
      }
    }
    // Reading is open to all.
    EXPECT_EQ(Call("GET", "/api/routes").status, 200);
    EXPECT_EQ(Call("GET", "/api/state").status, 200);
    // The hub has to be down before its state file is removed, so that the next case starts
    // without this one's routes and nodes.
    Stop();
    (void)fs::Remove(options_.state_path);
  }
}

TEST_F(HubRoutesTest, ThisComputerNeedsNoPassword) {
  options_.console_password = "s3cret";
  Start();
  auto a = Node("pc-a");
  // The connection comes from loopback, and is_local is left as it is by default, so the
  // configured password is not asked for.
  EXPECT_EQ(Put("r1", RouteBody("pc-a", {})).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/routes/r1").status, 200);
}

TEST_F(HubRoutesTest, RoutesSurviveARestartWithTheirPorts) {
  Start();
  auto a = Node("pc-a"), b = Node("pc-b");
  Json on = RouteBody("pc-a", {"pc-b"});
  on["settings"] = {{"fps", 25}};
  ASSERT_EQ(Put("r1", on).status, 200);
  ASSERT_EQ(Put("r2", RouteBody("pc-b", {}, false)).status, 200);
  // Kept for comparison with the answer after the restart: ids, ports and switches all have to be
  // equal.
  const Json before = Routes();
  a.reset();
  b.reset();
  Stop();

  // A file that is missing or broken gives a value that is no object, and the assertion below
  // reports it in place of an exception.
  const Json saved = Json::parse(fs::ReadFile(options_.state_path).value_or(""), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["nodes"].size(), 2u);
  ASSERT_EQ(saved["routes"].size(), 2u);
  EXPECT_EQ(saved["routes"][0]["ingestPort"], 41000);
  EXPECT_FALSE(saved["routes"][0].contains("sourceConnected")) << "answers only";

  // A new media plane with other free ports: the saved ones are asked for.
  {
    std::lock_guard lock(ledger_->mu);
    ledger_->open.clear();
    ledger_->preferred.clear();
    // If the hub asked for any free ports now, it would get 45000. Getting 41000 back shows that
    // the saved pair was sent as its wish.
    ledger_->next_port = 45000;
  }
  Start();
  EXPECT_EQ(Routes(), before);
  {
    std::lock_guard lock(ledger_->mu);
    ASSERT_EQ(ledger_->preferred.size(), 1u) << "only the route that is on is opened";
    // r2 is off, so the one request on record is that of r1, with both of its old ports.
    EXPECT_EQ(ledger_->preferred[0], (RoutePorts{41000, 41001}));
    EXPECT_EQ(ledger_->allowed["r1"], "") << "its source is not on line yet";
  }
}

TEST_F(HubRoutesTest, ReadsAStateFileWithoutRoutesAndWithBadOnes) {
  struct Case {
    std::string name, text;
    std::vector<std::string> ids;
    std::vector<bool> on;
  };
  std::string many = R"({"nodes":[],"routes":[)";
  // Builds kMaxRoutes + 10 small routes, that is 74. The commas go before all but the first.
  for (size_t i = 0; i < kMaxRoutes + 10; i++) many += Sprintf(R"(%s{"id":"r%d"})", i ? "," : "", i);
  many += "]}";
  // A bad entry costs that entry and not the file. Of the seven in the third case, five fall to a
  // wrong type, an empty id, a slash, 999 frames or port 70000, and the two named r2 leave one.
  const std::vector<Case> cases = {
      {"written before routes", R"({"format":1,"nodes":[{"id":"pc-a","name":"A"}]})", {}, {}},
      {"routes not a list", R"({"nodes":[{"id":"pc-a"}],"routes":{"id":"r1"}})", {}, {}},
      {"bad entries left out",
       R"({"nodes":[],"routes":[7,{"id":""},{"id":"a/b"},{"id":"ok","settings":{"fps":999}},{"id":"r1","ingestPort":70000},)"
       R"({"id":"r2","name":"two"},{"id":"r2","name":"again"}]})",
       {"r2"},
       {false}},
      {"two routes that are on with one source: the second is switched off",
       R"({"nodes":[],"routes":[{"id":"r1","source":"pc-a","on":true},{"id":"r2","source":"pc-a","on":true}]})",
       {"r1", "r2"},
       {true, false}},
      {"too many", many, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written while no hub runs, because a hub reads the file as it starts.
    ASSERT_FALSE(fs::WriteFile(options_.state_path, c.text));
    Start();
    const Json routes = Routes();
    // Here the number of routes kept is what counts, so the lists of the case stay empty.
    if (c.name == "too many") {
      EXPECT_EQ(routes.size(), kMaxRoutes);
    } else {
      ASSERT_EQ(routes.size(), c.ids.size()) << routes;
      for (size_t i = 0; i < c.ids.size(); i++) {
        EXPECT_EQ(routes[i]["id"], c.ids[i]);
        EXPECT_EQ(routes[i]["on"], c.on[i]);
      }
    }
    // The check for a ".corrupt" file makes sure that bad routes do not lead to the whole file
    // being set aside, which would lose the known nodes with it.
    EXPECT_FALSE(fs::Stat(options_.state_path + ".corrupt").ok()) << "the roster is not thrown away";
    Stop();
  }
  // The roster of an old file stays, and routes are added beside it.
  ASSERT_FALSE(fs::WriteFile(options_.state_path, R"({"format":1,"nodes":[{"id":"pc-a","name":"A"}]})"));
  Start();
  ASSERT_EQ(Put("r1", RouteBody("pc-a", {}, false)).status, 200);
  Stop();
  const Json saved = Json::parse(fs::ReadFile(options_.state_path).value_or(""), nullptr, false);
  EXPECT_EQ(saved["nodes"][0]["name"], "A");
  EXPECT_EQ(saved["routes"][0]["id"], "r1");
}

TEST_F(HubRoutesTest, TellsNodesTheirAssignmentsAndOnlyWhatChanged) {
  Start();
  auto src = Node("pc-src"), rx1 = Node("pc-rx1"), rx2 = Node("pc-rx2");
  ASSERT_TRUE(src && rx1 && rx2);
  Json body = RouteBody("pc-src", {"pc-rx1", "pc-rx2"});
  body["settings"] = {{"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate", 4000000}};
  ASSERT_EQ(Put("r1", body).status, 200);
  EXPECT_EQ(
      Next(*src, 2),
      (std::vector<std::string>{
          R"({"type":"settings","settings":{"bitrate":4000000,"width":1280,"height":720,"fps":30}})",
          R"({"type":"source","select":{},"routeId":"r1","addr":"hub.lan","port":41000,"mode":"push","ticket":"T"})"}));
  // Both receivers get the same message: they read from one stream port, 41001, and differ only in
  // their tickets, which Next has replaced by "T".
  for (auto* rx : {rx1.get(), rx2.get()}) {
    EXPECT_EQ(Next(*rx), R"({"type":"receive","output":{},"routeId":"r1","addr":"hub.lan","port":41001,"ticket":"T"})");
  }

  // One edit of the route and the messages each node must get for it. A list left out means that
  // the node hears nothing.
  struct Step {
    std::string name;
    std::function<void(Json&)> change;
    std::vector<std::string> src{}, rx1{}, rx2{};
  };
  // The edits add up in `body`, so later steps show earlier values: the fps of 15 and "screen:2"
  // return when the route is switched on again. While a route runs, the hub sends the part that
  // changed; after a stop it sends the full assignment. In the "off" step rx2 hears nothing,
  // because it had left a step before.
  const std::vector<Step> steps = {
      {"inputs", [](Json& b) { b["video"] = "screen:2"; }, {R"({"type":"inputs","select":{"video":"screen:2"}})"}},
      {"settings",
       [](Json& b) { b["settings"]["fps"] = 15; },
       {R"({"type":"settings","settings":{"bitrate":4000000,"width":1280,"height":720,"fps":15}})"}},
      {"output",
       [](Json& b) { b["receivers"][0]["display"] = "d2"; },
       {},
       {R"({"type":"output","output":{"display":"d2"}})"}},
      {"name only: nothing", [](Json& b) { b["name"] = "新名字"; }},
      {"a receiver leaves", [](Json& b) { b["receivers"].erase(1); }, {}, {}, {R"({"type":"stop","routeId":"r1"})"}},
      {"off",
       [](Json& b) { b["on"] = false; },
       {R"({"type":"stop","routeId":"r1"})"},
       {R"({"type":"stop","routeId":"r1"})"}},
      {"on again, with the former receiver back",
       [](Json& b) {
         b["on"] = true;
         b["receivers"].push_back({{"node", "pc-rx2"}, {"mode", "audio"}});
       },
       {R"({"type":"settings","settings":{"bitrate":4000000,"width":1280,"height":720,"fps":15}})",
        R"({"type":"source","select":{"video":"screen:2"},"routeId":"r1","addr":"hub.lan","port":41000,"mode":"push","ticket":"T"})"},
       {R"({"type":"receive","output":{"display":"d2"},"routeId":"r1","addr":"hub.lan","port":41001,"ticket":"T"})"},
       {R"({"type":"receive","output":{"mode":"audio"},"routeId":"r1","addr":"hub.lan","port":41001,"ticket":"T"})"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(body);
    ASSERT_EQ(Put("r1", body).status, 200);
    // A node without expected messages is not read in this step. An unwanted message would turn up
    // in the next read and fail there.
    EXPECT_EQ(Next(*src, step.src.size()), step.src);
    EXPECT_EQ(Next(*rx1, step.rx1.size()), step.rx1);
    EXPECT_EQ(Next(*rx2, step.rx2.size()), step.rx2);
  }
  // Nothing more came in between: the next message of each node is the
  // stop of the deletion.
  ASSERT_EQ(Call("DELETE", "/api/routes/r1").status, 200);
  for (auto* node : {src.get(), rx1.get(), rx2.get()}) EXPECT_EQ(Next(*node), R"({"type":"stop","routeId":"r1"})");
}

TEST_F(HubRoutesTest, AReconnectingNodeGetsItsAssignmentsAgain) {
  Start();
  auto src = Node("pc-src"), rx = Node("pc-rx");
  ASSERT_EQ(Put("r1", RouteBody("pc-src", {"pc-rx"})).status, 200);
  // Once the source has its session, the media plane is told to let in the address that session
  // comes from, here loopback.
  EXPECT_EQ(ledger_->Allowed("r1"), "127.0.0.1");
  // Takes the first assignment off the connection, so that what is read later belongs to the
  // reconnection.
  EXPECT_EQ(Next(*src, 2).size(), 2u);
  EXPECT_EQ(Next(*rx).substr(0, 17), R"({"type":"receive")");

  // The source's connection breaks: no pusher is allowed until it is back.
  src->Close();
  // The entry is "" and not missing: the route stays open for its receivers, and only pushing is
  // barred.
  ASSERT_TRUE(Eventually([&] { return ledger_->Allowed("r1") == ""; }));
  // It comes back still holding its assignment, and a receiver assignment
  // of a route deleted meanwhile: that one is stopped first.
  control::Status held;
  held.source_assigned = true;
  held.source_route_id = "r1";
  held.receiving = true;
  held.receiver_route_id = "old";
  // The hub compares what the node reports with what it should do. "old" is no route of this hub
  // and is stopped; r1 is right but is sent in full again, because the node needs the address and
  // the ticket of the new session.
  auto again = Node("pc-src", held);
  ASSERT_TRUE(again);
  EXPECT_EQ(
      Next(*again, 3),
      (std::vector<std::string>{
          R"({"type":"stop","routeId":"old"})", R"({"type":"settings","settings":{}})",
          R"({"type":"source","select":{},"routeId":"r1","addr":"hub.lan","port":41000,"mode":"push","ticket":"T"})"}));
  EXPECT_EQ(ledger_->Allowed("r1"), "127.0.0.1");

  // A node that reports holding a route no route could have is told to
  // stop everything, without its id echoed back.
  control::Status odd;
  odd.receiving = true;
  // Far too long for an id. The hub must neither look it up as a route nor send the text back.
  odd.receiver_route_id = std::string(1000, 'x');
  auto stranger = Node("pc-stranger", odd);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(Next(*stranger), R"({"type":"stop"})");

  // A receiver that comes back without holding anything just gets its
  // assignment.
  rx.reset();
  auto rx_again = Node("pc-rx");
  EXPECT_EQ(Next(*rx_again),
            R"({"type":"receive","output":{},"routeId":"r1","addr":"hub.lan","port":41001,"ticket":"T"})");
}

// Each role gets a ticket of its own, which the media plane is told; it
// stays while the role goes on (a node that reconnects gets it again) and
// dies when the role ends or is assigned anew.
TEST_F(HubRoutesTest, TicketsLiveAsLongAsTheirAssignment) {
  Start();
  auto src = Node("pc-src"), rx1 = Node("pc-rx1"), rx2 = Node("pc-rx2");
  ASSERT_TRUE(src && rx1 && rx2);
  Json body = RouteBody("pc-src", {"pc-rx1", "pc-rx2"});
  ASSERT_EQ(Put("r1", body).status, 200);
  // Settings go to the source ahead of its assignment, so this message is taken off first and the
  // ticket is read from the one after it.
  ASSERT_EQ(Next(*src), R"({"type":"settings","settings":{}})");
  const std::string source_ticket = TicketIn(NextRaw(*src));
  const std::string rx1_ticket = TicketIn(NextRaw(*rx1));
  const std::string rx2_ticket = TicketIn(NextRaw(*rx2));
  // None of the three may be empty, or the comparisons below would say nothing.
  ASSERT_FALSE(source_ticket.empty() || rx1_ticket.empty() || rx2_ticket.empty());
  EXPECT_NE(source_ticket, rx1_ticket);
  EXPECT_NE(rx1_ticket, rx2_ticket);
  EXPECT_EQ(ledger_->SourceTicket("r1"), source_ticket);
  // The list follows the order of the receivers in the route, with the viewer ticket last. The
  // indexes here and further down rely on that.
  auto granted = ledger_->ReceiverTickets("r1");
  ASSERT_EQ(granted.size(), 3u);  // both receivers and the viewer link
  EXPECT_EQ(granted[0], rx1_ticket);
  EXPECT_EQ(granted[1], rx2_ticket);
  const std::string viewer = granted[2];

  // A change of output keeps the ticket; a node that reconnects gets its
  // ticket again.
  body["receivers"][0]["display"] = "d2";
  ASSERT_EQ(Put("r1", body).status, 200);
  EXPECT_EQ(Next(*rx1), R"({"type":"output","output":{"display":"d2"}})");
  rx2.reset();
  // The old connection is dropped first, then the same id greets again. It still has the role of
  // receiver, so the ticket has to be the one from before.
  rx2 = Node("pc-rx2");
  EXPECT_EQ(TicketIn(NextRaw(*rx2)), rx2_ticket);
  EXPECT_EQ(ledger_->ReceiverTickets("r1"), (std::vector<std::string>{rx1_ticket, rx2_ticket, viewer}));

  // A receiver that leaves loses its ticket; coming back, it gets another.
  body["receivers"].erase(1);
  ASSERT_EQ(Put("r1", body).status, 200);
  EXPECT_EQ(Next(*rx2), R"({"type":"stop","routeId":"r1"})");
  // The ticket is gone from the media plane's list too, which is what makes it useless to a node
  // that kept it. The others keep theirs.
  EXPECT_EQ(ledger_->ReceiverTickets("r1"), (std::vector<std::string>{rx1_ticket, viewer}));
  body["receivers"].push_back({{"node", "pc-rx2"}});
  ASSERT_EQ(Put("r1", body).status, 200);
  const std::string rx2_again = TicketIn(NextRaw(*rx2));
  EXPECT_NE(rx2_again, rx2_ticket);
  EXPECT_EQ(ledger_->ReceiverTickets("r1"), (std::vector<std::string>{rx1_ticket, rx2_again, viewer}));

  // Another source: a new source ticket and a new viewer link, since the
  // route now shows another computer.
  body["source"] = "pc-rx1";
  // pc-rx1 changes from receiver to source, while pc-rx2 goes on receiving and so keeps its
  // ticket. That leaves two entries: rx2's and a new one for viewers.
  body["receivers"] = Json::array({{{"node", "pc-rx2"}}});
  ASSERT_EQ(Put("r1", body).status, 200);
  EXPECT_EQ(Next(*src), R"({"type":"stop","routeId":"r1"})");
  EXPECT_NE(ledger_->SourceTicket("r1"), source_ticket);
  const auto after = ledger_->ReceiverTickets("r1");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], rx2_again);
  EXPECT_NE(after[1], viewer);

  // Off: every ticket of the route dies with it.
  body["on"] = false;
  ASSERT_EQ(Put("r1", body).status, 200);
  EXPECT_TRUE(Eventually([&] { return !ledger_->IsOpen("r1"); }));
  // A route that is off has no viewer ticket to give, so it is answered like one that does not
  // exist.
  EXPECT_EQ(Call("POST", "/api/routes/r1/ticket").status, 404);
}

// The receiver page's link: the viewer ticket to who may change routes,
// a computer's own receiver ticket to that computer, nothing to others.
TEST_F(HubRoutesTest, ViewerTicketsOnlyForWhoMayHaveThem) {
  options_.is_local = [](const net::IpAddress&) { return false; };
  options_.console_password = "s3cret";
  Start();
  auto src = Node("pc-src"), rx = Node("pc-rx");
  // The route has no receivers yet. All nodes here sit at the caller's own address, and a receiver
  // among them would entitle this computer to a ticket without the password.
  ASSERT_EQ(Put("r1", RouteBody("pc-src", {}), "Authorization: Bearer s3cret\r\n").status, 200);
  const Answer without = Call("POST", "/api/routes/r1/ticket");
  EXPECT_EQ(without.status, 401) << without.response.body;
  EXPECT_FALSE(without.json.contains("ticket"));
  // Comes right after a request without a password and must still pass, so sending none does not
  // count as a wrong guess.
  const Answer with = Call("POST", "/api/routes/r1/ticket", "", "Authorization: Bearer s3cret\r\n");
  ASSERT_EQ(with.status, 200) << with.response.body;
  const auto granted = ledger_->ReceiverTickets("r1");
  ASSERT_EQ(granted.size(), 1u);
  // The link gets the very ticket that the media plane lets viewers in with, the only one on the
  // list while no node receives.
  EXPECT_EQ(with.json["ticket"], granted[0]);
  EXPECT_EQ(Call("POST", "/api/routes/nothing/ticket", "", "Authorization: Bearer s3cret\r\n").status, 404);

  // The receiving node's computer (its session comes from this address)
  // gets that node's ticket, without the password.
  ASSERT_EQ(Put("r1", RouteBody("pc-src", {"pc-rx"}), "Authorization: Bearer s3cret\r\n").status, 200);
  const std::string rx_ticket = TicketIn(NextRaw(*rx));
  ASSERT_FALSE(rx_ticket.empty());
  const Answer own = Call("POST", "/api/routes/r1/ticket");
  ASSERT_EQ(own.status, 200) << own.response.body;
  EXPECT_EQ(own.json["ticket"], rx_ticket);
  // The ticket is given out on POST alone. A GET is not subject to the check of the Origin, so it
  // finds nothing here.
  EXPECT_EQ(Call("GET", "/api/routes/r1/ticket").status, 404);
  // The route list never shows a ticket.
  EXPECT_EQ(Call("GET", "/api/routes").response.body.find(rx_ticket), std::string::npos);
  // A wrong password, last since it slows the next try from this computer,
  // and once this computer receives nothing of the route.
  ASSERT_EQ(Put("r1", RouteBody("pc-src", {}), "Authorization: Bearer s3cret\r\n").status, 200);
  EXPECT_EQ(Call("POST", "/api/routes/r1/ticket", "", "Authorization: Bearer wrong\r\n").status, 403);
}

TEST_F(HubRoutesTest, WithoutAMediaPlaneRoutesAreKeptButNothingIsAssigned) {
  Start(/*with_media=*/false);
  auto src = Node("pc-src");
  // A node may be source and receiver of the same route. Without a media plane there are no ports,
  // hence the zeros, but the route is stored and the answer is 200.
  const Answer put = Put("r1", RouteBody("pc-src", {"pc-src"}));
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json["ingestPort"], 0);
  EXPECT_EQ(put.json["streamPort"], 0);
  // The first thing the node hears after the change is the answer to its
  // own message, not an assignment.
  ASSERT_FALSE(src->WriteFrame(ws::kText, R"({"type":"dance"})"));
  // An unknown message type is answered with an error and the session goes on. As messages arrive
  // in order, reading this one first proves that no assignment was sent before it.
  EXPECT_EQ(Next(*src), R"({"type":"error","message":"不認得的訊息類型 \"dance\""})");
}

TEST_F(HubRoutesTest, UnknownNodesAreOffLine) {
  Start();
  // An id the hub has never seen is not an error but simply off line, and an escaped one in UTF-8
  // is treated alike.
  for (const char* path : {"/api/nodes/ghost/online", "/api/nodes/%E6%95%99%E5%AE%A4/online"}) {
    const Answer answer = Call("GET", path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.json, Json::parse(R"({"online":false})")) << path;
  }
  auto a = Node("pc-a");
  EXPECT_EQ(Call("GET", "/api/nodes/pc-a/online").json["online"], true);
  const Json node = Call("GET", "/api/state").json["nodes"][0];
  EXPECT_TRUE(node.contains("host"));
  EXPECT_EQ(node["status"]["assignmentStateKnown"], true) << "the status object as the node sent it";
}

// The cookie of a log-in answer, as a request header.
std::string CookieHeader(const Answer& login) {
  // The part before the first ";" is the name and value, and the attributes behind it are for the
  // browser only. An answer without the header gives an empty cookie.
  const std::string set = std::string(login.response.headers.Get("Set-Cookie").value_or(""));
  return "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
}

TEST_F(HubRoutesTest, ALogInGivesACookieThatStandsForThePassword) {
  options_.console_password = "開門 123";
  options_.is_local = [](const net::IpAddress&) { return false; };
  // Every wrong password is answered at once (the slowing has its own test).
  options_.login_throttle.first_delay = 0s;
  Start();
  auto a = Node("pc-a");
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // Just the first body is a real guess, and it is judged: 403. The others hold no password that
  // could be compared, so they are refused as malformed with 400.
  const std::vector<Case> refused = {
      {"wrong password", R"({"password":"開門"})", 403, "主控台密碼不對"},
      {"not JSON", "password=開門 123", 400, "登入要求的格式不對"},
      {"no password", R"({"secret":"開門 123"})", 400, "登入要求的格式不對"},
      {"password not text", R"({"password":123})", 400, "登入要求的格式不對"},
  };
  for (const Case& c : refused) {
    const Answer answer = Call("POST", "/api/login", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.json["error"], c.error) << c.name;
    EXPECT_FALSE(answer.response.headers.Has("Set-Cookie")) << c.name;
  }
  const Answer login = Call("POST", "/api/login", R"({"password":"開門 123"})");
  ASSERT_EQ(login.status, 200) << login.response.body;
  const std::string set = std::string(login.response.headers.Get("Set-Cookie").value_or(""));
  EXPECT_TRUE(set.starts_with("lv_console=")) << set;
  // HttpOnly keeps the cookie from scripts in the page, and SameSite=Strict keeps the browser from
  // sending it with requests that other sites start.
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
  EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
  EXPECT_EQ(set.find("開門"), std::string::npos) << "the cookie is not the password";

  const std::string cookie = CookieHeader(login);
  EXPECT_EQ(Put("r1", RouteBody("pc-a", {}), cookie).status, 200);
  // The cookie has the length of a token, but no log-in issued it. It counts as no log-in at all,
  // so the answer is 401 and not 403.
  EXPECT_EQ(Put("r1", RouteBody("pc-a", {}), "Cookie: lv_console=" + std::string(64, '0') + "\r\n").status, 401);
  EXPECT_EQ(Put("r1", RouteBody("pc-a", {})).status, 401);

  // A log-out ends the session for whoever holds the cookie.
  const Answer logout = Call("POST", "/api/logout", "", cookie);
  EXPECT_EQ(logout.status, 200);
  EXPECT_NE(std::string(logout.response.headers.Get("Set-Cookie").value_or("")).find("Max-Age=0"), std::string::npos);
  // Sends the old cookie on purpose, though Max-Age=0 told the browser to drop it. The session
  // must be over in the hub as well.
  EXPECT_EQ(Call("DELETE", "/api/routes/r1", "", cookie).status, 401);

  // No password configured: nothing to log in to.
  Stop();
  options_.console_password = "";
  Start();
  EXPECT_EQ(Call("POST", "/api/login", R"({"password":""})").status, 403);
}

TEST_F(HubRoutesTest, PasswordGuessesAreSlowedPerComputer) {
  options_.console_password = "s3cret";
  options_.is_local = [](const net::IpAddress&) { return false; };
  options_.login_throttle.first_delay = 1s;
  Start();
  auto a = Node("pc-a");
  struct Case {
    std::string name, wrong, right;
  };
  // The password can come in a log-in or in a Bearer header. Both have to be slowed, or guessing
  // would just move to the other way.
  const std::vector<Case> cases = {
      {"log-in", R"({"password":"guess"})", R"({"password":"s3cret"})"},
      {"bearer", "Authorization: Bearer guess\r\n", "Authorization: Bearer s3cret\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the text as the body of a log-in or as a header of a route change, so the same steps
    // serve both cases.
    auto attempt = [&](const std::string& what) {
      return c.name == "log-in" ? Call("POST", "/api/login", what) : Put("r1", RouteBody("pc-a", {}), what);
    };
    EXPECT_EQ(attempt(c.wrong).status, 403);
    // Even the right password waits its turn; the answer says how long.
    const Answer held = attempt(c.right);
    // The right password is not even looked at during the wait. If it were, the different answer
    // would let a guesser go on testing during the hold.
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.response.headers.Get("Retry-After").value_or(""), "1");
    EXPECT_TRUE(held.json["error"].get<std::string>().starts_with("密碼錯誤太多次")) << held.json;
    // Once the delay is over it works, and clears the record.
    int status = 0;
    // Asks again until the answer is not 429, then keeps the status it got. Attempts during the
    // hold must not lengthen it, or asking every 25 ms would never get through.
    EXPECT_TRUE(Eventually([&] { return (status = attempt(c.right).status) != 429; }));
    EXPECT_EQ(status, 200);
    // The success before wiped the record, so this is a first failure again and holds for 1 s.
    EXPECT_EQ(attempt(c.wrong).status, 403);
    // The wait after a second failure in a row is longer than the first.
    EXPECT_EQ(attempt(c.wrong).status, 429);
    // The first attempt after that hold is judged and fails, which makes two in a row and a hold
    // of 2 s. The wait below has to fit in the 5 s or so that Eventually allows.
    EXPECT_TRUE(Eventually([&] { return (status = attempt(c.wrong).status) != 429; }));
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(Eventually([&] { return (status = attempt(c.right).status) != 429; }));
    // Ends on a success, so the next case starts with a clean record even though it comes from the
    // same address.
    EXPECT_EQ(status, 200);
  }
}

TEST_F(HubRoutesTest, AnswersOnlyToItsOwnNames) {
  // Written with capitals, while the cases ask for "hub.lan": names are compared without regard to
  // case. The advertised name and those in host_names both count as the hub's own.
  options_.advertise = "Hub.Lan:39100";
  options_.host_names = {"console.school.example"};
  Start();
  auto a = Node("pc-a");
  const std::string port = std::to_string(hub_->HttpEndpoint().port);
  struct Case {
    std::string host;
    bool own;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},     {"localhost:" + port, true},      {"[::1]:" + port, true},
      {"hub.lan:" + port, true},       {"console.school.example", true}, {"evil.example:" + port, false},
      {"hub.lan.evil.example", false}, {"192.0.2.1:" + port, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // From here on Call sends this Host over the same loopback connection, so the name is all that
    // differs between the cases.
    host_ = c.host;
    for (const char* path : {"/", "/api/state", "/api/info", "/api/routes", "/api/nodes/pc-a/online"}) {
      const Answer answer = Call("GET", path);
      EXPECT_EQ(answer.status, c.own ? 200 : 403) << path;
      if (!c.own) {
        EXPECT_EQ(answer.response.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.response.body, "這個網址不是這台 Hub 的名稱或位址，拒絕服務。\n");
      }
    }
    // This computer may change broadcasts, but not through a rebound name.
    EXPECT_EQ(Put("r1", RouteBody("pc-a", {})).status, c.own ? 200 : 403);
    // The routes are read under the hub's real address, since the foreign name would be refused
    // for reading too. The count shows whether the Put took effect, not just what it answered.
    host_.clear();
    EXPECT_EQ(Routes().size(), c.own ? 1u : 0u);
    host_ = c.host;
    // Under a foreign name the status is 403 though no such route exists: the Host is checked
    // before the route is looked up.
    EXPECT_EQ(Call("DELETE", "/api/routes/r1").status, c.own ? 200 : 403);
    host_.clear();
  }
}

TEST_F(HubRoutesTest, ChangesAndWebSocketsFromAnotherSiteAreRefused) {
  Start();
  auto a = Node("pc-a");
  const std::string own = "Origin: http://" + Base() + "\r\n";
  struct Case {
    std::string name, origin;
    int status;
  };
  // The port is part of an origin, so a page from another port of the same computer is foreign.
  // "null" is what a browser sends for pages without an origin of their own, and it must not pass
  // as a missing header.
  const std::vector<Case> cases = {
      {"no Origin (a script)", "", 200},
      {"the hub's own page", own, 200},
      {"another site", "Origin: http://evil.example\r\n", 403},
      {"another port of the hub", "Origin: http://127.0.0.1:1\r\n", 403},
      {"an opaque origin", "Origin: null\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Put("r1", RouteBody("pc-a", {}), c.origin).status, c.status);
    // Each case ends without r1: the allowed ones delete what their Put made, and the refused ones
    // never made it.
    EXPECT_EQ(Call("DELETE", "/api/routes/r1", "", c.origin).status, c.status == 200 ? 200 : 403);
    // Reading needs no Origin check: the Host check guards it.
    EXPECT_EQ(Call("GET", "/api/state", "", c.origin).status, 200);
  }
  // A browser's WebSocket carries its page's Origin, on either channel.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  // By now r1 is deleted, yet the answer is 403 and not 404, so the Origin is checked before the
  // route. A browser lets any page open a WebSocket to any address, which leaves it to the hub to
  // refuse.
  for (const char* path : {"/ctl", "/stream/r1"}) {
    const Answer answer = Call("GET", path, "", upgrade + "Origin: http://evil.example\r\n");
    EXPECT_EQ(answer.status, 403) << path;
    EXPECT_EQ(answer.response.body, "這個要求來自其他網站的網頁，拒絕服務。\n") << path;
  }
  // The node's control channel sends no Origin and may name the hub as it
  // likes; it still works (the fixture's nodes dial it that way).
  auto stream = net::TcpStream::Dial(Context::Background(), Base(), 5s);
  ASSERT_TRUE(stream.ok());
  stream->SetReadDeadline(Clock::now() + 10s);
  ASSERT_FALSE(stream->WriteAll("GET /ctl HTTP/1.1\r\nHost: hub-by-another-name:39100\r\n" + upgrade + "\r\n"));
  std::string head;
  uint8_t chunk[1024];
  // An accepted upgrade keeps the connection open, so reading has to stop at the blank line after
  // the head and cannot wait for the end.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto got = stream->Read(chunk);
    if (!got.ok() || *got == 0) break;
    head.append(reinterpret_cast<char*>(chunk), *got);
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  auto b = Node("pc-b");
  EXPECT_TRUE(b);
}

TEST_F(HubRoutesTest, TheConsoleRemovesANodeFromTheRoster) {
  Start();
  auto a = Node("pc-a");
  auto b = Node("pc-b");
  auto c = Node("pc-c");
  b->Close();
  b.reset();
  // A closed socket is noticed a little later by the hub. Without the wait, the removal might
  // still meet a node that counts as on line.
  ASSERT_TRUE(Eventually([&] { return Call("GET", "/api/nodes/pc-b/online").json["online"] == false; }));
  auto known = [&](const std::string& id) {
    const Json state = Call("GET", "/api/state").json;
    for (const Json& node : state["nodes"]) {
      if (node["id"] == id) return true;
    }
    return false;
  };
  // An off-line node goes, and stays gone after a restart.
  const Answer removed = Call("DELETE", "/api/nodes/pc-b");
  EXPECT_EQ(removed.status, 200) << removed.response.body;
  EXPECT_EQ(removed.json, Json::parse(R"({"id":"pc-b","removed":true})"));
  EXPECT_FALSE(known("pc-b"));
  EXPECT_EQ(Call("DELETE", "/api/nodes/pc-b").status, 404);
  // A path that goes on behind the id is not a node, so it removes nothing. pc-a is on line and is
  // still needed below.
  EXPECT_EQ(Call("DELETE", "/api/nodes/pc-a/online").status, 404);

  // A node a broadcast names stays until the broadcast lets it go.
  ASSERT_EQ(Put("r1", RouteBody("pc-a", {"pc-c"})).status, 200);
  // The source and the receiver of a route are both protected. The answer names the route, so that
  // the user knows what to change first.
  for (const char* id : {"pc-a", "pc-c"}) {
    const Answer kept = Call("DELETE", std::string("/api/nodes/") + id);
    EXPECT_EQ(kept.status, 409) << id;
    EXPECT_NE(kept.json["error"].get<std::string>().find("課堂"), std::string::npos) << kept.json;
    EXPECT_TRUE(known(id));
  }
  ASSERT_EQ(Call("DELETE", "/api/routes/r1").status, 200);

  // An on-line node goes too: its session ends.
  EXPECT_EQ(Call("DELETE", "/api/nodes/pc-c").status, 200);
  EXPECT_FALSE(known("pc-c"));
  bool ended = false;
  // Messages sent to pc-c earlier, its assignment and the stop, are still waiting and come out
  // first. The loop reads past them, for at most 20 messages, until the connection reports its
  // end.
  for (int i = 0; i < 20 && !ended; i++) ended = !c->ReadMessage().ok();
  EXPECT_TRUE(ended);
  // A route cannot name it any more.
  EXPECT_EQ(Put("r2", RouteBody("pc-a", {"pc-c"})).status, 400);

  // The removals must have reached the state file, or the restarted hub would know both nodes
  // again.
  Stop();
  Start();
  EXPECT_FALSE(known("pc-b"));
  EXPECT_FALSE(known("pc-c"));
  EXPECT_TRUE(known("pc-a"));
}

TEST_F(HubRoutesTest, RemovingANodeNeedsTheSameAccessAsChangingABroadcast) {
  options_.is_local = [](const net::IpAddress&) { return false; };
  options_.console_password = "s3cret";
  Start();
  auto a = Node("pc-a");
  EXPECT_EQ(Call("DELETE", "/api/nodes/pc-a").status, 401);
  // A foreign Origin gives 403 where a missing password gives 401, so the two refusals can be told
  // apart. The node is still on line after both.
  EXPECT_EQ(Call("DELETE", "/api/nodes/pc-a", "", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(Call("GET", "/api/nodes/pc-a/online").json["online"], true);
  EXPECT_EQ(Call("DELETE", "/api/nodes/pc-a", "", "Authorization: Bearer s3cret\r\n").status, 200);
}

// An event stream as a page reads it: the head, then lines.
class EventReader {
 public:
  explicit EventReader(const std::string& base) {
    auto stream = net::TcpStream::Dial(Context::Background(), base, 5s);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) return;
    stream_ = std::move(stream).value();
    // Asks for no close, since the answer is meant to go on without end. Await therefore looks for
    // texts and does not wait for the end of the stream.
    EXPECT_FALSE(stream_.WriteAll("GET /api/events HTTP/1.1\r\nHost: " + base + "\r\n\r\n"));
  }
  // Reads until `text` has arrived (bounded by a deadline); true when it did.
  bool Await(std::string_view text) {
    // One deadline holds for the whole wait, so a stream that keeps sending something else cannot
    // keep it going.
    stream_.SetReadDeadline(Clock::now() + 5s);
    uint8_t chunk[4096];
    // Searches from where the last match ended. Each "data: {}" is thus counted once, and a second
    // Await for the same text needs a second event. The text may also be split over two reads.
    while (received_.find(text, scanned_) == std::string::npos) {
      auto got = stream_.Read(chunk);
      if (!got.ok() || *got == 0) return false;
      received_.append(reinterpret_cast<char*>(chunk), *got);
    }
    // Found again to get its position, then passed over to its end, so later searches start behind
    // it.
    scanned_ = received_.find(text, scanned_) + text.size();
    return true;
  }
  const std::string& Received() const { return received_; }

 private:
  net::TcpStream stream_;
  std::string received_;
  size_t scanned_ = 0;
};

TEST_F(HubRoutesTest, EventsTellOfEveryChange) {
  // Short enough for a keep-alive to come well within the 5 s that Await allows.
  options_.event_keepalive = 200ms;
  options_.max_event_clients = 2;
  Start();
  EventReader events(Base());
  ASSERT_TRUE(events.Await("\r\n\r\n"));
  EXPECT_TRUE(events.Received().starts_with("HTTP/1.1 200 OK\r\n")) << events.Received();
  EXPECT_NE(events.Received().find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_TRUE(events.Await(": keep-alive\n\n")) << "a comment when nothing happens";

  auto a = Node("pc-a");
  // An event carries no data. It only says that something changed, and the page has to ask the hub
  // for the new state.
  EXPECT_TRUE(events.Await("data: {}\n\n")) << "a node came";
  ASSERT_EQ(Put("r1", RouteBody("pc-a", {})).status, 200);
  EXPECT_TRUE(events.Await("data: {}\n\n")) << "a route changed";
  ASSERT_EQ(Call("DELETE", "/api/routes/r1").status, 200);
  EXPECT_TRUE(events.Await("data: {}\n\n")) << "a route went";

  // Streams beyond the limit are refused; the others stay.
  EventReader second(Base());
  // The head shows that the second stream has been accepted and counted, so the next request is
  // certain to be the third and over the limit.
  ASSERT_TRUE(second.Await("\r\n\r\n"));
  const Answer third = Call("GET", "/api/events");
  EXPECT_EQ(third.status, 503);
  // Ends the node's connection, which has to reach both streams: the refusal of the third must not
  // have disturbed them.
  a.reset();
  EXPECT_TRUE(events.Await("data: {}\n\n")) << "a node left";
  EXPECT_TRUE(second.Await("data: {}\n\n"));
}

// Changes from many threads while nodes come and go: every node ends up
// told exactly its final assignment, and nothing races (TSan).
TEST_F(HubRoutesTest, ConcurrentChangesAndSessions) {
  Start();
  constexpr int kRoutes = 4;
  std::vector<std::unique_ptr<ws::Conn>> sources;
  // Each source gets a route of its own, so the threads never fight over a node and every Put has
  // to succeed.
  for (int i = 0; i < kRoutes; i++) sources.push_back(Node("src-" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kRoutes; i++) {
    // The index is captured by value: the loop changes it and ends while the thread is still
    // running.
    threads.emplace_back([&, i] {
      Json body = RouteBody("src-" + std::to_string(i), {});
      for (int round = 0; round < 10; round++) {
        // Off in even rounds and on in odd ones, so round 9 leaves the route on. The fps changes
        // in each round, from 10 to 19, which makes every set of settings recognisable.
        body["on"] = round % 2 == 1;
        body["settings"] = {{"fps", 10 + round}};
        if (Put("r" + std::to_string(i), body).status != 200) failures++;
        (void)Routes();
      }
    });
  }
  // The same id comes and goes five times beside the changes, so sessions start and end while
  // assignments are being sent.
  threads.emplace_back([&] {
    for (int round = 0; round < 5; round++) {
      auto visitor = Node("visitor");
      (void)Call("GET", "/api/state");
    }
  });
  // All requests have been answered once the threads are joined, so the expected messages are
  // complete and can be read one after another.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Each source heard every change of its route, in order: on in the odd
  // rounds (settings first), off in the even ones after the first.
  for (int i = 0; i < kRoutes; i++) {
    const std::string route = "r" + std::to_string(i);
    std::vector<std::string> want;
    // Round 0 puts the route there switched off, so it sends nothing. The five odd rounds give two
    // messages each and the four even ones between them a stop, 14 in all, with fps 11, 13, 15, 17
    // and 19.
    for (int round = 1; round < 10; round++) {
      if (round % 2 == 0) {
        want.push_back(R"({"type":"stop","routeId":")" + route + "\"}");
        continue;
      }
      want.push_back(Sprintf(R"({"type":"settings","settings":{"fps":%d}})", 10 + round));
      want.push_back(R"({"type":"source","select":{},"routeId":")" + route + R"(","addr":"hub.lan","port":)" +
                     std::to_string(41000 + 2 * i) + R"(,"mode":"push"})");
    }
    const std::vector<std::string> got = Next(*sources[i], want.size());
    // The ports depend on which route opened first.
    for (size_t k = 0; k < want.size(); k++) {
      // Stops and settings do not depend on the order in which the threads ran, so they are
      // compared whole.
      if (!want[k].starts_with(R"({"type":"source")")) {
        EXPECT_EQ(got[k], want[k]) << route << " #" << k;
      } else {
        // Compared up to the port only. What follows differs from run to run: the port depends on
        // which route opened first, and the ticket behind it is not in the expected text.
        EXPECT_EQ(got[k].substr(0, got[k].find("\"port\"")), want[k].substr(0, want[k].find("\"port\"")))
            << route << " #" << k;
      }
    }
  }
}

}  // namespace
}  // namespace lv::hub
