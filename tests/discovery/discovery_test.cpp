/*
 * Exercises hub discovery at two levels. The helper cases feed fixed strings, addresses and
 * interface lists to the parsing, broadcast, ranking, naming and endpoint functions, while a few
 * calls read the real machine and so check just what holds on any computer. The search cases
 * script a responder with datagrams, delays and sender addresses, then run FindAt against its port
 * on loopback. What comes back shows how replies pass through parsing, merging by endpoint, the
 * limits and sorting by key.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include "platform/sys.h"
#include "standin.h"
#include "support/support.h"

namespace lv::discovery {
namespace {

using namespace std::chrono_literals;
using testing::StandInResponder;

net::IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return net::IpAddress::V4(a, b, c, d); }

// The defaults describe an interface that is up and not loopback, so a table row spells out a flag
// just where it matters. Each address is paired with its prefix length.
net::Interface Iface(std::string name, std::vector<std::pair<net::IpAddress, int>> addresses, bool up = true,
                     bool loopback = false) {
  net::Interface iface;
  iface.name = std::move(name);
  iface.up = up;
  iface.loopback = loopback;
  for (auto& [ip, prefix] : addresses) iface.addresses.push_back({ip, prefix});
  return iface;
}

// The tag is compared case-sensitively. Name and version may be missing and unknown members are
// ignored, but a name that is present must be a string. The port must be a positive integer that
// fits a signed 64-bit value, with no ceiling at 65535: 9223372036854775807 passes and one more is
// refused.
TEST(ParseReplyTest, AcceptsOnlyTaggedRepliesWithAPort) {
  struct Case {
    const char* datagram;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"tag":"lumenvale/1","name":"教室","version":"0.6.7","port":39100})", true},
      {R"({"tag":"lumenvale/1","port":1,"extra":[1,2]})", true},
      {R"({"tag":"Lumenvale/1","name":"x","version":"0.6.7","port":39100})", false},
      {R"({"tag":"lumenvale/1","name":"x","version":"0.6.7","port":0})", false},
      {R"({"tag":"lumenvale/1","port":-5})", false},
      {R"({"tag":"lumenvale/1"})", false},
      {R"({"tag":"lumenvale/1","port":39100.5})", false},
      {R"({"tag":"lumenvale/1","port":"39100"})", false},
      {R"({"tag":"lumenvale/1","name":7,"port":39100})", false},
      {R"({"tag":"lumenvale/2","port":39100})", false},
      {R"(["lumenvale/1"])", false},
      {"LUMENVALE_DISCOVER/1\n", false},
      {"", false},
      // Numbers at and beyond every limit, as the port and elsewhere.
      {R"({"tag":"lumenvale/1","port":9223372036854775807})", true},
      {R"({"tag":"lumenvale/1","port":9223372036854775808})", false},
      {R"({"tag":"lumenvale/1","port":18446744073709551615})", false},
      {R"({"tag":"lumenvale/1","port":18446744073709551616})", false},
      {R"({"tag":"lumenvale/1","port":-9223372036854775809})", false},
      {R"({"tag":"lumenvale/1","port":1e400})", false},
      {R"({"tag":"lumenvale/1","port":4.9e-324})", false},
      {R"({"tag":"lumenvale/1","port":39100,"extra":[-1e999]})", false},
      {R"({"tag":"lumenvale/1","port":39100,"extra":[[[[[[[[[]]]]]]]]]})", false},
  };
  for (const Case& c : cases) {
    std::optional<Service> service;
    // Any host can send a datagram, so bad input has to come back as an empty optional and not as
    // an exception. The assignment sits inside the macro so that a throw is reported with its
    // datagram and the loop goes on.
    EXPECT_NO_THROW(service = ParseReply(c.datagram)) << c.datagram;
    EXPECT_EQ(service.has_value(), c.accepted) << c.datagram;
  }
  // A datagram that never fits the receive buffer is no reply.
  const std::string padded = R"({"tag":"lumenvale/1","port":39100})" + std::string(kReceiveBuffer, ' ');
  // Trailing spaces are legal JSON and the text before them is a valid reply, so length is the one
  // reason left to refuse it.
  EXPECT_FALSE(ParseReply(padded));
  std::optional<Service> service = ParseReply(R"({"tag":"lumenvale/1","name":"教室","version":"0.6.7","port":39100})");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->name, "教室");
  EXPECT_EQ(service->version, "0.6.7");
  EXPECT_EQ(service->port, 39100);
}

TEST(CandidateTest, Key) {
  EXPECT_EQ((Candidate{"10.0.0.9", "", "", 39100}).Key(), "10.0.0.9:39100");
  EXPECT_EQ((Candidate{"fe80::1", "", "", 5}).Key(), "[fe80::1]:5");
  // Parsing lets ports above 65535 through, so the key has to cope with them: 70000 is written as
  // port 0 instead of being wrapped to 4464.
  EXPECT_EQ((Candidate{"10.0.0.9", "", "", 70000}).Key(), "10.0.0.9:0");
}

TEST(BroadcastTest, DirectedBroadcastPerNetwork) {
  const net::Interface one[] = {Iface("eth0", {{V4(192, 168, 48, 10), 24}})};
  EXPECT_EQ(BroadcastIPv4From(one), (std::vector<net::IpAddress>{V4(255, 255, 255, 255), V4(192, 168, 48, 255)}));

  const net::Interface many[] = {
      Iface("lo", {{V4(127, 0, 0, 1), 8}}, true, true),
      Iface("eth0", {{V4(10, 1, 2, 3), 16}, {*net::IpAddress::Parse("fe80::1"), 64}}),
      Iface("eth1", {{V4(10, 1, 9, 9), 16}}),            // same subnet: once
      Iface("wlan0", {{V4(172, 20, 1, 1), 20}}, false),  // down
      Iface("eth2", {{V4(192, 168, 1, 7), 30}}),
  };
  EXPECT_EQ(BroadcastIPv4From(many),
            (std::vector<net::IpAddress>{V4(255, 255, 255, 255), V4(10, 1, 255, 255), V4(192, 168, 1, 7)}));
  EXPECT_EQ(BroadcastIPv4From({}), (std::vector<net::IpAddress>{V4(255, 255, 255, 255)}));
}

TEST(LocalAddressesTest, LocalIPv4AndBest) {
  // An IPv4 address in its IPv6-mapped form, expected back as plain 192.168.5.6. Its prefix of 120
  // below is 96 mapping bits plus 24.
  net::IpAddress mapped = *net::IpAddress::Parse("::ffff:192.168.5.6");
  const net::Interface ifaces[] = {
      Iface("lo", {{V4(127, 0, 0, 1), 8}}, true, true),
      Iface("eth0", {{V4(10, 0, 0, 5), 8}, {*net::IpAddress::Parse("fe80::1"), 64}}),
      Iface("eth1", {{V4(169, 254, 3, 4), 16}, {mapped, 120}}),
      Iface("eth2", {{V4(192, 168, 9, 9), 24}}, false),
  };
  const std::vector<net::IpAddress> local = LocalIPv4From(ifaces);
  EXPECT_EQ(local, (std::vector<net::IpAddress>{V4(10, 0, 0, 5), V4(169, 254, 3, 4), V4(192, 168, 5, 6)}));

  struct Case {
    std::vector<net::IpAddress> in;
    net::IpAddress best;
  };
  const Case cases[] = {
      {{V4(10, 0, 0, 5), V4(192, 168, 1, 5)}, V4(192, 168, 1, 5)},
      {{V4(8, 8, 4, 4), V4(172, 31, 0, 2), V4(10, 0, 0, 5)}, V4(172, 31, 0, 2)},
      {{V4(172, 32, 0, 2), V4(169, 254, 1, 1)}, V4(172, 32, 0, 2)},
      {{}, V4(127, 0, 0, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(BestIPv4From(c.in), c.best) << c.best.ToString();
  EXPECT_FALSE(BestIPv4().v6);
}

TEST(LocalNameTest, ComputerName) {
  EXPECT_EQ(ComputerNameFrom("lab-pc.local"), "lab-pc");
  EXPECT_EQ(ComputerNameFrom(" lab-pc "), "lab-pc");
  // The suffix match is case-sensitive, so an upper-case ending stays. A bare ".local" leaves
  // nothing after the cut and takes the default name.
  EXPECT_EQ(ComputerNameFrom("lab-pc.LOCAL"), "lab-pc.LOCAL");
  EXPECT_EQ(ComputerNameFrom(""), "Lumenvale Desktop");
  EXPECT_EQ(ComputerNameFrom(".local"), "Lumenvale Desktop");
  EXPECT_FALSE(LocalComputerName().empty());
}

TEST(LocalAddressTest, ThisComputer) {
  EXPECT_TRUE(LocalAddress("localhost:39100"));
  EXPECT_TRUE(LocalAddress("LocalHost:1"));
  EXPECT_TRUE(LocalAddress("127.0.0.1:39100"));
  EXPECT_TRUE(LocalAddress("127.0.0.9:39100"));
  EXPECT_TRUE(LocalAddress("[::1]:39100"));
  // The argument must be host:port; even a loopback host is refused without a port. A name that
  // cannot be resolved counts as not local.
  EXPECT_FALSE(LocalAddress("127.0.0.1"));
  EXPECT_FALSE(LocalAddress("localhost"));
  EXPECT_FALSE(LocalAddress("192.0.2.1:39100"));
  EXPECT_FALSE(LocalAddress("no-such-computer-name-here:39100"));
  for (const net::IpAddress& ip : LocalIPv4()) EXPECT_TRUE(LocalAddress(ip.ToString() + ":39100")) << ip.ToString();
  const std::string name = LocalComputerName();
  EXPECT_TRUE(LocalAddress(name + ":39100"));
  EXPECT_TRUE(LocalAddress(name + ".local:39100"));
}

TEST(AdvertisedEndpointTest, Forms) {
  // The second argument serves to lend its port. An address with a port of its own keeps it, IPv6
  // gains brackets if it lacks them, and with no port to borrow the address stands alone. A blank
  // address gives an empty result.
  EXPECT_EQ(AdvertisedEndpoint("192.168.48.10", "192.168.48.10:39100"), "192.168.48.10:39100");
  EXPECT_EQ(AdvertisedEndpoint("[fe80::1]", "x:39100"), "[fe80::1]:39100");
  EXPECT_EQ(AdvertisedEndpoint("fe80::1", "x:39100"), "[fe80::1]:39100");
  EXPECT_EQ(AdvertisedEndpoint(" 10.0.0.5:40000 ", "x:39100"), "10.0.0.5:40000");
  EXPECT_EQ(AdvertisedEndpoint("10.0.0.5", "no-port"), "10.0.0.5");
  EXPECT_EQ(AdvertisedEndpoint("10.0.0.5", "x:"), "10.0.0.5");
  EXPECT_EQ(AdvertisedEndpoint("", "x:39100"), "");
  EXPECT_EQ(AdvertisedEndpoint("  ", "x:39100"), "");
}

// The exchange itself, against responders on loopback.
class FindTest : public ::testing::Test {
 protected:
  // Loopback is the sole target, so these searches never broadcast onto the real network. The
  // window bounds how long replies are collected, so a scripted delay must stay below it to be
  // seen.
  Result<std::vector<Candidate>> FindOn(StandInResponder& responder, Clock::duration window = 300ms,
                                        const Context& ctx = Context::Background()) {
    const net::IpAddress loopback[] = {V4(127, 0, 0, 1)};
    return FindAt(ctx, window, responder.port(), loopback);
  }
  static std::string Reply(std::string_view version, int port, std::string_view name = "hub") {
    return StandInResponder::Json("lumenvale/1", name, version, port);
  }
};

TEST_F(FindTest, SendsTheRequestAndCollectsReplies) {
  StandInResponder responder({{Reply("0.6.7", 39100, "教室一"), 0ms, ""}});
  ASSERT_EQ(responder.error(), "");
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Candidate{"127.0.0.1", "教室一", "0.6.7", 39100}));
  // Comparing the whole list also pins the count: one target gets one request, with its newline,
  // and no resend during the window.
  EXPECT_EQ(responder.requests(), std::vector<std::string>{"LUMENVALE_DISCOVER/1\n"});
}

TEST_F(FindTest, LastReplyPerEndpointWinsAndPortsAreSeparate) {
  StandInResponder responder({{Reply("0.6.6", 39100, "old"), 0ms, ""},
                              {Reply("0.6.7", 39100, "new"), 0ms, ""},
                              {Reply("0.6.7", 39200, "second"), 0ms, ""}});
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder));
  ASSERT_EQ(found.size(), 2u);
  // The key is address and port, so the second reply for 39100 replaces the first, while 39200 is
  // an endpoint of its own.
  EXPECT_EQ(found[0], (Candidate{"127.0.0.1", "new", "0.6.7", 39100}));
  EXPECT_EQ(found[1], (Candidate{"127.0.0.1", "second", "0.6.7", 39200}));
}

TEST_F(FindTest, InvalidRepliesAreIgnored) {
  std::string oversized = Reply("0.6.7", 39300);
  // Inserting before the closing brace keeps the JSON valid, so this reply is dropped for its size
  // and not its syntax. The good reply sent last shows that the bad ones before it do not end the
  // search.
  oversized.insert(oversized.size() - 1, ",\"pad\":\"" + std::string(5000, 'x') + "\"");
  StandInResponder responder({{StandInResponder::Json("LUMENVALE/1", "x", "0.6.7", 39100), 0ms, ""},
                              {Reply("0.6.7", 0), 0ms, ""},
                              {"not json", 0ms, ""},
                              {oversized, 0ms, ""},
                              {Reply("0.6.7", 39400), 0ms, ""}});
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port, 39400);
}

TEST_F(FindTest, SortedByKeyInByteOrder) {
  StandInResponder responder({{Reply("0.6.7", 4000, "four"), 0ms, ""}, {Reply("0.6.7", 39100, "three"), 0ms, ""}});
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder));
  ASSERT_EQ(found.size(), 2u);
  // Keys compare as text: '3' sorts before '4', so port 39100 precedes 4000 although it is larger
  // and was sent second.
  EXPECT_EQ(found[0].Key(), "127.0.0.1:39100");
  EXPECT_EQ(found[1].Key(), "127.0.0.1:4000");
}

TEST_F(FindTest, CandidateAddressIsTheSender) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  StandInResponder responder(
      {{Reply("0.6.7", 39100, "nine"), 0ms, "127.0.0.9"}, {Reply("0.6.7", 39100, "ten"), 0ms, "127.0.0.10"}});
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (Candidate{"127.0.0.10", "ten", "0.6.7", 39100}));
  EXPECT_EQ(found[1], (Candidate{"127.0.0.9", "nine", "0.6.7", 39100}));
}

// A reply names its own port, so one host could otherwise make a search
// keep (and the launcher probe) one candidate per port it cares to send.
TEST_F(FindTest, OneSenderCannotFillTheSearch) {
  // Few enough datagrams for the socket's receive buffer on any system.
  std::vector<StandInResponder::Reply> replies;
  for (int port = 1000; port < 1010; ++port) replies.push_back({Reply("0.6.7", port), 0ms, ""});
  replies.push_back({Reply("0.6.7", 1000, "updated"), 0ms, ""});
  for (int port = 1010; port < 1100; ++port) replies.push_back({Reply("0.6.7", port), 0ms, ""});
  StandInResponder responder(std::move(replies));
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder, 500ms));
  ASSERT_EQ(found.size(), kMaxRepliesPerSender);
  // Ports 1000 to 1099 all have four digits, so byte order matches numeric order here. Finding
  // 1000 + i at index i shows that the earliest endpoints are kept and later new ones dropped.
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].port, 1000 + static_cast<int64_t>(i));
  EXPECT_EQ(found[0].name, "updated");  // a kept endpoint still takes its newest reply
}

TEST_F(FindTest, ForgedSendersAreBoundedInAll) {
  if (testing::LoopbackSendersLookAlike()) GTEST_SKIP() << testing::kLoopbackSendersLookAlike;
  std::vector<StandInResponder::Reply> replies;
  // Each sender replies once, so the per-sender limit cannot be what stops the list; the overall
  // limit must.
  for (int i = 1; i <= 100; ++i) replies.push_back({Reply("0.6.7", 39100), 0ms, "127.0.1." + std::to_string(i)});
  StandInResponder responder(std::move(replies));
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder, 1s));
  EXPECT_EQ(found.size(), kMaxCandidates);
}

TEST_F(FindTest, LateReplyIsNotFound) {
  StandInResponder responder({{Reply("0.6.7", 39100), 600ms, ""}});
  ASSIGN_OR_FAIL(std::vector<Candidate> found, FindOn(responder, 200ms));
  // The window closes 400 ms before the reply is due. Finding nothing is a success with an empty
  // list, not an error.
  EXPECT_TRUE(found.empty());
}

TEST_F(FindTest, CancellationEndsTheWait) {
  StandInResponder responder({});
  CancelSource cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  const auto start = Clock::now();
  Result<std::vector<Candidate>> found = FindOn(responder, 10s, cancel.context());
  // Join before the assertions: ASSERT_OK returns from the test on failure, and destroying a
  // thread that is still joinable would terminate the process.
  canceller.join();
  ASSERT_OK(found);
  EXPECT_TRUE(found->empty());
  // The cancel comes after about 100 ms. Five seconds leaves room for a slow machine yet is half
  // the window, so a search that ignored the cancel would fail.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(FindTest, DefaultsForWindowAndPort) {
  // A port of 0 means 39101 and a window of 0 means 1.5 s; nothing listens
  // there on loopback in this test, so the search just ends empty.
  const net::IpAddress loopback[] = {V4(127, 0, 0, 1)};
  const auto start = Clock::now();
  ASSERT_OK(FindAt(Context::Background(), 0s, 0, loopback));
  // The bound sits 100 ms under the default to tolerate coarse timers, while a zero window taken
  // literally would return at once and fail. A closed port may also answer with an unreachable
  // error, which must not cut the wait short.
  EXPECT_GE(Clock::now() - start, 1400ms);
}

}  // namespace
}  // namespace lv::discovery
