/*
 * Table tests for two text rules: how a typed hub address is brought to host:port form, and when
 * two version strings count as compatible. Each row goes through the function by itself, and its
 * input is printed when the result differs.
 */
#include "desktop/hubaddr.h"

#include <gtest/gtest.h>

#include "desktop/probe.h"

namespace lv::desktop {
namespace {

TEST(NormalizeHubAddrTest, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.48.136", "192.168.48.136:39100"},
      {"  http://10.1.2.3:40000/console \t", "10.1.2.3:40000"},
      {"10.1.2.3/", "10.1.2.3:39100"},
      {"lab-pc", "lab-pc:39100"},
      {"fe80::1", "[fe80::1]:39100"},
      {"[fe80::1]", "[fe80::1]:39100"},
      {"10.1.2.3:39100", "10.1.2.3:39100"},
      {"//10.1.2.3", "10.1.2.3:39100"},
      {"http://[fe80::1]:5/x", "[fe80::1]:5"},
      {"http://hub.school.example/", "hub.school.example:39100"},
      {"lab-pc:40000", "lab-pc:40000"},
      {"lab-pc:abc", "lab-pc:abc"},                      // the port is not checked
      {"\u3000192.168.1.5\u3000", "192.168.1.5:39100"},  // full-width blanks from an input method
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeHubAddr(in), want) << in;
}

TEST(VersionCompatibleTest, ReleaseKeyRule) {
  struct Case {
    const char* a;
    bool compatible;
  };
  // Against 0.6.7 everything up to and including the second dot has to match: "0.6." and "0.6.x"
  // pass, "0.6" lacks that dot, and "v0.6.7" differs from its first character on.
  const Case cases[] = {
      {"0.6.7", true}, {"0.6.9", true},   {"0.6.x", true}, {"0.6.", true},  {"0.6.7.1", true}, {"0.7.0", false},
      {"0.6", false},  {"v0.6.7", false}, {"", false},     {".6.7", false}, {"0.6a.7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionCompatible(c.a, "0.6.7"), c.compatible) << c.a;
  EXPECT_TRUE(VersionCompatible("dev", "dev"));  // equal texts always are
  EXPECT_FALSE(VersionCompatible("dev", "0.6.7"));
}

}  // namespace
}  // namespace lv::desktop
