// Endpoints to and from the socket API's address structures. Both socket
// APIs name these structures alike, so one copy serves both; include it
// after the platform's socket headers.
#pragma once

#include <cstring>

#include "platform/net.h"

namespace lv::net::detail {

// Fills `storage` and returns the length of the address in it.
template <class Storage>
int ToSockaddr(const Endpoint& endpoint, Storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (endpoint.ip.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(endpoint.port);
    std::memcpy(&in6->sin6_addr, endpoint.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(endpoint.port);
  std::memcpy(&in4->sin_addr, endpoint.ip.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

inline bool IsV4Mapped(const uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// IPv4 peers of a dual-stack socket arrive as "::ffff:a.b.c.d"; they are
// IPv4 addresses and are shown as such.
inline Endpoint FromSockaddr(const sockaddr* address) {
  Endpoint endpoint;
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    endpoint.port = ntohs(in6->sin6_port);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    if (IsV4Mapped(b)) {
      endpoint.ip = IpAddress::V4(b[12], b[13], b[14], b[15]);
    } else {
      endpoint.ip.v6 = true;
      std::memcpy(endpoint.ip.bytes.data(), b, 16);
    }
  } else if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    endpoint.port = ntohs(in4->sin_port);
    std::memcpy(endpoint.ip.bytes.data(), &in4->sin_addr, 4);
  }
  return endpoint;
}

}  // namespace lv::net::detail
