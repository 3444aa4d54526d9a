// The machine's network interfaces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/net.h"

namespace lv::net {

struct InterfaceAddress {
  IpAddress ip;
  int prefix_length = 0;  // network mask as a bit count
  IpAddress Mask() const;
};

struct Interface {
  int index = 0;
  std::string name;  // UTF-8 (the friendly name on Windows)
  std::vector<uint8_t> hardware_address;
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool point_to_point = false;
  bool multicast = false;
  std::vector<InterfaceAddress> addresses;
};

// In the system's order.
Result<std::vector<Interface>> ListInterfaces();

// "3c:52:82:0a:1b:ff"
std::string FormatHardwareAddress(std::span<const uint8_t> bytes);

}  // namespace lv::net
