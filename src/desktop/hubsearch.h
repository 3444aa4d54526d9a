// Finding a hub elsewhere on the network: LAN discovery plus guessed
// addresses, probed in parallel, the exact version preferred.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "desktop/environment.h"
#include "desktop/hubinfo.h"
#include "platform/net.h"

namespace lv::desktop {

inline constexpr std::chrono::milliseconds kSearchLimit{1800};

// For every private IPv4 address among `local`, the addresses .1 and .2 of
// its /24 with ":39100", leaving out those in `localSet`.
std::vector<std::string> fallbackHubAddresses(const std::set<std::string>& localSet,
                                              const std::vector<net::IpAddress>& local);

// Sorts in byte order and removes repeats, in place.
void sortStringsUnique(std::vector<std::string>& list);

// Tells the user about the other hubs (each "address（version）"), or logs
// that none of them has a usable version when `chosen` is empty.
void warnMultipleHubs(const LauncherEnvironment& env, std::string_view chosen,
                      const std::vector<std::string>& others);

// One probe result of the search.
struct probed {
  std::string addr;
  hubInfo info;
  bool ok = false;
};

// The picking rule on probes in list order: the first with exactly this
// launcher's version, else the first with a compatible one. Index into
// `probes`, or -1.
int pickHub(const std::vector<probed>& probes);

struct RemoteHub {
  hubChoice choice;
  bool found = false;
};
RemoteHub findRemoteHubWithContext(const Context& ctx, const LauncherEnvironment& env);

}  // namespace lv::desktop
