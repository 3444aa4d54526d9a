// Interfaces from GetAdaptersAddresses, named by their friendly names.
// winsock2.h first, so that windows.h does not bring in the old winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/netif.h"
#include "platform/syserror.h"
#include "platform/win32/wide.h"

namespace lv::net {
namespace {

// Copies the 4 or 16 address bytes in network order. Null and families other than IPv4 and IPv6
// give nullopt, which the caller skips.
std::optional<IpAddress> FromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the call; a few rounds.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into size, and the next round grows the buffer
  // to that. After four overflows rc still holds the error, which is returned below.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc =
        GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<Interface> interfaces;
  // Having nothing to report counts as success with an empty list.
  if (rc == ERROR_NO_DATA) return interfaces;
  if (rc != ERROR_SUCCESS) return sys::CodeError("GetAdaptersAddresses", "", rc);

  // The records, names and addresses are linked by pointers into buffer, so it must stay alive and
  // keep its size throughout this walk.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    Interface& nic = interfaces.emplace_back();
    // IfIndex is 0 when the adapter has no IPv4 interface; the IPv6 index then stands in.
    nic.index = static_cast<int>(adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex);
    if (adapter->FriendlyName != nullptr) nic.name = win32::Narrow(adapter->FriendlyName);
    // The friendly name may be missing or narrow to nothing; the adapter name is the fallback.
    if (nic.name.empty() && adapter->AdapterName != nullptr) nic.name = adapter->AdapterName;
    const ULONG mac_length = std::min<ULONG>(adapter->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    nic.hardware_address.assign(adapter->PhysicalAddress, adapter->PhysicalAddress + mac_length);
    nic.up = adapter->OperStatus == IfOperStatusUp;
    // The adapter type says what the link can do; Windows has no flag word.
    switch (adapter->IfType) {
      case IF_TYPE_ETHERNET_CSMACD:
      case IF_TYPE_ISO88025_TOKENRING:
      case IF_TYPE_IEEE80211:
      case IF_TYPE_IEEE1394:
        nic.broadcast = true;
        nic.multicast = true;
        break;
      case IF_TYPE_PPP:
      case IF_TYPE_TUNNEL:
        nic.point_to_point = true;
        nic.multicast = true;
        break;
      case IF_TYPE_SOFTWARE_LOOPBACK:
        nic.loopback = true;
        nic.multicast = true;
        break;
      case IF_TYPE_ATM:
        nic.broadcast = true;
        nic.point_to_point = true;
        nic.multicast = true;
        break;
      default: break;
    }
    // Runs after the switch because the adapter's own flag overrides what its type suggested:
    // Ethernet with this flag ends up with broadcast but no multicast.
    if ((adapter->Flags & IP_ADAPTER_NO_MULTICAST) != 0) nic.multicast = false;

    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      auto ip = FromSockaddr(unicast->Address.lpSockaddr);
      if (!ip) continue;
      const int bits = ip->v6 ? 128 : 32;
      int prefix = unicast->OnLinkPrefixLength;
      // The field can hold values past the address width; 255 on an IPv4 address becomes 32.
      if (prefix > bits) prefix = bits;
      nic.addresses.push_back(InterfaceAddress{*ip, prefix});
    }
  }
  return interfaces;
}

}  // namespace lv::net
