// Any datagram may arrive on the search socket: the reply parser must
// accept only well-formed replies and never fail on the rest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  if (std::optional<lv::discovery::Service> service = lv::discovery::ParseReply(datagram)) {
    if (service->port <= 0) __builtin_trap();
    lv::discovery::Candidate candidate{"192.0.2.1", service->name, service->version, service->port};
    (void)candidate.Key();
  }
  return 0;
}
