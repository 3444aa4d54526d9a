// The route model without a hub: the PUT body's checks, the JSON of the
// API and the state file, the messages that move a node between duties,
// and the small decisions around them (connected receivers, port ranges,
// who may change routes).
#include "hub/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "hub/hub.h"
#include "platform/fs.h"
#include "support/support.h"

namespace lv::hub {
namespace {

using Json = nlohmann::json;

// Builds a JSON list of distinct nodes: Receivers(2) gives [{"node":"pc-0"},{"node":"pc-1"}] and
// Receivers(0) gives []. The names must differ, or a test of the receiver limit would meet the
// duplicate check as well.
std::string Receivers(size_t count) {
  std::string list;
  for (size_t i = 0; i < count; i++)
    list += (i ? "," : "") + std::string(R"({"node":"pc-)") + std::to_string(i) + "\"}";
  return "[" + list + "]";
}

// The body carries fields of an API answer too (connected, ingestPort, sourceConnected, bitrate)
// and an unknown one, extra. Parsing succeeds and none of them reaches the Route, so an answer can
// be sent back as a body.
TEST(ParseRouteBodyTest, TakesAWholeRoute) {
  auto route = ParseRouteBody(R"({"id":"r1","name":"自然課","source":"pc-01","video":"screen:1","audio":"audio:0",
      "settings":{"width":1280,"height":720,"fps":30,"bitrate":4000000},
      "receivers":[{"node":"pc-02","display":"\\\\.\\DISPLAY2","mode":"video","connected":true},{"node":"pc-03"}],
      "on":true,"ingestPort":1,"streamPort":2,"sourceConnected":true,"bitrate":5,"extra":{"x":[1]}})",
                              "r1");
  // An assertion that ends the test, because the lines after it dereference the result.
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_EQ(route->id, "r1");
  EXPECT_EQ(route->name, "自然課");
  EXPECT_EQ(route->source, "pc-01");
  EXPECT_EQ(route->video, "screen:1");
  EXPECT_EQ(route->audio, "audio:0");
  EXPECT_EQ(route->settings, (control::Settings{.bitrate = 4000000, .width = 1280, .height = 720, .fps = 30}));
  ASSERT_EQ(route->receivers.size(), 2u);
  // The same text as in the body, escaped once in each place: there by JSON inside a raw string,
  // here by C++. Both stand for \\.\DISPLAY2.
  EXPECT_EQ(route->receivers[0], (RouteReceiver{"pc-02", "\\\\.\\DISPLAY2", "video"}));
  EXPECT_EQ(route->receivers[1], (RouteReceiver{"pc-03", "", ""}));
  EXPECT_TRUE(route->on);
  EXPECT_EQ(route->ports, RoutePorts{}) << "ports are the hub's to give, never the page's";

  // Everything but the id (from the path) may be left out.
  auto bare = ParseRouteBody("{}", "r2");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  // Comparing the whole Route with one that has just an id checks the default of each remaining
  // field at once.
  EXPECT_EQ(*bare, (Route{.id = "r2"}));
  // An explicit null counts as a field left out, for text, object, list and boolean alike.
  auto nulls = ParseRouteBody(R"({"name":null,"settings":null,"receivers":null,"on":null})", "r2");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(*nulls, (Route{.id = "r2"}));
}

// Each case breaks one rule and names the message it must get. Cases about the id in the path use
// the valid body {}, so nothing else can be what is refused.
TEST(ParseRouteBodyTest, RefusesEveryBadBodyWithAMessage) {
  struct Case {
    std::string name, body, path_id, message;
  };
  // Some rows depend on exact values. The too large body is 11 bytes over the limit and gets the
  // JSON message, not the one for a long name, so size is checked before fields.
  // 18446744073709551615 is 2^64-1, one more than twice INT64_MAX, and is reported as out of range
  // instead of wrapping to -1. In the hidden character row C++ reads four hex digits, giving
  // U+202E and then the digit 1; in the control character row the raw string leaves the escape to
  // the JSON parser.
  const std::vector<Case> cases = {
      {"not JSON", "{\"on\":tru", "r1", "內容不是正確的 JSON"},
      {"trailing text", "{} {}", "r1", "內容不是正確的 JSON"},
      {"empty body", "", "r1", "內容不是正確的 JSON"},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "r1", "內容不是正確的 JSON"},
      {"too large", "{\"name\":\"" + std::string(kMaxRouteBodyBytes, 'x') + "\"}", "r1", "內容不是正確的 JSON"},
      {"number beyond a double", R"({"settings":{"fps":1e400}})", "r1", "內容不是正確的 JSON"},
      {"not an object", "[1,2]", "r1", "廣播必須是 JSON 物件"},
      {"id differs from the path", R"({"id":"r2"})", "r1", "內容的 id \"r2\" 與網址的不同"},
      {"empty path id", "{}", "", "廣播 id 是空的"},
      {"long path id", "{}", std::string(kMaxRouteIdBytes + 1, 'r'), "廣播 id 太長"},
      {"slash in the id", "{}", "a/b", "廣播 id 含有不能用的字元"},
      {"dot dot", "{}", "..", "廣播 id 含有不能用的字元"},
      {"hidden character in the id", "{}", "r\u202E1", "廣播 id 含有不能用的字元"},
      {"name of the wrong type", R"({"name":7})", "r1", "name 必須是文字"},
      {"name too long", "{\"name\":\"" + std::string(kMaxRouteNameBytes + 1, 'n') + "\"}", "r1", "name 太長"},
      {"control character in the name", R"({"name":"a\u001bb"})", "r1", "name 含有控制字元"},
      {"source not text", R"({"source":["pc"]})", "r1", "source 必須是文字"},
      {"on without a source", R"({"on":true})", "r1", "開啟的廣播需要來源節點"},
      {"on not a boolean", R"({"on":"yes","source":"a"})", "r1", "on 必須是 true 或 false"},
      {"settings not an object", R"({"settings":[]})", "r1", "settings 必須是物件"},
      {"fractional fps", R"({"settings":{"fps":29.97}})", "r1", "fps 必須是整數"},
      {"width too small", R"({"settings":{"width":8}})", "r1", "寬度必須是 0 或 16–7680 之間的偶數"},
      {"width odd", R"({"settings":{"width":1281}})", "r1", "寬度必須是 0 或 16–7680 之間的偶數"},
      {"height too large", R"({"settings":{"height":7682}})", "r1", "高度必須是 0 或 16–7680 之間的偶數"},
      {"negative width", R"({"settings":{"width":-2}})", "r1", "寬度必須是 0 或 16–7680 之間的偶數"},
      {"fps above 120", R"({"settings":{"fps":121}})", "r1", "每秒格數必須在 0–120 之間"},
      {"negative fps", R"({"settings":{"fps":-1}})", "r1", "每秒格數必須在 0–120 之間"},
      {"bitrate too low", R"({"settings":{"bitrate":99999}})", "r1", "位元率必須是 0 或 100000–50000000 bps"},
      {"bitrate too high", R"({"settings":{"bitrate":50000001}})", "r1", "位元率必須是 0 或 100000–50000000 bps"},
      {"bitrate beyond 64 bits", R"({"settings":{"bitrate":18446744073709551615}})", "r1", "bitrate 超出範圍"},
      {"receivers not a list", R"({"receivers":{"node":"a"}})", "r1", "receivers 必須是清單"},
      {"receiver not an object", R"({"receivers":["pc-1"]})", "r1", "receivers 的每一項都必須是物件"},
      {"receiver without a node", R"({"receivers":[{"display":"d"}]})", "r1", "接收端缺少 node"},
      {"receiver twice", R"({"receivers":[{"node":"a"},{"node":"a","mode":"audio"}]})", "r1", "接收端 a 重複"},
      {"unknown play mode", R"({"receivers":[{"node":"a","mode":"loud"}]})", "r1", "不認得的播放模式 \"loud\""},
      {"too many receivers", "{\"receivers\":" + Receivers(kMaxReceiversPerRoute + 1) + "}", "r1", "接收端太多"},
  };
  for (const Case& c : cases) {
    auto route = ParseRouteBody(c.body, c.path_id);
    ASSERT_FALSE(route.ok()) << c.name;
    // Only the start is compared, so a message may go on with details such as the limit. The table
    // then need not change when a limit does.
    EXPECT_TRUE(route.error().message().starts_with(c.message)) << c.name << ": " << route.error().message();
  }
  // The bounds themselves are allowed.
  for (const std::string& body :
       {"{\"receivers\":" + Receivers(kMaxReceiversPerRoute) + "}",
        std::string(R"({"settings":{"width":16,"height":7680,"fps":120,"bitrate":50000000}})"),
        std::string(R"({"settings":{"width":0,"height":0,"fps":0,"bitrate":100000}})")}) {
    // Pairs with the table above: 7680 passes where 7682 fails, 120 fps where 121 fails, 100000
    // bps where 99999 fails. The id is at its longest in each round, and the cut body keeps a
    // failure of the long receiver list readable.
    EXPECT_TRUE(ParseRouteBody(body, std::string(kMaxRouteIdBytes, 'r')).ok()) << body.substr(0, 80);
  }
}

// RouteToJson has two forms, chosen by its second argument. With nullptr it writes the state file
// entry, without live figures; with stats it writes an API answer. This test holds the two apart
// and checks that the first loses nothing.
TEST(RouteJsonTest, TheStateFileEntryReadsBackAsTheSameRoute) {
  const Route route{.id = "r1",
                    .name = "音樂課",
                    .source = "pc-01",
                    .video = "camera:0",
                    .settings = {.bitrate = 2000000, .width = 640, .height = 480, .fps = 15},
                    .receivers = {{"pc-02", "d2", "audio"}, {"pc-03", "", ""}},
                    .on = true,
                    .ports = {39200, 39201}};
  const Json saved = Json(RouteToJson(route, nullptr));
  EXPECT_FALSE(saved.contains("sourceConnected"));
  EXPECT_FALSE(saved["receivers"][0].contains("connected"));
  // keep_ports is what separates reading the state file from reading a PUT body: the ports 39200
  // and 39201 must survive here, while ParseRouteBody drops them.
  auto back = RouteFromJson(saved, /*keep_ports=*/true);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, route);

  // connected runs parallel to the receivers by index, so false belongs to pc-02 and true to
  // pc-03.
  const RouteStats stats{.source_connected = true, .bitrate = 3500000, .connected = {false, true}};
  // Compares the text itself, so the order of the keys counts as well as their values. Empty
  // audio, display and mode are written as "" and not left out.
  EXPECT_EQ(RouteToJson(route, &stats).dump(),
            R"({"id":"r1","name":"音樂課","source":"pc-01","video":"camera:0","audio":"",)"
            R"("settings":{"width":640,"height":480,"fps":15,"bitrate":2000000},)"
            R"("receivers":[{"node":"pc-02","display":"d2","mode":"audio","connected":false},)"
            R"({"node":"pc-03","display":"","mode":"","connected":true}],)"
            R"("on":true,"ingestPort":39200,"streamPort":39201,"sourceConnected":true,"bitrate":3500000})");
  // An answer shows no ports for a route that is off, whatever it keeps.
  Route off = route;
  off.on = false;
  // The same route goes through both forms: with stats the ports read 0, and without them the
  // entry still holds 39200, so a route that is off keeps its ports across a save.
  const Json answer = Json(RouteToJson(off, &stats));
  EXPECT_EQ(answer["ingestPort"], 0);
  EXPECT_EQ(answer["streamPort"], 0);
  EXPECT_EQ(Json(RouteToJson(off, nullptr))["ingestPort"], 39200);
}

// The largest route the API takes: every receiver, every text at its
// longest, the displays all characters that JSON escapes.
Route LargestRoute(const std::string& id) {
  // The ports are nonzero though the route is off, so a state file entry made from this route
  // spends all five digits on each of them.
  Route route{.id = id,
              .name = std::string(kMaxRouteNameBytes, 'n'),
              .source = std::string(kMaxIdBytes, 's'),
              .video = std::string(kMaxFieldBytes, 'v'),
              .audio = std::string(kMaxFieldBytes, 'a'),
              .settings = {.bitrate = 50000000, .width = 7680, .height = 4320, .fps = 120},
              .on = false,
              .ports = {65534, 65535}};
  for (size_t i = 0; i < kMaxReceiversPerRoute; i++) {
    // Four digits and kMaxIdBytes - 4 letters make each id exactly the longest allowed and still
    // unique, e.g. 0007ppp…; equal ids would be refused as a duplicate receiver. A backslash takes
    // two bytes in JSON, so each display costs twice its length.
    route.receivers.push_back(
        {Sprintf("%04d", i) + std::string(kMaxIdBytes - 4, 'p'), std::string(kMaxFieldBytes, '\\'), "video"});
  }
  return route;
}

// A client may edit an answer and send it back, so the longest answer has to fit the limit on
// bodies. If kMaxReceiversPerRoute or a text limit grows, this test tells whether
// kMaxRouteBodyBytes must grow too.
TEST(RouteBoundsTest, TheLargestRouteFitsABody) {
  const Route route = LargestRoute(std::string(kMaxRouteIdBytes, 'r'));
  // INT64_MAX has 19 digits, and false is one character longer than true for each receiver.
  const RouteStats stats{
      .source_connected = true, .bitrate = INT64_MAX, .connected = std::vector<bool>(kMaxReceiversPerRoute, false)};
  const std::string answer = RouteToJson(route, &stats).dump();
  EXPECT_LE(answer.size(), kMaxRouteBodyBytes);
  auto back = ParseRouteBody(answer, route.id);
  ASSERT_TRUE(back.ok()) << back.error().message();
  Route want = route;
  // ParseRouteBody gives back no ports, so they are cleared before the routes are compared as a
  // whole.
  want.ports = {};
  EXPECT_EQ(*back, want);
}

// Fills a registry to max_nodes nodes and kMaxRoutes routes, then measures the file it writes.
// Raising one of these limits, or a text limit, can push the file past kMaxStateFileBytes.
TEST(RouteBoundsTest, AFullRosterAndTheMostRoutesFitTheStateFile) {
  testing::TempDir dir;
  Registry::Options options;
  options.state_path = dir.Join("state.json");
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  // Each entry is the state file form, with its ports. The ids r0, r1 and so on keep the routes
  // distinct.
  for (size_t i = 0; i < kMaxRoutes; i++) routes.push_back(RouteToJson(LargestRoute(Sprintf("r%d", i)), nullptr));
  {
    // The registry lives only in this block, so it is gone before the file is measured.
    ASSIGN_OR_FAIL(auto registry, Registry::Load(options));
    for (size_t i = 0; i < options.max_nodes; i++) {
      // A quote becomes two bytes in JSON, as the backslash in the name does, so these fields take
      // twice their length in the file.
      const std::string field(kMaxFieldBytes, '"');
      control::Msg hello{.type = "hello",
                         .id = Sprintf("%04d", i) + std::string(kMaxIdBytes - 4, 'p'),
                         .name = std::string(kMaxNameBytes, '\\'),
                         .kind = field,
                         .platform = field,
                         .version = field,
                         .host = field,
                         .mac = field};
      // Each registration must succeed; a refused node would leave the roster short and the size
      // check would prove less.
      ASSERT_OK(registry->Register(hello));
    }
    registry->SetRoutes(routes);
    // Flush comes after the nodes and the routes are in place, and its result is checked, so the
    // size read below is that of the full state.
    ASSERT_OK(registry->Flush());
  }
  // Within the size a hub reads back (reading it is what every restart
  // test does, with smaller files).
  ASSIGN_OR_FAIL(const fs::FileInfo info, fs::Stat(options.state_path));
  EXPECT_LT(info.size, kMaxStateFileBytes);
}

// ConnectedReceivers has only addresses to go by, so several nodes behind one address cannot be
// told apart. It matches by count: each stream serves one receiver, and earlier receivers are
// served first.
TEST(ConnectedReceiversTest, SharesConnectionsFromOneAddressCountWise) {
  struct Case {
    std::string name;
    std::vector<std::string> receivers, streams;
    std::vector<bool> want;
  };
  const std::vector<Case> cases = {
      {"none", {"10.0.0.2", "10.0.0.3"}, {}, {false, false}},
      {"each its own", {"10.0.0.2", "10.0.0.3"}, {"10.0.0.3", "10.0.0.2"}, {true, true}},
      {"two nodes, one connection", {"10.0.0.2", "10.0.0.2"}, {"10.0.0.2"}, {true, false}},
      {"two nodes, two connections", {"10.0.0.2", "10.0.0.2"}, {"10.0.0.2", "10.0.0.2"}, {true, true}},
      {"off line never counts", {"", "10.0.0.2"}, {"10.0.0.2", ""}, {false, true}},
      {"mapped addresses", {"10.0.0.2"}, {"::ffff:10.0.0.2"}, {true}},
      {"another machine", {"10.0.0.2"}, {"10.0.0.9"}, {false}},
      {"IPv6", {"fe80::1"}, {"fe80::1"}, {true}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectedReceivers(c.receivers, c.streams), c.want) << c.name;
}

// An IPv4 peer can show up as ::ffff:a.b.c.d on an IPv6 socket. Only that form is rewritten; ::1
// stays as it is and does not turn into 127.0.0.1.
TEST(PlainIpTest, UnmapsIpv4) {
  EXPECT_EQ(PlainIp(*net::IpAddress::Parse("::ffff:192.168.1.5")), "192.168.1.5");
  EXPECT_EQ(PlainIp(*net::IpAddress::Parse("192.168.1.5")), "192.168.1.5");
  EXPECT_EQ(PlainIp(*net::IpAddress::Parse("::1")), "::1");
}

// Both ends are included and must lie within 1–65535, with the first below the last. The smallest
// range therefore holds two ports, as 1-2 does; 39200-39200 is refused.
TEST(ParsePortRangeTest, TakesOnlyARangeOfPorts) {
  auto range = ParsePortRange("39200-39399");
  ASSERT_TRUE(range.ok()) << range.error().message();
  EXPECT_EQ(range->first, 39200);
  EXPECT_EQ(range->last, 39399);
  EXPECT_TRUE(ParsePortRange("1-2").ok());
  EXPECT_TRUE(ParsePortRange("65534-65535").ok());
  // Besides bad bounds, the list holds text a lenient number parser might let through: spaces, a
  // plus sign, a third part after the range, and numbers too large for a port.
  for (const char* bad : {"", "39200", "39200-", "-39399", "39399-39200", "39200-39200", "0-10", "1-65536", "a-b",
                          "39200 - 39399", "+1-5", "39200-39399-39400", "999999-1000000"}) {
    EXPECT_FALSE(ParsePortRange(bad).ok()) << bad;
  }
}

// Shorthands for the duty tables.
Duties Source(std::string route, uint16_t port, std::string video = "", control::Settings settings = {}) {
  // An argument left empty stays an empty field, which the messages below show as "select":{}. The
  // receiver half of the Duties stays unset.
  control::InputSel select;
  select.video = std::move(video);
  return Duties{.source = SourceDuty{std::move(route), port, select, settings}};
}
// The counterpart for the receiving role: only the receiver half is set, and an empty display and
// mode encode as "output":{}.
Duties Receiver(std::string route, uint16_t port, std::string display = "", std::string mode = "") {
  control::OutputSel output;
  output.display = std::move(display);
  output.mode = std::move(mode);
  return Duties{.receiver = ReceiverDuty{std::move(route), port, output}};
}
// Takes the source half of the first argument and the receiver half of the second; whatever else
// they hold is dropped.
Duties Both(const Duties& source, const Duties& receiver) { return Duties{source.source, receiver.receiver}; }

// DutyMessages compares a node's duties before and after and returns the messages that lead from
// one to the other, in the order they must be sent. No difference means no message.
TEST(DutyMessagesTest, SendsOnlyWhatChanged) {
  constexpr control::Settings kHd{.bitrate = 4000000, .width = 1280, .height = 720, .fps = 30};
  struct Case {
    std::string name;
    Duties before, after;
    std::vector<std::string> want;
  };
  // Stops come first, then settings, then the new assignment. A change of inputs, settings or
  // output alone gets its own small message, while a new port repeats the whole assignment without
  // a stop: 9000 to 9002 sends one source message, and no settings since they are equal. A stop
  // names a route and not a role, so when a node holds both roles in r1 and loses one, the other
  // must be assigned again; with roles in r1 and r2, stopping r2 leaves r1 alone.
  const std::vector<Case> cases = {
      {"nothing to do", {}, {}, {}},
      {"unchanged", Source("r1", 9000, "screen:1", kHd), Source("r1", 9000, "screen:1", kHd), {}},
      {"new source: settings first, inputs always",
       {},
       Source("r1", 9000),
       {R"({"type":"settings","settings":{}})",
        R"({"type":"source","select":{},"routeId":"r1","addr":"hub.lan","port":9000,"mode":"push"})"}},
      {"new source with inputs and settings",
       {},
       Source("r1", 9000, "screen:2", kHd),
       {R"({"type":"settings","settings":{"bitrate":4000000,"width":1280,"height":720,"fps":30}})",
        R"({"type":"source","select":{"video":"screen:2"},"routeId":"r1","addr":"hub.lan","port":9000,"mode":"push"})"}},
      {"inputs only",
       Source("r1", 9000, "screen:1", kHd),
       Source("r1", 9000, "camera:0", kHd),
       {R"({"type":"inputs","select":{"video":"camera:0"}})"}},
      {"settings only",
       Source("r1", 9000, "screen:1"),
       Source("r1", 9000, "screen:1", kHd),
       {R"({"type":"settings","settings":{"bitrate":4000000,"width":1280,"height":720,"fps":30}})"}},
      {"another port: assigned again",
       Source("r1", 9000, "screen:1", kHd),
       Source("r1", 9002, "screen:1", kHd),
       {R"({"type":"source","select":{"video":"screen:1"},"routeId":"r1","addr":"hub.lan","port":9002,"mode":"push"})"}},
      {"source taken away", Source("r1", 9000), {}, {R"({"type":"stop","routeId":"r1"})"}},
      {"source moves to another route",
       Source("r1", 9000),
       Source("r2", 9010),
       {R"({"type":"stop","routeId":"r1"})", R"({"type":"settings","settings":{}})",
        R"({"type":"source","select":{},"routeId":"r2","addr":"hub.lan","port":9010,"mode":"push"})"}},
      {"new receiver",
       {},
       Receiver("r1", 9001, "d2", "video"),
       {R"({"type":"receive","output":{"display":"d2","mode":"video"},"routeId":"r1","addr":"hub.lan","port":9001})"}},
      {"new receiver with defaults: an empty output replaces the old one",
       {},
       Receiver("r1", 9001),
       {R"({"type":"receive","output":{},"routeId":"r1","addr":"hub.lan","port":9001})"}},
      {"output only",
       Receiver("r1", 9001, "d2", "video"),
       Receiver("r1", 9001, "d1", "audio"),
       {R"({"type":"output","output":{"display":"d1","mode":"audio"}})"}},
      {"receiver taken away", Receiver("r1", 9001), {}, {R"({"type":"stop","routeId":"r1"})"}},
      {"receiver of another route",
       Receiver("r1", 9001),
       Receiver("r2", 9011),
       {R"({"type":"stop","routeId":"r1"})",
        R"({"type":"receive","output":{},"routeId":"r2","addr":"hub.lan","port":9011})"}},
      {"both roles in one route, the source role ends: the stop ends both, so the receiver is assigned again",
       Both(Source("r1", 9000), Receiver("r1", 9001)),
       Receiver("r1", 9001),
       {R"({"type":"stop","routeId":"r1"})",
        R"({"type":"receive","output":{},"routeId":"r1","addr":"hub.lan","port":9001})"}},
      {"both roles end in one route: one stop",
       Both(Source("r1", 9000), Receiver("r1", 9001)),
       {},
       {R"({"type":"stop","routeId":"r1"})"}},
      {"roles in two routes, one ends",
       Both(Source("r1", 9000), Receiver("r2", 9011)),
       Source("r1", 9000),
       {R"({"type":"stop","routeId":"r2"})"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const control::Msg& msg : DutyMessages(c.before, c.after, "hub.lan")) {
      got.push_back(control::Encode(msg));
      // Each message must also be one that Decode accepts, so the expected text cannot drift from
      // what the protocol reads.
      EXPECT_TRUE(control::Decode(got.back()).ok()) << c.name;
    }
    // Compares the lists in order, so a stop sent after the new assignment would fail.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A route gives duties only when it is on and has ports. Each of the first two routes fails one of
// these conditions, and both stand before r1 with the same nodes, so a search that stopped at the
// first route naming the node would be caught.
TEST(DutiesOfTest, OnlyRoutesThatAreOnAndOpen) {
  const std::vector<Route> routes = {
      {.id = "off", .source = "a", .receivers = {{"b", "", ""}}, .on = false, .ports = {1, 2}},
      {.id = "closed", .source = "a", .receivers = {{"b", "", ""}}, .on = true, .ports = {}},
      {.id = "r1", .source = "a", .video = "v", .receivers = {{"b", "d", "audio"}}, .on = true, .ports = {5, 6}},
  };
  // The source gets the ingest port 5 and the receiver, below, the stream port 6; swapping the two
  // would fail here.
  EXPECT_EQ(DutiesOf(routes, "a"), Source("r1", 5, "v"));
  EXPECT_EQ(DutiesOf(routes, "b"), Receiver("r1", 6, "d", "audio"));
  // A node that no route names gets empty duties, which DutyMessages can compare like any others.
  EXPECT_EQ(DutiesOf(routes, "c"), Duties{});
}

// A local request is allowed whatever it sends. A remote one needs a configured password and the
// same one in a Bearer header; the three refusals tell the caller which of these is missing.
TEST(ChangeAccessTest, OnlyThisComputerUnlessAPasswordIsGiven) {
  using enum ChangeAccess;
  struct Case {
    std::string name;
    bool local;
    std::string password;
    std::optional<std::string> authorization;
    ChangeAccess want;
  };
  // With no password configured a remote request gets kLocalOnly even if it sends one, since none
  // could match. A header that holds no usable bearer secret counts as nothing sent, so "Bearer "
  // gives kNeedPassword and not kWrongPassword. The scheme ignores case and extra spaces, but the
  // secret is compared exactly: both s3cre and s3cret2 are wrong.
  const std::vector<Case> cases = {
      {"local, no password configured", true, "", std::nullopt, kAllowed},
      {"local, password configured, none sent", true, "s3cret", std::nullopt, kAllowed},
      {"local with a wrong password still local", true, "s3cret", "Bearer nope", kAllowed},
      {"remote, no password configured", false, "", std::nullopt, kLocalOnly},
      {"remote sends one anyway", false, "", "Bearer s3cret", kLocalOnly},
      {"remote, nothing sent", false, "s3cret", std::nullopt, kNeedPassword},
      {"remote, empty bearer", false, "s3cret", "Bearer ", kNeedPassword},
      {"remote, another scheme", false, "s3cret", "Basic czNjcmV0", kNeedPassword},
      {"remote, scheme glued to the secret", false, "s3cret", "Bearers3cret", kNeedPassword},
      {"remote, right password", false, "s3cret", "Bearer s3cret", kAllowed},
      {"remote, scheme in another case, spaces", false, "s3cret", "  bearer   s3cret  ", kAllowed},
      {"remote, wrong password", false, "s3cret", "Bearer s3cre", kWrongPassword},
      {"remote, longer password", false, "s3cret", "Bearer s3cret2", kWrongPassword},
      {"remote, case matters in the secret", false, "s3cret", "Bearer S3CRET", kWrongPassword},
  };
  for (const Case& c : cases) {
    // Keeps a missing header apart from an empty one. The view points into the table's string,
    // which outlives the call.
    const auto authorization = c.authorization ? std::optional<std::string_view>(*c.authorization)
                                               : std::optional<std::string_view>();
    EXPECT_EQ(DecideChangeAccess(c.local, c.password, authorization), c.want) << c.name;
  }
}

// Decides whether an address belongs to this computer. One of the machine's addresses is given in
// mapped form, and mapped forms are asked about too, so both sides have to be unmapped before they
// are compared.
TEST(IsOwnAddressTest, LoopbackAndTheMachinesAddresses) {
  const std::vector<net::IpAddress> own = {*net::IpAddress::Parse("192.168.1.10"), *net::IpAddress::Parse("fe80::1"),
                                           *net::IpAddress::Parse("::ffff:10.1.2.3")};
  struct Case {
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},     {"127.8.9.1", true},
      {"::1", true},           {"::ffff:127.0.0.1", true},
      {"192.168.1.10", true},  {"::ffff:192.168.1.10", true},
      {"10.1.2.3", true},      {"fe80::1", true},
      {"192.168.1.11", false}, {"10.0.0.1", false},
      {"fe80::2", false},      {"0.0.0.0", false},
      {"::", false},           {"8.8.8.8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnAddress(*net::IpAddress::Parse(c.address), own), c.want) << c.address;
  // The unspecified address names no machine, so it is refused even when it stands in the list.
  EXPECT_FALSE(IsOwnAddress(*net::IpAddress::Parse("0.0.0.0"), {*net::IpAddress::Parse("0.0.0.0")}));
}

// Two empty secrets are equal here, so a caller has to treat an unset password on its own, as the
// remote cases without one in the access table expect.
TEST(SameSecretTest, EqualOnlyWhenEqual) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_TRUE(SameSecret("", ""));
  // Most pairs differ in length, in both directions, so comparing only the shared start would
  // fail. The pair abcabc and abc would catch a comparison that starts the expected text over when
  // it runs out.
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "abd"}, {"ab", "abc"}, {"abc", "ab"}, {"", "a"}, {"a", ""}, {"abcabc", "abc"}}) {
    EXPECT_FALSE(SameSecret(given, expected)) << given << " / " << expected;
  }
}

}  // namespace
}  // namespace lv::hub
