/*
 * Checks the text form of hardware addresses and the masks made from prefix lengths on fixed
 * inputs, then reads the machine's real interface list, where only general limits and the loopback
 * address can be tested.
 */
#include "platform/netif.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace lv::net {
namespace {

TEST(NetifTest, FormatHardwareAddress) {
  const uint8_t mac[] = {0x3c, 0x52, 0x82, 0x0a, 0x1b, 0xff};
  EXPECT_EQ(FormatHardwareAddress(mac), "3c:52:82:0a:1b:ff");
  EXPECT_EQ(FormatHardwareAddress({}), "");
}

// The mask has its first `prefix` bits set: 20 gives two full bytes and the top 4 bits of the
// third, 11110000 or 240. A length beyond the address's width counts as the full width, as 40 does
// for IPv4.
TEST(NetifTest, MaskFromPrefixLength) {
  struct Case {
    const char* ip;
    int prefix;
    const char* mask;
  } cases[] = {
      {"10.1.2.3", 8, "255.0.0.0"},
      {"192.168.1.7", 24, "255.255.255.0"},
      {"172.16.0.1", 20, "255.255.240.0"},
      {"10.0.0.1", 32, "255.255.255.255"},
      {"10.0.0.1", 0, "0.0.0.0"},
      {"10.0.0.1", 40, "255.255.255.255"},
      {"fe80::1", 64, "ffff:ffff:ffff:ffff::"},
      {"::1", 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    // The parsed address is used without a check, so each `ip` in the table must be valid.
    InterfaceAddress address{*IpAddress::Parse(c.ip), c.prefix};
    EXPECT_EQ(address.Mask().ToString(), c.mask) << c.ip << "/" << c.prefix;
  }
}

TEST(NetifTest, ListsTheLoopbackInterface) {
  ASSIGN_OR_FAIL(auto interfaces, ListInterfaces());
  ASSERT_FALSE(interfaces.empty());
  bool loopback_v4 = false;
  for (const Interface& nic : interfaces) {
    EXPECT_FALSE(nic.name.empty());
    EXPECT_GT(nic.index, 0) << nic.name;
    EXPECT_LE(nic.hardware_address.size(), 32u) << nic.name;
    for (const InterfaceAddress& address : nic.addresses) {
      EXPECT_GE(address.prefix_length, 0) << nic.name;
      EXPECT_LE(address.prefix_length, address.ip.v6 ? 128 : 32) << nic.name;
      // Interface names differ between systems, so the loopback one is found by its flag, address
      // and prefix length.
      if (nic.loopback && address.ip == IpAddress::V4(127, 0, 0, 1) && address.prefix_length == 8) {
        loopback_v4 = true;
      }
    }
  }
  // Wine invents its own view of the adapters; there only the call and the
  // fields' sanity are checked.
  if (!testing::UnderWine()) {
    EXPECT_TRUE(loopback_v4) << "no loopback nic with 127.0.0.1/8";
  }
}

}  // namespace
}  // namespace lv::net
