/*
 * Turns prefix lengths into netmask bytes, most significant first, and hardware addresses into
 * colon-separated lowercase hex.
 */
#include "platform/netif.h"

#include "base/format.h"

namespace lv::net {

IpAddress InterfaceAddress::Mask() const {
  IpAddress mask;
  mask.v6 = ip.v6;
  const int bits = ip.v6 ? 128 : 32;
  int ones = prefix_length < 0 ? 0 : (prefix_length > bits ? bits : prefix_length);
  for (int i = 0; ones > 0; ++i, ones -= 8) {
    // With 20 bits, two bytes become 0xff and the third is 0xff << 4, cut to 0xf0 by the cast.
    mask.bytes[i] = ones >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - ones));
  }
  return mask;
}

std::string FormatHardwareAddress(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ':';
    text += Sprintf("%02x", b);
  }
  return text;
}

}  // namespace lv::net
