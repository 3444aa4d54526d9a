// Interfaces from getifaddrs: one entry per interface and address family,
// with the link-layer (AF_PACKET) entry carrying the hardware address.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "platform/netif.h"
#include "platform/syserror.h"

namespace lv::net {
namespace {

int PrefixLength(const uint8_t* mask, size_t length) {
  int ones = 0;
  for (size_t i = 0; i < length; ++i) ones += std::popcount(mask[i]);
  return ones;
}

}  // namespace

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sys::LastError("getifaddrs");
  std::vector<Interface> interfaces;
  // Folds entries that share a name into one Interface, in order of first appearance; index and
  // flags come from the first such entry. The returned reference points into the vector, and a
  // later emplace_back can invalidate it, so it is fetched anew for each entry.
  auto find_or_add = [&](const ifaddrs* entry) -> Interface& {
    for (Interface& known : interfaces) {
      if (known.name == entry->ifa_name) return known;
    }
    Interface& added = interfaces.emplace_back();
    added.name = entry->ifa_name;
    added.index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    const unsigned flags = entry->ifa_flags;
    added.up = (flags & IFF_UP) != 0;
    added.loopback = (flags & IFF_LOOPBACK) != 0;
    added.broadcast = (flags & IFF_BROADCAST) != 0;
    added.point_to_point = (flags & IFF_POINTOPOINT) != 0;
    added.multicast = (flags & IFF_MULTICAST) != 0;
    return added;
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    Interface& nic = find_or_add(entry);
    const sockaddr* address = entry->ifa_addr;
    // An entry may carry no address; its interface has been added by this point and stays in the
    // result.
    if (address == nullptr) continue;
    if (address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      // sll_addr has room for 8 bytes, so a reported length of 20 is cut to 8 and the loop and
      // copy stay inside the array.
      const size_t length = link->sll_halen <= sizeof link->sll_addr ? link->sll_halen : sizeof link->sll_addr;
      // The loopback device reports an all-zero address; it has none.
      bool all_zero = true;
      for (size_t i = 0; i < length; ++i) all_zero = all_zero && link->sll_addr[i] == 0;
      // With length 0 the flag is still true, so hardware_address stays empty then too.
      if (!all_zero) nic.hardware_address.assign(link->sll_addr, link->sll_addr + length);
    } else if (address->sa_family == AF_INET) {
      InterfaceAddress item;
      std::memcpy(item.ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
      // Without a netmask the prefix length keeps its default of 0.
      if (entry->ifa_netmask != nullptr) {
        item.prefix_length = PrefixLength(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr), 4);
      }
      nic.addresses.push_back(item);
    } else if (address->sa_family == AF_INET6) {
      InterfaceAddress item;
      item.ip.v6 = true;
      std::memcpy(item.ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
      if (entry->ifa_netmask != nullptr) {
        item.prefix_length = PrefixLength(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr),
            16);
      }
      nic.addresses.push_back(item);
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

}  // namespace lv::net
