/*
 * Checks how IP addresses are parsed, printed and grouped, how "host:port" text is split and
 * joined, and how names are resolved. IpAddress::Parse is strict about its input, whereas
 * SplitHostPort looks only at colons and brackets and leaves host and port unchecked. Most tests
 * are tables whose loops name the failing row. The one lookup expected to succeed for a name runs
 * only after LocalhostFromHostsFile has confirmed that the hosts file answers first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/net.h"
#include "support/support.h"

namespace lv::net {
namespace {

TEST(IpAddressTest, ParsesAndPrintsCanonicalForms) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: not an address
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.168.001.1", nullptr},  // leading zeros read as octal elsewhere
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // one zero group stays
      {"fe80::1:2:3:4", "fe80::1:2:3:4"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" standing for nothing
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1:2:", nullptr},
      {"12345::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"1.2.3.4::", nullptr},
      {"[::1]", nullptr},
  };
  for (const Case& c : cases) {
    auto ip = IpAddress::Parse(c.text);
    if (c.printed == nullptr) {
      // The streamed ToString call is evaluated only when the expectation fails, which is just
      // when ip holds a value.
      EXPECT_FALSE(ip.has_value()) << c.text << " -> " << ip->ToString();
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->ToString(), c.printed) << c.text;
    // The printed form reads back as the same address.
    EXPECT_EQ(IpAddress::Parse(ip->ToString()), ip) << c.text;
  }
}

// All of 127.x.x.x is loopback, also when mapped into IPv6, whereas plain IPv6 has the single
// address "::1".
TEST(IpAddressTest, Properties) {
  EXPECT_TRUE(IpAddress::Parse("127.3.2.1")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("10.0.0.1")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("::2")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IpAddress::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IpAddress::Parse("0.0.0.1")->IsUnspecified());
  // The first octet lands in the highest byte: 192, 168, 1, 2 are c0, a8, 01, 02.
  EXPECT_EQ(IpAddress::V4(192, 168, 1, 2).V4Value(), 0xc0a80102u);
  EXPECT_EQ(IpAddress::Parse("::1")->V4Value(), 0u);
  // The same bytes as IPv4 and as IPv6 are different addresses.
  EXPECT_NE(*IpAddress::Parse("0.0.0.0"), *IpAddress::Parse("::"));
}

// One computer, one key: every address of an IPv6 /64 counts as one, an
// IPv4 address mapped into IPv6 as the IPv4 address.
TEST(AddressKeyTest, Table) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.168.1.2", "192.168.1.2", true},
      {"192.168.1.2", "192.168.1.3", false},
      {"::ffff:192.168.1.2", "192.168.1.2", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::abcd:1234", true},
      {"::1", "::2", true},
      {"0.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    const auto a = IpAddress::Parse(c.a);
    const auto b = IpAddress::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(AddressKey(*a) == AddressKey(*b), c.same) << c.a << " " << c.b;
  }
  // The key is printed as an address: the first four groups stay and the lower four, 3:4:5:6,
  // become zero.
  EXPECT_EQ(AddressKey(*IpAddress::Parse("2001:db8:1:2:3:4:5:6")), "2001:db8:1:2::");
}

// IPv6 needs the brackets, as otherwise the colon before the port would look like one more group.
TEST(EndpointTest, ToString) {
  EXPECT_EQ((Endpoint{IpAddress::V4(1, 2, 3, 4), 5}).ToString(), "1.2.3.4:5");
  EXPECT_EQ((Endpoint{*IpAddress::Parse("::1"), 39100}).ToString(), "[::1]:39100");
}

// Brackets are removed from the host, and an empty host or port is accepted, as is a port that is
// no number. For a bracketed host the first "]" ends it and a colon must follow, so "[a]b]:80" is
// reported as a missing port and not as a stray bracket.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* error;  // text after "address <address>: "
  } cases[] = {
      {"localhost:80", "localhost", "80", nullptr},
      {"127.0.0.1:39100", "127.0.0.1", "39100", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", nullptr},
      {":39100", "", "39100", nullptr},
      {"[]:80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"host:http", "host", "http", nullptr},
      {"localhost", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"::1", nullptr, nullptr, "too many colons in address"},
      {"1:2:3:80", nullptr, nullptr, "too many colons in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]80", nullptr, nullptr, "missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"[a]b]:80", nullptr, nullptr, "missing port in address"},
      {"a[b]:80", nullptr, nullptr, "unexpected '[' in address"},
      {"[[a]]:80", nullptr, nullptr, "missing port in address"},
      {"[[a]:80", nullptr, nullptr, "unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "unexpected ']' in address"},
      {"[a]:80]", nullptr, nullptr, "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto parts = SplitHostPort(c.address);
    if (c.error != nullptr) {
      ASSERT_FALSE(parts.ok()) << c.address;
      // The whole message is compared, with the address quoted as given; for empty input it reads
      // "address : missing port in address".
      EXPECT_EQ(parts.error().message(), std::string("address ") + c.address + ": " + c.error);
      continue;
    }
    ASSERT_OK(parts) << c.address;
    EXPECT_EQ(parts->first, c.host) << c.address;
    EXPECT_EQ(parts->second, c.port) << c.address;
  }
}

// JoinHostPort adds brackets when the host contains a colon, which is what lets SplitHostPort
// recover "::" or a host with a zone such as "fe80::1%eth0".
TEST(SplitHostPortTest, JoinIsTheInverse) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", "39100"), "10.0.0.5:39100");
  EXPECT_EQ(JoinHostPort("::1", "39100"), "[::1]:39100");
  EXPECT_EQ(JoinHostPort("", "39100"), ":39100");
  for (const char* host : {"hub.local", "fe80::1%eth0", "", "::"}) {
    auto parts = SplitHostPort(JoinHostPort(host, "7"));
    ASSERT_OK(parts) << host;
    EXPECT_EQ(parts->first, host);
    EXPECT_EQ(parts->second, "7");
  }
}

// The last check passes a name of 18 bytes with a zero byte after "localhost". Treating it as a C
// string would cut it to 9 bytes and look up a different host.
TEST(ResolveTest, LiteralsNeedNoLookup) {
  CancelSource cancelled;
  cancelled.Cancel();
  // A literal is returned as is, even when the work is already cancelled.
  ASSIGN_OR_FAIL(auto ips, Resolve(cancelled.context(), "10.1.2.3"));
  EXPECT_EQ(ips, std::vector<IpAddress>{IpAddress::V4(10, 1, 2, 3)});
  // A name is not looked up at all for cancelled work.
  auto name = Resolve(cancelled.context(), "hub.invalid");
  ASSERT_FALSE(name.ok());
  EXPECT_TRUE(Is(name.error(), kErrCanceled)) << name.error().message();
  EXPECT_FALSE(Resolve(Context::Background(), "").ok());
  // Never another name than the one given.
  EXPECT_FALSE(Resolve(Context::Background(), std::string_view("localhost\0.invalid", 18)).ok());
}

// Whether the system answers "localhost" from its hosts file before it
// asks any name server: a test must not send a query off the machine.
bool LocalhostFromHostsFile() {
#ifdef _WIN32
  // Under Wine the host's files answer; Windows itself answers "localhost"
  // without a query.
  const std::string root = "Z:\\etc\\";
#else
  // If either file below cannot be opened, its loop never runs and the answer is false, so the
  // test that depends on it is skipped.
  const std::string root = "/etc/";
#endif
  std::ifstream nsswitch(root + "nsswitch.conf");
  std::string line;
  bool files_first = false;
  while (std::getline(nsswitch, line)) {
    std::istringstream words(line);
    std::string key, first;
    // Only the first source after "hosts:" counts: "hosts: files dns" qualifies, "hosts: dns
    // files" does not.
    if (words >> key >> first && key == "hosts:") files_first = first == "files";
  }
  std::ifstream hosts(root + "hosts");
  bool listed = false;
  while (std::getline(hosts, line)) {
    std::istringstream words(line);
    std::string address, name;
    // Lines for other addresses are passed over, since the test expects exactly 127.0.0.1.
    if (!(words >> address) || address != "127.0.0.1") continue;
    while (words >> name) listed = listed || name == "localhost";
  }
  // Both are needed: a listed name is no help if another source is asked first, and asking the
  // file first is no help if the name is not in it.
  return files_first && listed;
}

TEST(ResolveTest, NameFromTheHostsFile) {
  if (!LocalhostFromHostsFile()) GTEST_SKIP() << "localhost is not answered by the hosts file first";
  ASSIGN_OR_FAIL(auto ips, Resolve(Context::Background(), "localhost"));
  // Must end the test on an empty list, because front() below needs an element.
  ASSERT_FALSE(ips.empty());
  // IPv4 first.
  EXPECT_EQ(ips.front(), IpAddress::V4(127, 0, 0, 1));
}

}  // namespace
}  // namespace lv::net
