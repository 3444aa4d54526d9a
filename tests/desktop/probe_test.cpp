/*
 * Tests the HTTP questions the launcher asks a hub, against a small local server whose routes
 * return prepared answers with an optional delay. ProbeHub reads the information record and
 * accepts it if the version is usable, HubHealthy looks at the status alone, and
 * NodeIsOnlineWithContext asks about one node and falls back to the full state when that request
 * is not answered with 200. Bodies that are malformed, too deep, too large or too late must come
 * out as a plain no. The paths the server recorded show which requests were made and in what
 * order.
 */
#include "desktop/probe.h"

#include <gtest/gtest.h>

#include "../discovery/standin.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::StandInHttp;
using Answer = StandInHttp::Answer;

// Gives the same answer for any path. The answer is captured by copy, so a temporary passed in
// stays valid for as long as the server uses the route.
StandInHttp::Route Fixed(Answer answer) {
  return [answer](const std::string&) { return answer; };
}

TEST(ProbeHubTest, ReadsTheInformationRecord) {
  StandInHttp hub(StandInHttp::Info("0.6.7", "教室一"));
  ASSERT_EQ(hub.error(), "");
  std::optional<HubInfo> info = ProbeHub(hub.addr());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.6.7");
  EXPECT_EQ(info->hub_name, "教室一");
  EXPECT_EQ(info->hub_addr, "192.168.48.10:39100");
  EXPECT_EQ(info->hub_os, "windows");
  EXPECT_EQ(info->hub_arch, "amd64");
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/api/info"});
}

// Any computer can answer as a hub: what it says of itself reaches the
// log and the tray as one bounded, printable line.
TEST(ProbeHubTest, OutsideTextIsMadeSafe) {
  // JSON escapes: a line break and a right-to-left override in the name.
  const std::string forged = R"(教室\n2026/12/18 10:00:00.000000 已停止 Lumenvale\u202e)";
  // Far beyond the bound for one field, so that the cut and its note of the original length can be
  // checked.
  const std::string long_text(4096, 'x');
  StandInHttp hub(Fixed({200, R"({"version":"0.6.7","hubName":")" + forged + R"(","hubOS":")" + long_text + R"("})"}));
  std::optional<HubInfo> info = ProbeHub(hub.addr());
  ASSERT_TRUE(info);
  // The line break arrives as a backslash and an n, and the override as its escape text, so the
  // name cannot begin a forged line of its own in the log.
  EXPECT_EQ(info->hub_name, "教室\\n2026/12/18 10:00:00.000000 已停止 Lumenvale\\u202e");
  // The bound includes the note: at most 128 bytes remain of 4096, with the original size written
  // inside them.
  EXPECT_LE(info->hub_os.size(), 128u);
  EXPECT_NE(info->hub_os.find("(4096 bytes)"), std::string::npos) << info->hub_os;
}

// Which answers count as a hub.
TEST(ProbeHubTest, Answers) {
  // Both bodies exceed 32768 bytes. Here the object itself does, so its end falls beyond the
  // limit; in the next one the object closes after 19 bytes and just spaces are cut off.
  const std::string padded_object = "{\"version\":\"0.6.7\",\"pad\":\"" + std::string(40000, 'x') + "\"}";
  const std::string object_then_padding = "{\"version\":\"0.6.7\"}" + std::string(40000, ' ');
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  const Case cases[] = {
      {"minimal", {200, R"({"version":"0.6.7"})"}, true},
      {"unknown keys", {200, R"({"version":"0.6.9","x":[1,{"y":2}]})"}, true},
      {"empty version", {200, R"({"version":"","hubName":"x"})"}, false},
      {"no version", {200, R"({"hubName":"x"})"}, false},
      {"version of another type", {200, R"({"version":6})"}, false},
      {"name of another type", {200, R"({"version":"0.6.7","hubName":5})"}, false},
      {"not json", {200, "<html>"}, false},
      {"array", {200, R"(["0.6.7"])"}, false},
      {"status 404", {404, R"({"version":"0.6.7"})"}, false},
      {"status 500", {500, R"({"version":"0.6.7"})"}, false},
      {"object longer than 32768 bytes", {200, padded_object}, false},
      {"object within the limit, padding after it", {200, object_then_padding}, true},
      {"slower than 450 ms", {200, R"({"version":"0.6.7"})", 800ms}, false},
      // Hostile answers: refused, never an exception.
      {"number beyond a double", {200, R"({"version":"0.6.7","load":1e400})"}, false},
      {"version beyond a double", {200, R"({"version":-1e400})"}, false},
      {"large but finite numbers", {200, R"({"version":"0.6.7","a":18446744073709551616,"b":-1e308})"}, true},
      {"nested 40 deep",
       {200, R"({"version":"0.6.7","x":)" + std::string(40, '[') + std::string(40, ']') + "}"},
       false},
      {"unclosed nesting to the limit", {200, std::string(32000, '[')}, false},
      {"hub name of another type", {200, R"({"version":"0.6.7","hubName":{"a":[1]}})"}, false},
      {"invalid UTF-8", {200, "{\"version\":\"0.6.7\",\"hubName\":\"\xc3\x28\"}"}, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, so a delayed answer cannot hold up the next case.
    StandInHttp hub(Fixed(c.answer));
    EXPECT_EQ(ProbeHub(hub.addr()).has_value(), c.ok) << c.name;
  }
}

TEST(ProbeHubTest, NothingListening) {
  std::string addr;
  {
    // The server is destroyed at the end of this scope, which leaves an address that was valid a
    // moment ago and now has no listener.
    StandInHttp closed(Fixed({}));
    addr = closed.addr();
  }
  EXPECT_FALSE(ProbeHub(addr));
}

TEST(ProbeHubTest, CancelledContextAnswersNo) {
  StandInHttp hub(StandInHttp::Info("0.6.7"));
  CancelSource cancel;
  cancel.Cancel();
  // This hub would answer correctly, so the empty result comes from the cancelled context.
  EXPECT_FALSE(ProbeHubWithContext(cancel.context(), hub.addr()));
}

TEST(HubHealthyTest, StatusOnly) {
  StandInHttp ok(Fixed({200, "not even json"}));
  // The trailing slashes are dropped before the path is added: the server sees /api/info and not a
  // path with four slashes.
  EXPECT_TRUE(HubHealthy("http://" + ok.addr() + "///"));
  EXPECT_EQ(ok.paths(), std::vector<std::string>{"/api/info"});
  StandInHttp broken(Fixed({503, ""}));
  EXPECT_FALSE(HubHealthy("http://" + broken.addr() + "/"));
  // 1200 ms is well past the 700 ms allowed, while the 300 ms of the last server is well within
  // it.
  StandInHttp slow(Fixed({200, "", 1200ms}));
  EXPECT_FALSE(HubHealthy("http://" + slow.addr()));
  StandInHttp in_time(Fixed({200, "", 300ms}));  // within 700 ms
  EXPECT_TRUE(HubHealthy("http://" + in_time.addr()));
}

TEST(NodeOnlineTest, DirectAnswer) {
  StandInHttp hub([](const std::string& path) -> Answer {
    if (path == "/api/nodes/n1/online") return {200, R"({"online":true})"};
    if (path == "/api/nodes/n2/online") return {200, R"({"online":false})"};
    if (path == "/api/nodes/n3/online") return {200, "garbage"};
    return {500, ""};
  });
  const std::string base = "http://" + hub.addr() + "/";
  EXPECT_TRUE(NodeIsOnlineWithContext(Context::Background(), base, "n1"));
  EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), base, "n2"));
  // The body is no JSON, but the status was 200, so the answer is no and not a reason to try the
  // state.
  EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), base, "n3"));
  // A 200 answer is final: /api/state is not asked.
  for (const std::string& path : hub.paths()) EXPECT_NE(path, "/api/state");
}

TEST(NodeOnlineTest, FallsBackToTheStateWhenTheRequestIsNotAnswered) {
  StandInHttp hub([](const std::string& path) -> Answer {
    if (path == "/api/state") {
      return {200, R"({"nodes":[{"id":"a","name":"A","online":false},{"id":"b","name":"B","online":true}]})"};
    }
    return {404, "no such route"};
  });
  const std::string base = "http://" + hub.addr();
  EXPECT_TRUE(NodeIsOnlineWithContext(Context::Background(), base, "b"));
  EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), base, "a"));
  EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), base, "c"));
  // The first call, for b, made the first two requests: the direct question, answered with 404,
  // and then the state.
  EXPECT_EQ(hub.paths()[0], "/api/nodes/b/online");
  EXPECT_EQ(hub.paths()[1], "/api/state");
}

TEST(NodeOnlineTest, StateOfTheWrongShapeAnswersNo) {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Most bodies do list b as on line, but carry a fault elsewhere, such as a second node with a
  // numeric id. One fault rejects the whole state, so no part of it is believed.
  for (const std::string& body :
       {std::string(R"({"nodes":{"id":"b"}})"), std::string(R"({"nodes":[{"id":"b","online":"yes"}]})"),
        std::string(R"({"nodes":[{"id":"b","online":true},{"id":5}]})"), std::string("[]"),
        std::string(R"({"nodes":[{"id":"b","online":true,"load":1e400}]})"),
        std::string(R"({"nodes":[{"id":"b","online":true}],"n":-1e400})"),
        R"({"nodes":[{"id":"b","online":true,"x":)" + deep + "}]}", std::string(500000, '['),
        std::string(R"({"nodes":[{"id":"b","online":1e400}]})")}) {
    StandInHttp hub([body](const std::string& path) -> Answer {
      if (path == "/api/state") return {200, body};
      return {404, ""};
    });
    EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), "http://" + hub.addr(), "b")) << body.substr(0, 200);
  }
}

TEST(NodeOnlineTest, HostileDirectAnswersAnswerNo) {
  // The first and third bodies say that the node is on line, but a number out of range or deep
  // nesting spoils the whole answer. Other paths give 500, so a fallback could not turn it into a
  // yes.
  for (const std::string& body :
       {std::string(R"({"online":true,"n":1e400})"), std::string(R"({"online":1e400})"),
        R"({"online":true,"x":)" + std::string(40, '[') + std::string(40, ']') + "}", std::string(20000, '{')}) {
    StandInHttp hub([body](const std::string& path) -> Answer {
      if (path == "/api/nodes/b/online") return {200, body};
      return {500, ""};
    });
    EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), "http://" + hub.addr(), "b")) << body.substr(0, 200);
  }
}

TEST(NodeOnlineTest, IdIsOnePathSegment) {
  StandInHttp hub(Fixed({200, R"({"online":true})"}));
  EXPECT_TRUE(NodeIsOnlineWithContext(Context::Background(), "http://" + hub.addr(), "lab/pc 1?x"));
  // Slash, space and question mark are percent-encoded, so an id can neither add a path segment
  // nor begin a query.
  EXPECT_EQ(hub.paths(), std::vector<std::string>{"/api/nodes/lab%2Fpc%201%3Fx/online"});
}

TEST(NodeOnlineTest, OneSecondForBothRequests) {
  StandInHttp hub([](const std::string& path) -> Answer {
    // Each delay alone is under a second, but 700 ms for the direct question and 400 ms for the
    // state make 1100 ms. The time is shared by both, so the state's yes comes too late.
    if (path == "/api/state") return {200, R"({"nodes":[{"id":"b","online":true}]})", 400ms};
    return {404, "", 700ms};
  });
  EXPECT_FALSE(NodeIsOnlineWithContext(Context::Background(), "http://" + hub.addr(), "b"));
}

}  // namespace
}  // namespace lv::desktop
